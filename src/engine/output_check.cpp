/*
 * The read-back check of the copied video in the finished file: what the
 * container's own demuxer reads of it is what was copied.
 */
#include "output_rooms.h"

#include <errno.h>

#include "../ffmpeg_compat.h"

/* The tags of AVC-Intra, whose parameter sets no avcC carries: the
 * decoder knows them from the tag and the picture size alone. */
static int tag_is_avc_intra(unsigned tag)
{
    static const unsigned avc_intra[] = {
        MKTAG('a', 'i', '5', 'p'),
        MKTAG('a', 'i', '5', 'q'),
        MKTAG('a', 'i', '5', '2'),
        MKTAG('a', 'i', '5', '3'),
        MKTAG('a', 'i', '5', '5'),
        MKTAG('a', 'i', '5', '6'),
        MKTAG('a', 'i', '1', 'p'),
        MKTAG('a', 'i', '1', 'q'),
        MKTAG('a', 'i', '1', '2'),
        MKTAG('a', 'i', '1', '3'),
        MKTAG('a', 'i', '1', '5'),
        MKTAG('a', 'i', '1', '6'),
        MKTAG('a', 'i', 'v', 'x'),
        MKTAG('A', 'V', 'i', 'n'),
    };
    for (unsigned t : avc_intra)
        if (tag == t)
            return 1;
    return 0;
}

const char *copy_check(const copy_expect *e, const AVCodecParameters *par)
{
    if (par->codec_id != e->codec)
        return "copied video reads back as another codec";
    /* The demuxer makes up AVC-Intra's parameter sets from the tag, so the
     * tag itself is what says the stream's own are lost. */
    if (e->codec == AV_CODEC_ID_H264 && tag_is_avc_intra(par->codec_tag) &&
        par->codec_tag != e->tag)
        return "copied video written as AVC-Intra without its avcC";
    if (e->configured && par->extradata_size <= 0)
        return "copied video written without its codec configuration";
    return NULL;
}

int output_check_copy(output_ctx *o)
{
    if (o->vcopy.index < 0)
        return 0;
    compat_input_format *ifmt = av_find_input_format(o->traits.demuxer);
    if (!ifmt)
        return monitor_fail_av(o->monitor, "check", AVERROR_DEMUXER_NOT_FOUND);
    AVIOContext *io = positioned_read_open(o->file->fd, 65536);
    if (!io)
        return monitor_fail_av(o->monitor, "check", AVERROR(ENOMEM));
    AVFormatContext *rd = NULL;
    int err = fenced_demuxer_open(&rd, io, o->file->path, ifmt, monitor_interrupt, o->monitor);
    const char *why = NULL;
    if (err == 0)
        why = (unsigned)o->vcopy.index < rd->nb_streams
                  ? copy_check(&o->vcopy, rd->streams[o->vcopy.index]->codecpar)
                  : "copied video missing from the output";
    avformat_close_input(&rd);
    positioned_read_close(&io);
    if (err != 0)
        return monitor_fail_av(o->monitor, "check", err);
    return why ? monitor_fail(o->monitor, why) : 0;
}
