/*
 * Audio re-encoded to AAC: decoder, resampler, FIFO, encoder.
 */
#include "audio.h"

#include <errno.h>
#include <string.h>

#include "../ffmpeg_compat.h"
#include "decoder.h"
#include "input_limits.h"
#include "notes.h"

int audio_open(audio_ctx *a, const AVStream *ist, int global_header, job_monitor *f)
{
    a->monitor = f;
    a->next_pts = AV_NOPTS_VALUE;
    if (open_decoder(f, ist, &a->dec) < 0)
        return -1;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return monitor_fail(f, "no audio encoder");
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    a->enc = enc;
    if (!enc)
        return monitor_fail_av(f, "audio encoder", AVERROR(ENOMEM));
    /* Its average quantiser, at info level as it closes. */
    notes_lower_codec(enc);
    const enum AVSampleFormat *sfmts = compat_encoder_sample_fmts(codec);
    enc->sample_fmt = sfmts ? sfmts[0] : AV_SAMPLE_FMT_FLTP;
    int rate = a->dec->sample_rate > 0 ? a->dec->sample_rate : 48000;
    const int *rates = compat_encoder_sample_rates(codec);
    if (rates) {
        int i = 0;
        while (rates[i] != 0 && rates[i] != rate)
            i++;
        if (rates[i] == 0)
            rate = 48000;
    }
    enc->sample_rate = rate;
    enc->time_base = AVRational{1, rate};
    int channels = compat_channels(a->dec) > 0 ? compat_channels(a->dec) : 2;
    compat_set_default_layout(enc, channels);
    enc->bit_rate = 64000 * (int64_t)channels;
    if (global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(enc, codec, NULL);
    if (err < 0)
        return monitor_fail_av(f, "audio encoder", err);

    a->fifo = av_audio_fifo_alloc(enc->sample_fmt, channels,
                                  enc->frame_size > 0 ? enc->frame_size : 1024);
    a->conv = av_frame_alloc();
    a->frame = av_frame_alloc();
    a->swr_in = av_frame_alloc();
    if (!a->fifo || !a->conv || !a->frame || !a->swr_in)
        return monitor_fail_av(f, "audio", AVERROR(ENOMEM));
    return 0;
}

/* The resampler is set up from a decoded frame, which knows the input's
 * layout better than the stream header, and is set up again whenever a
 * frame comes with another layout, rate or format: a stream may change
 * them midway (FLAC from 8 channels to 1), and a resampler fed frames of
 * another shape than it was made for reads past their planes. A frame whose
 * shape is beyond what the input may declare fails the job as the header
 * would have. */
static int resampler_open(audio_ctx *a, const AVFrame *f)
{
    if (f->sample_rate < LIMIT_MIN_RATE || f->sample_rate > LIMIT_MAX_RATE)
        return monitor_fail(a->monitor, "audio sample rate out of range");
    if (compat_frame_channels(f) < 1 || compat_frame_channels(f) > LIMIT_CHANNELS)
        return monitor_fail(a->monitor, "too many audio channels");
#if COMPAT_CH_LAYOUT
    AVChannelLayout in_layout;
    memset(&in_layout, 0, sizeof in_layout);
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, f->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&in_layout, &f->ch_layout) < 0)
        return monitor_fail_av(a->monitor, "audio", AVERROR(ENOMEM));
    int err = swr_alloc_set_opts2(&a->swr, &a->enc->ch_layout, a->enc->sample_fmt,
                                  a->enc->sample_rate, &in_layout,
                                  (enum AVSampleFormat)f->format, f->sample_rate, 0, NULL);
    av_channel_layout_uninit(&in_layout);
    if (err < 0)
        return monitor_fail_av(a->monitor, "audio", err);
#else
    int64_t in_layout = f->channel_layout ? (int64_t)f->channel_layout
                                          : av_get_default_channel_layout(f->channels);
    a->swr = swr_alloc_set_opts(NULL, (int64_t)a->enc->channel_layout, a->enc->sample_fmt,
                                a->enc->sample_rate, in_layout,
                                (enum AVSampleFormat)f->format, f->sample_rate, 0, NULL);
    if (!a->swr)
        return monitor_fail_av(a->monitor, "audio", AVERROR(ENOMEM));
#endif
    int e = swr_init(a->swr);
    if (e < 0)
        return monitor_fail_av(a->monitor, "audio", e);
    a->swr_in->format = f->format;
    a->swr_in->sample_rate = f->sample_rate;
    if (compat_frame_copy_layout(a->swr_in, f) < 0)
        return monitor_fail_av(a->monitor, "audio", AVERROR(ENOMEM));
    return 0;
}

static int resampler_takes(const audio_ctx *a, const AVFrame *f)
{
    return f->format == a->swr_in->format && f->sample_rate == a->swr_in->sample_rate &&
           compat_frame_same_layout(f, a->swr_in);
}

