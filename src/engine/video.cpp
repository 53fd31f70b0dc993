/*
 * Decoded picture to turned picture, on the reader's thread.
 */
#include "video.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "decoder.h"

#include "kernels.h"

static int picture_full_range_of(const AVFrame *f)
{
    return picture_full_range((enum AVPixelFormat)f->format, f->color_range);
}

/* Whether a decoded picture above 8 bits is already what the 10-bit
 * encoders take (planar 10-bit 4:2:0, HEVC Main 10's own) at the first
 * size and the output's levels: it is then turned plane by plane as it is,
 * with no conversion to P010 and back. */
static int frame_turns_planar(const video_ctx *v, const AVFrame *f)
{
    return v->deep && f->format == AV_PIX_FMT_YUV420P10 && (f->width & ~1) == v->W &&
           (f->height & ~1) == v->H && picture_full_range_of(f) == v->full;
}

/* The three planes of f, W x H, turned (or, unturned, copied) into dst one
 * after the other, read where they lie: the kernels take the frame's own
 * strides. */
static void source_planes(const video_ctx *v, const AVFrame *f, int h, const uint8_t *data[4],
                          int linesize[4]);

static void turn_planar(video_ctx *v, const AVFrame *f, uint8_t *dst)
{
    const size_t W = (size_t)v->W, H = (size_t)v->H;
    const size_t pw[3] = {W, W / 2, W / 2}, ph[3] = {H, H / 2, H / 2};
    const uint8_t *src[4];
    int stride[4];
    source_planes(v, f, v->H, src, stride);
    uint8_t *d = dst;
    for (int p = 0; p < 3; p++) {
        if (v->turn) {
            const size_t turned_row = (v->turn & 1 ? ph[p] : pw[p]) * 2;
            plane_turn(v->turn, 2, src[p], stride[p], d, (ptrdiff_t)turned_row, pw[p], ph[p]);
        } else {
            for (size_t y = 0; y < ph[p]; y++)
                memcpy(d + y * pw[p] * 2, src[p] + (ptrdiff_t)y * stride[p], pw[p] * 2);
        }
        d += pw[p] * ph[p] * 2;
    }
}

/* Turns a picture of two planes, NV12 (P010 when deep) of W x H, read
 * through the planes and strides given, into the turned picture at dst,
 * OW x OH without row padding. */
static void turn_two_planes(const video_ctx *v, const uint8_t *const src[2],
                            const ptrdiff_t src_stride[2], uint8_t *dst)
{
    const size_t sample = v->deep ? 2 : 1, row = (size_t)v->OW * sample;
    uint8_t *const d[2] = {dst, dst + row * v->OH};
    const ptrdiff_t ds[2] = {(ptrdiff_t)row, (ptrdiff_t)row};
    picture_turn(v->turn, sample, src, src_stride, d, ds, v->W, v->H);
}

/* Frame ef's planes over the turned picture at dst, OW x OH, planar
 * (three planes) or packed (two). */
static void frame_set_planes(const video_ctx *v, AVFrame *ef, uint8_t *dst, int planar)
{
    const size_t row = (size_t)v->OW * (v->deep ? 2 : 1);
    ef->data[0] = dst;
    ef->linesize[0] = (int)row;
    ef->data[1] = dst + row * v->OH;
    if (!planar) {
        ef->linesize[1] = (int)row;
        return;
    }
    ef->linesize[1] = ef->linesize[2] = (int)(row / 2);
    ef->data[2] = ef->data[1] + row / 2 * (v->OH / 2);
}

/* The layout the pictures are turned in. */
static enum AVPixelFormat packed_format(const video_ctx *v)
{
    return v->deep ? AV_PIX_FMT_P010 : AV_PIX_FMT_NV12;
}

void video_set_picture(video_ctx *v, int deep, int full, enum AVColorRange range)
{
    v->deep = deep;
    v->full = full;
    v->range = range;
}

