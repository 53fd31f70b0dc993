/*
 * Decoded picture to turned picture, on the reader's thread.
 */
#include "video.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The engine's own copy of the kernels. Clang gives the resolvers of
 * target_clones functions global names even when the functions are static,
 * so that the copy in spindrel.cpp and this one would clash at link time:
 * this one lives in a namespace of its own. */
namespace engine_nv12 {
#include "../nv12_kernels.h"
}

/* Entry k-1 turns a picture k quarter turns clockwise. */
typedef void (*nv12_kernel)(const uint8_t *, uint8_t *, int, int);
static const nv12_kernel k_kernels[3] = {engine_nv12::nv12_rotate90, engine_nv12::nv12_rotate180,
                                         engine_nv12::nv12_rotate270};

int video_open(video_ctx *v, const AVStream *ist, int turn, job_fault *f)
{
    v->fault = f;
    v->turn = turn;
    v->last_pts = AV_NOPTS_VALUE;
    if (open_decoder(f, ist, &v->dec) < 0)
        return -1;
    /* 4:2:0 needs even sizes: an odd last column or row is dropped. */
    v->W = v->dec->width & ~1;
    v->H = v->dec->height & ~1;
    if (v->W < 2 || v->H < 2)
        return fault_set(f, "picture too small");
    v->OW = turn & 1 ? v->H : v->W;
    v->OH = turn & 1 ? v->W : v->H;
    return 0;
}

int video_start(video_ctx *v, AVRational time_base, AVRational sar)
{
    v->time_base = time_base;
    v->sar = sar;
    size_t picture = (size_t)v->W * (size_t)v->H * 3 / 2;
    v->packed = (uint8_t *)av_malloc(picture);
    v->pool = av_buffer_pool_init(picture, NULL);
    v->frame = av_frame_alloc();
    if (!v->packed || !v->pool || !v->frame)
        return fault_av(v->fault, "video", AVERROR(ENOMEM));
    return 0;
}

/* Brings the decoded frame into dst as packed NV12 of W x H. 1: the
 * picture is too small to use and is skipped. */
static int frame_to_nv12(video_ctx *v, const AVFrame *f, uint8_t *dst)
{
    const int W = v->W, H = v->H;
    if (f->format == AV_PIX_FMT_NV12 && (f->width & ~1) == W && (f->height & ~1) == H) {
        for (int y = 0; y < H; y++)
            memcpy(dst + (size_t)y * W, f->data[0] + (size_t)y * f->linesize[0], (size_t)W);
        uint8_t *uv = dst + (size_t)W * H;
        for (int y = 0; y < H / 2; y++)
            memcpy(uv + (size_t)y * W, f->data[1] + (size_t)y * f->linesize[1], (size_t)W);
        return 0;
    }
    /* Reading only the even part of the source drops an odd last column or
     * row; a picture whose size changed midway is scaled to the first size. */
    int sw = f->width & ~1, sh = f->height & ~1;
    if (sw < 2 || sh < 2)
        return 1;
    v->to_nv12 = sws_getCachedContext(v->to_nv12, sw, sh, (enum AVPixelFormat)f->format, W, H,
                                      AV_PIX_FMT_NV12, SWS_BICUBIC, NULL, NULL, NULL);
    if (!v->to_nv12)
        return fault_set(v->fault, "no conversion to NV12");
    uint8_t *planes[4] = {dst, dst + (size_t)W * H, NULL, NULL};
    int strides[4] = {W, W, 0, 0};
    sws_scale(v->to_nv12, f->data, f->linesize, 0, sh, planes, strides);
    return 0;
}

int64_t video_next_pts(int64_t *last, int64_t pts, AVRational from, AVRational to)
{
    if (pts == AV_NOPTS_VALUE)
        pts = *last == AV_NOPTS_VALUE ? 0 : *last + 1;
    else
        pts = av_rescale_q(pts, from, to);
    if (*last != AV_NOPTS_VALUE && pts <= *last)
        pts = *last + 1;
    *last = pts;
    return pts;
}

/* Turns the decoded frame into a new NV12 frame of the output's stored
 * size, with its timestamp in the encoder's time base: 1 with *out set,
 * 0 when the picture is skipped. */
static int turn_frame(video_ctx *v, const AVFrame *f, AVFrame **out)
{
    AVBufferRef *buf = av_buffer_pool_get(v->pool);
    if (!buf)
        return fault_av(v->fault, "video", AVERROR(ENOMEM));
    uint8_t *dst = buf->data;
    int skip = frame_to_nv12(v, f, v->turn ? v->packed : dst);
    if (skip != 0) {
        av_buffer_unref(&buf);
        return skip < 0 ? -1 : 0;
    }
    if (v->turn)
        k_kernels[v->turn - 1](v->packed, dst, v->W, v->H);

    /* Timestamps pass through unchanged but for the repair. */
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = f->pts;
    pts = video_next_pts(&v->last_pts, pts, v->dec->pkt_timebase, v->time_base);

    AVFrame *ef = av_frame_alloc();
    if (!ef) {
        av_buffer_unref(&buf);
        return fault_av(v->fault, "video", AVERROR(ENOMEM));
    }
    ef->buf[0] = buf;
    ef->data[0] = dst;
    ef->linesize[0] = v->OW;
    ef->data[1] = dst + (size_t)v->OW * v->OH;
    ef->linesize[1] = v->OW;
    ef->format = AV_PIX_FMT_NV12;
    ef->width = v->OW;
    ef->height = v->OH;
    ef->pts = pts;
    ef->sample_aspect_ratio = v->sar;
    ef->color_range = f->color_range;
    ef->color_primaries = f->color_primaries;
    ef->color_trc = f->color_trc;
    ef->colorspace = f->colorspace;
    *out = ef;
    return 1;
}

int video_send(video_ctx *v, const AVPacket *pkt)
{
    int err = avcodec_send_packet(v->dec, pkt);
    if (err == AVERROR(ENOMEM))
        return fault_av(v->fault, "decode", err);
    return 0;
}

int video_receive(video_ctx *v, AVFrame **out)
{
    for (;;) {
        int err = avcodec_receive_frame(v->dec, v->frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return 0;
        if (err == AVERROR(ENOMEM))
            return fault_av(v->fault, "decode", err);
        if (err < 0)
            continue;
        int rc = turn_frame(v, v->frame, out);
        av_frame_unref(v->frame);
        if (rc != 0)
            return rc;
    }
}

void video_close(video_ctx *v)
{
    avcodec_free_context(&v->dec);
    sws_freeContext(v->to_nv12);
    v->to_nv12 = NULL;
    av_frame_free(&v->frame);
    av_buffer_pool_uninit(&v->pool);
    av_freep(&v->packed);
}
