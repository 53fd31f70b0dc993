/*
 * Text subtitles converted to the output container's text codec, as the
 * ffmpeg command line converts them: each cue decoded to its text and
 * style, and encoded anew with the same start and length.
 */
#include "subtitle.h"

#include <errno.h>
#include <string.h>

#include "decoder.h"
#include "notes.h"

/* Room for one encoded cue, as the command line gives its encoders. */
#define SUBTITLE_BUF (1 << 20)

int subtitle_open(subtitle_ctx *t, const AVStream *ist, enum AVCodecID to, int width,
                  int height, int global_header, job_monitor *f)
{
    t->monitor = f;
    if (open_decoder(f, ist, &t->dec) < 0)
        return -1;
    const AVCodec *codec = avcodec_find_encoder(to);
    if (!codec) {
        char text[128];
        snprintf(text, sizeof text, "no encoder for %s", avcodec_get_name(to));
        return monitor_fail(f, text);
    }
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    t->enc = enc;
    t->buf = (uint8_t *)av_malloc(SUBTITLE_BUF);
    if (!enc || !t->buf)
        return monitor_fail_av(f, "subtitle encoder", AVERROR(ENOMEM));
    notes_lower_codec(enc);
    enc->time_base = AVRational{1, 1000};
    enc->width = width;
    enc->height = height;
    /* The text encoders read the styles of the decoder's header. */
    if (t->dec->subtitle_header && t->dec->subtitle_header_size > 0) {
        enc->subtitle_header = (uint8_t *)av_mallocz(t->dec->subtitle_header_size + 1);
        if (!enc->subtitle_header)
            return monitor_fail_av(f, "subtitle encoder", AVERROR(ENOMEM));
        memcpy(enc->subtitle_header, t->dec->subtitle_header, t->dec->subtitle_header_size);
        enc->subtitle_header_size = t->dec->subtitle_header_size;
    }
    if (global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(enc, codec, NULL);
    if (err < 0)
        return monitor_fail_av(f, "subtitle encoder", err);
    return 0;
}

int subtitle_convert(subtitle_ctx *t, AVPacket *in, AVPacket *out)
{
    AVSubtitle sub;
    memset(&sub, 0, sizeof sub);
    int got = 0;
    int err = avcodec_decode_subtitle2(t->dec, &sub, &got, in);
    if (err == AVERROR(ENOMEM))
        return monitor_fail_av(t->monitor, "decode", err);
    if (err < 0 || !got)
        return 0; /* a damaged cue is dropped, as a player would */
    int rc = 0;
    if (sub.num_rects > 0 && sub.pts != AV_NOPTS_VALUE) {
        /* One cue from its start for its length, as the encoders want it. */
        int64_t start = sub.pts + av_rescale_q(sub.start_display_time, AVRational{1, 1000},
                                               AV_TIME_BASE_Q);
        int64_t length = (int64_t)sub.end_display_time - sub.start_display_time;
        if (sub.end_display_time == UINT32_MAX && in->duration > 0)
            length = av_rescale_q(in->duration, t->dec->pkt_timebase, AVRational{1, 1000});
        sub.pts = start;
        sub.start_display_time = 0;
        sub.end_display_time = (uint32_t)(length > 0 ? length : 0);
        int size = avcodec_encode_subtitle(t->enc, t->buf, SUBTITLE_BUF, &sub);
        if (size > 0) {
            av_packet_unref(out);
            err = av_new_packet(out, size);
            if (err < 0) {
                avsubtitle_free(&sub);
                return monitor_fail_av(t->monitor, "subtitle encode", err);
            }
            memcpy(out->data, t->buf, (size_t)size);
            out->pts = out->dts = av_rescale_q(start, AV_TIME_BASE_Q, t->enc->time_base);
            out->duration = sub.end_display_time;
            rc = 1;
        }
    }
    avsubtitle_free(&sub);
    return rc;
}

void subtitle_close(subtitle_ctx *t)
{
    avcodec_free_context(&t->dec);
    avcodec_free_context(&t->enc);
    av_freep(&t->buf);
}