/* 4:2:0 needs even sizes, in H.264 and HEVC bitstreams alike (their
 * cropping counts in chroma samples): an odd last column or row is dropped,
 * as it is the one a crop to even sizes loses least, but a side of one
 * pixel is doubled instead, as there is nothing to drop. read_side is how
 * much of a side the conversion reads, stored_side what it makes of it. */
static int read_side(int n)
{
    return n >= 2 ? n & ~1 : n;
}

static int stored_side(int n)
{
    return n == 1 ? 2 : read_side(n);
}

int video_open(video_ctx *v, const AVStream *ist, int turn, job_monitor *f)
{
    v->monitor = f;
    v->turn = turn;
    v->sws_format = AV_PIX_FMT_NONE;
    if (open_decoder(f, ist, &v->dec) < 0)
        return -1;
    v->W = stored_side(v->dec->width);
    v->H = stored_side(v->dec->height);
    if (v->W < 2 || v->H < 2)
        return monitor_fail(f, "picture too small");
    v->OW = turn & 1 ? v->H : v->W;
    v->OH = turn & 1 ? v->W : v->H;
    v->range = v->dec->color_range;
    return 0;
}

void video_set_mirror(video_ctx *v)
{
    v->flip = 1;
    v->turn = (v->turn + 2) % 4;
}

void video_describe(const video_ctx *v, const AVFormatContext *fmt, const AVStream *ist,
                    video_format *out)
{
    out->width = v->OW;
    out->height = v->OH;
    AVRational sar = av_guess_sample_aspect_ratio((AVFormatContext *)fmt, (AVStream *)ist, NULL);
    if (v->turn & 1 && sar.num > 0 && sar.den > 0)
        sar = AVRational{sar.den, sar.num};
    out->sar = sar;
    out->time_base = ist->time_base;
    out->frame_rate = av_guess_frame_rate((AVFormatContext *)fmt, (AVStream *)ist, NULL);
    out->deep = v->deep;
    out->range = v->range;
    out->primaries = v->dec->color_primaries;
    out->trc = v->dec->color_trc;
    out->colorspace = v->dec->colorspace;
}

int video_start(video_ctx *v)
{
    /* swscale writes a row in whole vectors: a picture a few pixels wide
     * gets a last row longer than the picture, which the slack takes. */
    size_t picture = (size_t)v->W * (size_t)v->H * 3 / 2 * (v->deep ? 2 : 1) + 64;
    v->packed = (uint8_t *)av_malloc(picture);
    v->pool = av_buffer_pool_init(picture, NULL);
    v->frame = av_frame_alloc();
    if (!v->packed || !v->pool || !v->frame)
        return monitor_fail_av(v->monitor, "video", AVERROR(ENOMEM));
    return 0;
}

/* The planes of the first h rows of f as the conversion reads them: as
 * they are, or for a flipped stage from the last of those rows up (each
 * plane's last row as its subsampling counts it; a palette is no rows). */
static void source_planes(const video_ctx *v, const AVFrame *f, int h, const uint8_t *data[4],
                          int linesize[4])
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((enum AVPixelFormat)f->format);
    for (int p = 0; p < 4; p++) {
        data[p] = f->data[p];
        linesize[p] = f->linesize[p];
        if (!v->flip || !d || !f->data[p] || p >= d->nb_components ||
            (p > 0 && (d->flags & AV_PIX_FMT_FLAG_PAL)))
            continue;
        int chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
        int rows = chroma ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
        data[p] = f->data[p] + (ptrdiff_t)(rows - 1) * f->linesize[p];
        linesize[p] = -f->linesize[p];
    }
}

/* Whether the decoded frame is already NV12 (P010 when deep) of W x H at
 * the output's levels, which needs no conversion: then its planes are
 * copied, or turned, where they lie. */
