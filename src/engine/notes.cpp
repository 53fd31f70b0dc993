/*
 * FFmpeg's notes about the job's own contexts: see notes.h.
 */
#include "notes.h"

#include <pthread.h>
#include <stddef.h>

// The step is 40 - 32 = 8, so an info line at 32 is logged at 40, verbose.
void notes_lower_codec(AVCodecContext *c) { c->log_level_offset = NOTES_ONE_STEP; }

/* Made once, both: the muxer's from libavformat's own class. */
static AVClass g_muxer_class;
static AVClass g_notes_class;
static pthread_once_t g_classes_once = PTHREAD_ONCE_INIT;

static const char *notes_item_name(void *ctx)
{
    (void)ctx;
    return "spindrel";
}

static void classes_make(void)
{
    g_muxer_class = *avformat_get_class();
    // av_log reads an int at this byte offset in the context and adds it to the level, so
    // probe_score must hold the step.
    g_muxer_class.log_level_offset_offset = (int)offsetof(AVFormatContext, probe_score);
    g_notes_class.class_name = "spindrel";
    g_notes_class.item_name = notes_item_name;
    g_notes_class.version = LIBAVUTIL_VERSION_INT;
    g_notes_class.log_level_offset_offset = (int)offsetof(notes_log_context, level_offset);
}

void notes_lower_muxer(AVFormatContext *s)
{
    pthread_once(&g_classes_once, classes_make);
    // A context with another class, one already lowered included, is left as it is.
    if (s->av_class != avformat_get_class())
        return;
    s->av_class = &g_muxer_class;
    s->probe_score = NOTES_ONE_STEP;
}

void notes_log_context_init(notes_log_context *c, int level_offset)
{
    // Whichever thread comes first fills both classes; the others wait until they are complete
    // before pointing a context at one.
    pthread_once(&g_classes_once, classes_make);
    c->av_class = &g_notes_class;
    c->level_offset = level_offset;
}
