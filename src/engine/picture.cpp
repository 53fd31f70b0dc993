/*
 * Bit depth, levels and HDR metadata of the source's pictures, while the
 * job opens.
 */
#include "picture.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "../ffmpeg_compat.h"
#include "decoder.h"
#include "files.h"

/* The first picture's metadata, from a reader and decoder of its own. The
 * decoder runs on one thread, so the first picture comes with the first
 * packets; at most a few hundred packets of the video, and a few thousand
 * in all, are read. */
static void peek_first_frame(picture_info *info, int fd, const AVFormatContext *in, int index,
                             job_monitor *f)
{
    /* A second reader of the job's input: positioned reads of the same
     * descriptor, so that it reads the very file the job opened, and the
     * job's own offset is not moved. */
    AVIOContext *io = positioned_read_open(fd, 32768);
    if (!io)
        return;
    AVFormatContext *fmt = NULL;
    int err = fenced_demuxer_open(&fmt, io, "", in->iformat, monitor_interrupt, f);
    if (err < 0) {
        positioned_read_close(&io);
        return;
    }
    AVCodecContext *dec = NULL;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (pkt && frame && index < (int)fmt->nb_streams) {
        /* On one thread, and silent: without its first picture the job
         * goes on with the stream's metadata alone. */
        if (decoder_open(fmt->streams[index], DECODER_THREADS_ONE, &dec) >= 0) {
            int got = 0, sent = 0, read = 0;
            while (!got && sent < 300 && read++ < 3000 && !monitor_cancelled(f)) {
                err = av_read_frame(fmt, pkt);
                if (err < 0) {
                    avcodec_send_packet(dec, NULL);
                    got = avcodec_receive_frame(dec, frame) >= 0;
                    break;
                }
                if (pkt->stream_index == index) {
                    sent++;
                    avcodec_send_packet(dec, pkt);
                    got = avcodec_receive_frame(dec, frame) >= 0;
                }
                av_packet_unref(pkt);
            }
            if (got) {
                const AVFrameSideData *sd =
                    av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
                if (sd && (size_t)sd->size >= sizeof info->mastering) {
                    memcpy(&info->mastering, sd->data, sizeof info->mastering);
                    info->has_mastering = 1;
                }
                sd = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
                if (sd && (size_t)sd->size >= sizeof info->light) {
                    memcpy(&info->light, sd->data, sizeof info->light);
                    info->has_light = 1;
                }
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    positioned_read_close(&io);
}

/* Whether pictures of this transfer can carry mastering-display or
 * light-level metadata worth a look at the first picture: PQ's, and an
 * untagged source's, which may be PQ. HLG (arib-std-b67) and the SDR
 * transfers are defined without them. */
static int transfer_may_carry_hdr(enum AVColorTransferCharacteristic trc)
{
    return trc == AVCOL_TRC_SMPTE2084 || trc == AVCOL_TRC_UNSPECIFIED ||
           trc == AVCOL_TRC_RESERVED || trc == AVCOL_TRC_RESERVED0;
}

void picture_read(picture_info *info, int fd, const AVFormatContext *in, const AVStream *ist,
                  const AVCodecContext *dec, job_monitor *f)
{
    memset(info, 0, sizeof *info);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(dec->pix_fmt);
    info->deep = d && d->comp[0].depth > 8;
    info->full = picture_full_range(dec->pix_fmt, dec->color_range);
    /* A limited source keeps its tag as it was, untagged included. */
    info->range = info->full ? AVCOL_RANGE_JPEG
                  : dec->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_MPEG
                                                          : dec->color_range;
    if (!info->deep)
        return;
    size_t size = 0;
    const uint8_t *m =
        compat_stream_side_data(ist, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
    if (m && size >= sizeof info->mastering) {
        memcpy(&info->mastering, m, sizeof info->mastering);
        info->has_mastering = 1;
    }
    const uint8_t *l = compat_stream_side_data(ist, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
    if (l && size >= sizeof info->light) {
        memcpy(&info->light, l, sizeof info->light);
        info->has_light = 1;
    }
    /* The first picture is decoded on a reader of its own (a tenth of a
     * second and more at 4K), so only where the stream has said nothing
     * and its transfer allows them. */
    if (!info->has_mastering && !info->has_light && fd >= 0 &&
        transfer_may_carry_hdr(ist->codecpar->color_trc))
        peek_first_frame(info, fd, in, ist->index, f);
}

/* A chromaticity in x265's units of 0.00002, a luminance in 0.0001 cd/m2. */
static long units(AVRational q, int per) { return q.den ? lrint(av_q2d(q) * per) : 0; }

void picture_x265_params(const picture_info *info, char *buf, size_t size)
{
    buf[0] = '\0';
    size_t at = 0;
    const AVMasteringDisplayMetadata *m = &info->mastering;
    if (info->has_mastering && m->has_primaries && m->has_luminance) {
        /* x265 orders the primaries green, blue, red; FFmpeg red, green, blue. */
        int n = snprintf(buf, size, "master-display=G(%ld,%ld)B(%ld,%ld)R(%ld,%ld)WP(%ld,%ld)L(%ld,%ld)",
                         units(m->display_primaries[1][0], 50000),
                         units(m->display_primaries[1][1], 50000),
                         units(m->display_primaries[2][0], 50000),
                         units(m->display_primaries[2][1], 50000),
                         units(m->display_primaries[0][0], 50000),
                         units(m->display_primaries[0][1], 50000),
                         units(m->white_point[0], 50000), units(m->white_point[1], 50000),
                         units(m->max_luminance, 10000), units(m->min_luminance, 10000));
        at = n > 0 && (size_t)n < size ? (size_t)n : 0;
        buf[at] = '\0';
    }
    if (info->has_light && at < size)
        snprintf(buf + at, size - at, "%smax-cll=%u,%u", at ? ":" : "", info->light.MaxCLL,
                 info->light.MaxFALL);
}

int picture_tag_stream(const picture_info *info, AVStream *ost, job_monitor *f)
{
    if (info->has_mastering &&
        compat_stream_add_side_data(ost, AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                                    &info->mastering, sizeof info->mastering) < 0)
        return monitor_fail_av(f, "output", AVERROR(ENOMEM));
    if (info->has_light &&
        compat_stream_add_side_data(ost, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &info->light,
                                    sizeof info->light) < 0)
        return monitor_fail_av(f, "output", AVERROR(ENOMEM));
    return 0;
}