static int frame_is_packed(const video_ctx *v, const AVFrame *f)
{
    return f->format == packed_format(v) && read_side(f->width) == v->W &&
           read_side(f->height) == v->H && picture_full_range_of(f) == v->full;
}

/* Brings the decoded frame into dst as packed NV12 (P010 when deep) of
 * W x H. 1: the picture is too small to use and is skipped. */
static int frame_to_nv12(video_ctx *v, const AVFrame *f, uint8_t *dst)
{
    const int W = v->W, H = v->H;
    const enum AVPixelFormat packed = packed_format(v);
    const size_t row = (size_t)W * (v->deep ? 2 : 1);
    const uint8_t *src[4];
    int stride[4];
    if (frame_is_packed(v, f)) {
        source_planes(v, f, H, src, stride);
        for (int y = 0; y < H; y++)
            memcpy(dst + (size_t)y * row, src[0] + (ptrdiff_t)y * stride[0], row);
        uint8_t *uv = dst + row * H;
        for (int y = 0; y < H / 2; y++)
            memcpy(uv + (size_t)y * row, src[1] + (ptrdiff_t)y * stride[1], row);
        return 0;
    }
    /* Reading only the even part of the source drops an odd last column or
     * row (a side of one is read whole and doubled); a picture whose size
     * changed midway is scaled to the first size. */
    int sw = read_side(f->width), sh = read_side(f->height);
    if (sw < 1 || sh < 1)
        return 1;
    /* The context is made anew only when the source's format, size or
     * range changes. (sws_getCachedContext would make one for every frame
     * of a JPEG format, which swscale notes down as its limited twin, and
     * lose the ranges set below each time.) swscale reads the JPEG formats
     * and gray as full range and writes NV12 as limited, which squeezes
     * the levels of a full-range source while its output stays tagged
     * full: the frame's own range goes in, the output's comes out, so a
     * full-range source keeps its levels. */
    int src_full = picture_full_range_of(f);
    if (!v->to_nv12 || f->format != v->sws_format || sw != v->sws_w || sh != v->sws_h ||
        src_full != v->sws_src_full) {
        sws_freeContext(v->to_nv12);
        v->to_nv12 = sws_getContext(sw, sh, (enum AVPixelFormat)f->format, W, H, packed,
                                    SWS_BICUBIC, NULL, NULL, NULL);
        if (!v->to_nv12)
            return monitor_fail(v->monitor, "no conversion to NV12");
        const int *coefs = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(v->to_nv12, coefs, src_full, coefs, v->full, 0, 1 << 16,
                                 1 << 16);
        v->sws_format = f->format, v->sws_w = sw, v->sws_h = sh, v->sws_src_full = src_full;
    }
    uint8_t *planes[4] = {dst, dst + row * H, NULL, NULL};
    int strides[4] = {(int)row, (int)row, 0, 0};
    source_planes(v, f, sh, src, stride);
    if (sws_scale(v->to_nv12, src, stride, 0, sh, planes, strides) <= 0)
        return monitor_fail(v->monitor, "no conversion to NV12");
    return 0;
}

/* Turns the decoded frame into a new NV12 frame of the output's stored
 * size, with its timestamp in the stream's own base: 1 with *out set,
 * 0 when the picture is skipped. */
