/*
 * The job's plan: see plan.h.
 */
#include "plan.h"

#include <string.h>

#include "../ffmpeg_compat.h"

int plan_check_container(int lossless, int in_place, const muxer_traits *muxer, job_monitor *f)
{
    /* A lossless turn lives in the display matrix, which only the MP4 and
     * MOV family store. */
    if (lossless && !in_place && !muxer->mov_family)
        return monitor_fail(f, "lossless turn: the container has no display matrix");
    return 0;
}

/* Whether the input is of the MP4 and MOV family, by the demuxer that read
 * it. */
static int input_has_boxes(const input_facts *in)
{
    return strncmp(in->fmt->iformat->name, "mov,", 4) == 0;
}

int plan_box_edit(const input_facts *in, int lossless, int in_place, int *box_edit,
                  job_monitor *f)
{
    *box_edit = lossless && in->regular && input_has_boxes(in);
    if (in_place && !*box_edit)
        return monitor_fail(f, "in place: the input is not an MP4 or MOV file");
    return 0;
}

int plan_turn_for(const input_facts *in, int degrees, int lossless, plan_turn *out,
                  job_monitor *f)
{
    /* The file's own rotation first, then the host's: what players are to
     * show; sound alone has nothing to turn. A lossless turn leaves the
     * pixels as stored and says it in the output's display matrix instead. */
    out->shown = in->vindex < 0 ? 0 : (in->rotation + degrees) % 360;
    out->turn = lossless ? 0 : out->shown / 90;
    /* A mirror is shown by flipping the pixels: a lossless turn keeps them
     * as they are and writes a rotation alone. */
    if (lossless && in->mirrored)
        return monitor_fail(f, "mirrored display matrix");
    return 0;
}

enum stream_plan stream_plan_for(int is_video, enum AVMediaType type, int turn, int takes)
{
    /* Upright video the container takes needs no new encode. */
    if (is_video)
        return turn == 0 && takes ? PLAN_COPY : PLAN_ENCODE;
    if (type == AVMEDIA_TYPE_AUDIO)
        return takes ? PLAN_COPY : PLAN_AAC;
    return PLAN_DROP;
}

enum stream_plan subtitle_plan_for(int text, int bitmap, int mov_family, int takes)
{
    if (bitmap)
        return takes && !mov_family ? PLAN_COPY : PLAN_DROP;
    if (text)
        return takes ? PLAN_COPY : PLAN_TEXT;
    return takes ? PLAN_COPY : PLAN_DROP;
}

/* The stream's index starts with a frame flagged discard
 * (AVINDEX_DISCARD_FRAME: decoded but never shown, as the MP4 reader marks
 * the frames an edit list trims). */
int stream_starts_trimmed(const AVStream *st)
{
    /* libavformat's index getters take no const stream; they change nothing. */
    AVStream *s = (AVStream *)st;
    return compat_index_count(s) > 0 && (compat_index_entry(s, 0)->flags & AVINDEX_DISCARD_FRAME);
}

enum stream_plan attached_plan_for(int cover, enum attached_home home, int takes, int refused)
{
    if (refused || home == ATTACHED_NONE)
        return PLAN_DROP;
    if (home == ATTACHED_HEADER)
        return PLAN_ATTACH;
    return cover && takes ? PLAN_COPY : PLAN_DROP;
}

enum stream_plan plan_stream(const input_facts *in, unsigned i, int turn,
                             const AVOutputFormat *ofmt, int mov_family, int refused)
{
    const AVStream *st = in->fmt->streams[i];
    const AVCodecParameters *par = st->codecpar;
    int takes = !refused && avformat_query_codec(ofmt, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
    /* The job's video is never the cover (input_choose_video passes over
     * it), so a cover is never turned. */
    int cover = par->codec_type == AVMEDIA_TYPE_VIDEO && (int)i != in->vindex &&
                (st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    if (cover || par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
        enum attached_home home = !mov_family                  ? ATTACHED_HEADER
                                  : !strcmp(ofmt->name, "mp4") ? ATTACHED_COVER
                                                               : ATTACHED_NONE;
        return attached_plan_for(cover, home, takes, refused);
    }
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        const AVCodecDescriptor *d = avcodec_descriptor_get(par->codec_id);
        int props = d ? d->props : 0;
        return subtitle_plan_for((props & AV_CODEC_PROP_TEXT_SUB) != 0,
                                 (props & AV_CODEC_PROP_BITMAP_SUB) != 0, mov_family, takes);
    }
    /* Matroska has no edit list: a video whose edit list trims frames
     * decoded but never shown (a clip cut by a stream copy) would show
     * them there. Encoded, the decoder leaves them out. */
    if ((int)i == in->vindex && !mov_family && stream_starts_trimmed(st))
        takes = 0;
    /* A mirrored picture is never upright as it is stored, whatever the turn. */
    int is_video = (int)i == in->vindex;
    int reshaped = turn != 0 || (is_video && in->mirrored);
    return stream_plan_for(is_video, par->codec_type, reshaped, takes);
}

int plan_check_video(int lossless, int is_video, enum stream_plan plan, job_monitor *f)
{
    if (lossless && is_video && plan != PLAN_COPY)
        return monitor_fail(f, "lossless turn: the container does not take the video");
    return 0;
}
