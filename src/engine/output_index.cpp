/*
 * The index's place in an MP4 or MOV output: room kept in front of the
 * media for it (the writer's moov_size), or fast start's second pass.
 */
#include "output_rooms.h"

#include <limits.h>
#include <string.h>

/* Bytes of the writer's sample tables per sample at most: a time to
 * sample and a composition offset entry (8 and 8), its size (4), a chunk
 * of its own with its offset and its sample-to-chunk entry (8 and 12), a
 * sync sample (4), a dependency byte and a sample group entry (1 and 8),
 * rounded up. */
#define INDEX_BYTES_PER_SAMPLE 64

static int64_t dict_bytes(const AVDictionary *d)
{
    int64_t n = 0;
    const AVDictionaryEntry *e = NULL;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        n += 64 + 2 * (int64_t)(strlen(e->key) + strlen(e->value));
    return n;
}

/* Room for the sample tables kept whatever the media: past it, no room
 * larger than the media it indexes is kept. */
#define INDEX_ROOM_FLOOR (1 << 20)

void output_reserve_index(output_ctx *o, int64_t samples, int64_t media_bytes)
{
    const AVFormatContext *s = o->fmt;
    /* The bound is several times what the writer's tables take (a few
     * bytes a sample, runs of samples sharing their rows): samples of a few
     * bytes each would leave a file mostly of empty room, many times what
     * the second pass writes, which puts their index in front instead. */
    int64_t tables = samples * INDEX_BYTES_PER_SAMPLE;
    if (tables > INDEX_ROOM_FLOOR && tables > media_bytes) {
        o->index_room = 0;
        return;
    }
    int64_t room = 16 * 1024 + dict_bytes(s->metadata) + tables;
    for (unsigned i = 0; i < s->nb_streams; i++)
        room += 4096 + 2 * (int64_t)s->streams[i]->codecpar->extradata_size +
                dict_bytes(s->streams[i]->metadata);
    for (unsigned i = 0; i < s->nb_chapters; i++)
        room += 512 + dict_bytes(s->chapters[i]->metadata);
    o->index_room = room <= INT_MAX ? room : 0;
}

void index_options(output_ctx *o, AVDictionary **opts)
{
    /* Whole buffers only: by default the writer flushes after every packet,
     * whatever the buffer's size. */
    o->fmt->flush_packets = 0;
    if (!o->traits.fast_start)
        return;
    if (o->index_room > 0)
        av_dict_set_int(opts, "moov_size", o->index_room, 0);
    else
        av_dict_set(opts, "movflags", "+faststart", 0);
}