static int turn_frame(video_ctx *v, const AVFrame *f, AVFrame **out)
{
    AVBufferRef *buf = av_buffer_pool_get(v->pool);
    if (!buf)
        return monitor_fail_av(v->monitor, "video", AVERROR(ENOMEM));
    uint8_t *dst = buf->data;
    const int planar = frame_turns_planar(v, f);
    int skip = 0;
    if (planar) {
        turn_planar(v, f, dst);
    } else if (v->turn && frame_is_packed(v, f)) {
        const uint8_t *src[4];
        int stride[4];
        source_planes(v, f, v->H, src, stride);
        const ptrdiff_t strides[2] = {stride[0], stride[1]};
        turn_two_planes(v, src, strides, dst);
    } else {
        skip = frame_to_nv12(v, f, v->turn ? v->packed : dst);
        if (skip == 0 && v->turn) {
            const size_t row = (size_t)v->W * (v->deep ? 2 : 1);
            const uint8_t *const src[2] = {v->packed, v->packed + row * v->H};
            const ptrdiff_t strides[2] = {(ptrdiff_t)row, (ptrdiff_t)row};
            turn_two_planes(v, src, strides, dst);
        }
    }
    if (skip != 0) {
        av_buffer_unref(&buf);
        return skip < 0 ? -1 : 0;
    }

    /* Timestamps pass through unchanged, in the stream's own base: the
     * encoder repairs and converts them. */
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = f->pts;

    AVFrame *ef = av_frame_alloc();
    if (!ef) {
        av_buffer_unref(&buf);
        return monitor_fail_av(v->monitor, "video", AVERROR(ENOMEM));
    }
    ef->buf[0] = buf;
    frame_set_planes(v, ef, dst, planar);
    ef->format = planar ? AV_PIX_FMT_YUV420P10 : packed_format(v);
    ef->width = v->OW;
    ef->height = v->OH;
    ef->pts = pts;
    ef->color_range = v->range;
    ef->color_primaries = f->color_primaries;
    ef->color_trc = f->color_trc;
    ef->colorspace = f->colorspace;
    *out = ef;
    return 1;
}

/* A damaged packet, or a picture refused for its size, is dropped; only
 * running out of memory fails the job. */
static int decode_failed(video_ctx *v, int err)
{
    if (err != AVERROR(ENOMEM) || decoder_refused_picture(v->dec, err))
        return 0;
    return monitor_fail_av(v->monitor, "decode", err);
}

int video_send(video_ctx *v, const AVPacket *pkt)
{
    int err = avcodec_send_packet(v->dec, pkt);
    if (err < 0 && decode_failed(v, err) < 0)
        return -1;
    return 0;
}

/* The next decoded picture in v->frame, deinterlaced where the source is
 * interlaced: 1 with one, 0 when the decoder (and the deinterlacer behind
 * it) wants more input or has ended, -1 on failure. */
static int next_picture(video_ctx *v)
{
    for (int errors = 0;;) {
        if (monitor_cancelled(v->monitor))
            return monitor_fail(v->monitor, "cancelled");
        int rc = deint_pull(&v->deint, v->frame, v->monitor);
        if (rc != 0)
            return rc;
        int err = avcodec_receive_frame(v->dec, v->frame);
        if (err == AVERROR_EOF) {
            /* The deinterlacer holds the last picture until it hears the end. */
            rc = deint_end(&v->deint, v->monitor);
            if (rc > 0)
                continue;
            return rc;
        }
        if (err == AVERROR(EAGAIN))
            return 0;
        if (err < 0) {
            if (decode_failed(v, err) < 0)
                return -1;
            if (++errors >= DECODE_ERRORS_MAX)
                return 0;
            continue;
        }
        if (!deint_wanted(&v->deint, v->dec, v->frame))
            return 1;
        if (deint_push(&v->deint, v->frame, v->dec->pkt_timebase, v->monitor) < 0)
            return -1;
    }
}

int video_receive(video_ctx *v, AVFrame **out)
{
    for (;;) {
        int rc = next_picture(v);
        if (rc <= 0)
            return rc;
        rc = turn_frame(v, v->frame, out);
        av_frame_unref(v->frame);
        if (rc != 0)
            return rc;
    }
}

void video_close(video_ctx *v)
{
    avcodec_free_context(&v->dec);
    deint_close(&v->deint);
    sws_freeContext(v->to_nv12);
    v->to_nv12 = NULL;
    av_frame_free(&v->frame);
    av_buffer_pool_uninit(&v->pool);
    av_freep(&v->packed);
}