/* Converts frame (NULL: what the resampler still holds) into the FIFO. */
static int convert(audio_ctx *a, const AVFrame *f)
{
    int cap = swr_get_out_samples(a->swr, f ? f->nb_samples : 0);
    if (cap <= 0)
        return 0;
    uint8_t **data = NULL;
    int err = av_samples_alloc_array_and_samples(&data, NULL, compat_channels(a->enc), cap,
                                                 a->enc->sample_fmt, 0);
    if (err < 0)
        return monitor_fail_av(a->monitor, "audio", err);
    int n = swr_convert(a->swr, data, cap, f ? (const uint8_t **)f->extended_data : NULL,
                        f ? f->nb_samples : 0);
    if (n < 0)
        err = n;
    else if (n > 0 && av_audio_fifo_write(a->fifo, (void **)data, n) < n)
        err = AVERROR(ENOMEM);
    av_freep(&data[0]);
    av_freep(&data);
    if (err < 0)
        return monitor_fail_av(a->monitor, "audio", err);
    return 0;
}

/* Resamples frame (NULL: what the resampler still holds) into the FIFO. */
static int resample(audio_ctx *a, const AVFrame *f)
{
    if (a->swr && f && !resampler_takes(a, f)) {
        /* What the old one holds goes out first, in order. */
        if (convert(a, NULL) < 0)
            return -1;
        swr_free(&a->swr);
    }
    if (!a->swr) {
        if (!f)
            return 0;
        if (resampler_open(a, f) < 0)
            return -1;
    }
    return convert(a, f);
}

int audio_send(audio_ctx *a, const AVPacket *pkt)
{
    int err = avcodec_send_packet(a->dec, pkt);
    if (err == AVERROR(ENOMEM))
        return monitor_fail_av(a->monitor, "decode", err);
    /* A damaged packet is dropped; a burst of errors as long as the
     * decoder's threads ends the call, and the reader goes on. */
    for (int errors = 0;;) {
        if (monitor_cancelled(a->monitor))
            return monitor_fail(a->monitor, "cancelled");
        err = avcodec_receive_frame(a->dec, a->frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err == AVERROR(ENOMEM))
            return monitor_fail_av(a->monitor, "decode", err);
        if (err < 0) {
            if (++errors >= DECODE_ERRORS_MAX)
                break;
            continue;
        }
        if (a->next_pts == AV_NOPTS_VALUE) {
            int64_t pts = a->frame->best_effort_timestamp;
            a->next_pts = pts == AV_NOPTS_VALUE
                              ? 0
                              : av_rescale_q(pts, a->dec->pkt_timebase, a->enc->time_base);
        }
        err = resample(a, a->frame);
        av_frame_unref(a->frame);
        if (err < 0)
            return -1;
    }
    if (pkt)
        return 0;
    /* End of stream: what the resampler holds goes into the FIFO, and from
     * now on the FIFO's short tail and the encoder's own delay come out. */
    if (resample(a, NULL) < 0)
        return -1;
    a->flushing = 1;
    return 0;
}

/* Sends the encoder one frame of its size from the FIFO, or the short last
 * one at the end. 0 when the FIFO holds too little. */
static int send_fifo_frame(audio_ctx *a)
{
    int size = a->enc->frame_size > 0 ? a->enc->frame_size : 1024;
    int have = av_audio_fifo_size(a->fifo);
    if (have < size && !(a->flushing && have > 0))
        return 0;
    int n = have < size ? have : size;
    AVFrame *f = a->conv;
    av_frame_unref(f);
    f->nb_samples = n;
    f->format = a->enc->sample_fmt;
    f->sample_rate = a->enc->sample_rate;
    compat_frame_layout_from(f, a->enc);
    int err = av_frame_get_buffer(f, 0);
    if (err < 0)
        return monitor_fail_av(a->monitor, "audio", err);
    if (av_audio_fifo_read(a->fifo, (void **)f->data, n) < n) {
        av_frame_unref(f);
        return monitor_fail_av(a->monitor, "audio", AVERROR(EINVAL));
    }
    f->pts = a->next_pts;
    a->next_pts += n;
    err = avcodec_send_frame(a->enc, f);
    av_frame_unref(f);
    if (err < 0)
        return monitor_fail_av(a->monitor, "audio encode", err);
    return 1;
}

int audio_receive(audio_ctx *a, AVPacket *pkt)
{
    for (;;) {
        int err = avcodec_receive_packet(a->enc, pkt);
        if (err == AVERROR_EOF)
            return 0;
        if (err != AVERROR(EAGAIN))
            return err < 0 ? monitor_fail_av(a->monitor, "encode", err) : 1;
        /* The encoder wants a frame. */
        int sent = send_fifo_frame(a);
        if (sent < 0)
            return -1;
        if (sent > 0)
            continue;
        if (!a->flushing || a->ended)
            return 0;
        a->ended = 1;
        err = avcodec_send_frame(a->enc, NULL);
        if (err < 0)
            return monitor_fail_av(a->monitor, "audio encode", err);
    }
}

void audio_close(audio_ctx *a)
{
    avcodec_free_context(&a->dec);
    avcodec_free_context(&a->enc);
    swr_free(&a->swr);
    if (a->fifo)
        av_audio_fifo_free(a->fifo);
    a->fifo = NULL;
    av_frame_free(&a->frame);
    av_frame_free(&a->conv);
    av_frame_free(&a->swr_in);
}
