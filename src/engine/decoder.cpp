/*
 * The decoder every stage opens the same way, and the caps it carries.
 */
#include "decoder.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include "input_limits.h"
#include "threads.h"

void decoder_set_caps(AVCodecContext *dec)
{
    dec->max_pixels = LIMIT_PIXELS;
}

int decoder_refused_picture(const AVCodecContext *dec, int err)
{
    /* The size the decoder now reads from the stream is what it refused:
     * libavcodec hands it to the caller's context even from a frame thread. */
    return err == AVERROR(ENOMEM) && dec->codec_type == AVMEDIA_TYPE_VIDEO &&
           (int64_t)dec->width * dec->height > LIMIT_PIXELS;
}

int decoder_open(const AVStream *ist, decoder_threads threads, AVCodecContext **out)
{
    const AVCodec *codec = avcodec_find_decoder(ist->codecpar->codec_id);
    if (!codec)
        return AVERROR_DECODER_NOT_FOUND;
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    *out = dec;
    if (!dec)
        return AVERROR(ENOMEM);
    int err = avcodec_parameters_to_context(dec, ist->codecpar);
    if (err < 0)
        return err;
    dec->pkt_timebase = ist->time_base;
    decoder_set_caps(dec);
#ifdef SPINDREL_TSAN
    /* Under ThreadSanitizer the decoders run on the job's reader thread
     * alone: libavcodec's frame threads hand pictures over through atomics in
     * uninstrumented code, which the tool cannot see, so every frame they
     * make would look unordered against the job's own reads of it. The job's
     * reader and writer threads, the queue between them and the slot
     * queries stay fully checked. */
    dec->thread_count = 1;
#else
    /* Only the video decoder gets threads of its own: sound and subtitles
     * decode fast on one, and a thread for each of dozens of streams
     * would be thousands. */
    dec->thread_count = threads == DECODER_THREADS_JOB && ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                            ? job_decoder_threads()
                            : 1;
#endif
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    return avcodec_open2(dec, codec, NULL);
}

int open_decoder(job_monitor *f, const AVStream *ist, AVCodecContext **out)
{
    if (!avcodec_find_decoder(ist->codecpar->codec_id)) {
        char text[128];
        snprintf(text, sizeof text, "no decoder for %s", avcodec_get_name(ist->codecpar->codec_id));
        return monitor_fail(f, text);
    }
    int err = decoder_open(ist, DECODER_THREADS_JOB, out);
    return err < 0 ? monitor_fail_av(f, "decoder", err) : 0;
}

int picture_full_range(enum AVPixelFormat fmt, enum AVColorRange r)
{
    if (r == AVCOL_RANGE_JPEG)
        return 1;
    if (r == AVCOL_RANGE_MPEG)
        return 0;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)))
        return 0;
    /* The JPEG formats by name: libavutil deprecates them, so naming them
     * would not build everywhere. */
    if (!strncmp(d->name, "yuvj", 4))
        return 1;
    return d->nb_components <= 2; /* gray, with or without alpha */
}
