/*
 * Choosing, opening and feeding the video encoder, on the writer's thread.
 */
#include "encode.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/opt.h>
}

#include "../ffmpeg_compat.h"

/* The CRFs of a job that names none: libx264's 20, and the same look on
 * libx265's scale with a little margin (HDR pictures band sooner). */
static const int X264_CRF = 20;
static const int X265_CRF = 22;

int64_t encode_source_rate(const AVFormatContext *in, const AVStream *ist, int64_t file_size)
{
    if (ist->codecpar->bit_rate > 0)
        return ist->codecpar->bit_rate;
    if (file_size <= 0 || in->duration <= 0 || in->duration == AV_NOPTS_VALUE)
        return 0;
    int64_t rate = av_rescale(file_size, 8 * (int64_t)AV_TIME_BASE, in->duration);
    for (unsigned i = 0; i < in->nb_streams; i++)
        if ((int)i != ist->index && in->streams[i]->codecpar->bit_rate > 0)
            rate -= in->streams[i]->codecpar->bit_rate;
    /* Other streams that claim most of the file leave no trustworthy
     * estimate of the video's share. */
    return rate > 0 ? rate : 0;
}

/* Whether the job encodes HEVC: the host's codec, else the source's family
 * (H.264 stays H.264, HEVC stays HEVC; any other source above 8 bits becomes
 * HEVC Main 10, the rest H.264) where the container takes HEVC. */
static int wants_hevc(const encode_ctx *e, int deep)
{
    const job_codec c = e->options ? e->options->codec : JOB_CODEC_KEEP;
    if (c != JOB_CODEC_KEEP)
        return c == JOB_CODEC_HEVC;
    const int hevc = e->source_codec == AV_CODEC_ID_HEVC ||
                     (deep && e->source_codec != AV_CODEC_ID_H264);
    /* 1 where the container takes it, 0 where it does not, below 0 where it
     * cannot say: only a clear no turns HEVC into H.264. */
    if (hevc && e->ofmt && avformat_query_codec(e->ofmt, AV_CODEC_ID_HEVC, FF_COMPLIANCE_NORMAL) == 0)
        return 0;
    return hevc;
}

/* The rate control both encoders share, in their own parameter syntax
 * (key=value joined by ':'), appended to params: a maximum rate of the
 * source's own video bitrate (or the host's ratio of it) and a buffer of one
 * second of it, half full at the start. CRF alone makes clips from messaging
 * apps nearly twice their size; a buffer of two seconds, or a full one at the
 * start, lets a short clip spend it on top of the rate and end 1.1 to 1.2
 * times its source. A source of unknown rate is encoded at the CRF alone, as
 * is every source with a CRF of the host's. Returns 0, or -1 where the host
 * asked for a size ratio of a source whose rate is unknown. */
static int rate_params(const encode_ctx *e, char *params, size_t size)
{
    const double ratio = e->options && e->options->size_ratio > 0 ? e->options->size_ratio : 0;
    if (ratio > 0 && e->source_rate <= 0)
        return -1;
    if (e->source_rate <= 0 || (e->options && e->options->crf >= 0))
        return 0;
    long kbit = (long)((double)e->source_rate * (ratio > 0 ? ratio : 1.0) / 1000.0);
    if (kbit < 1)
        kbit = 1;
    size_t at = strlen(params);
    snprintf(params + at, size - at, "%svbv-maxrate=%ld:vbv-bufsize=%ld:vbv-init=0.5",
             at ? ":" : "", kbit, kbit);
    return 0;
}

int encode_open(encode_ctx *e, const video_format *in, int global_header, job_monitor *f)
{
    e->fault = f;
    /* A source above 8 bits stays above 8 bits: HEVC Main 10, which phones
     * play, or H.264 High 10 where libavcodec has no libx265 (or the host or
     * the source asks for H.264) and the linked libx264 encodes 10 bits;
     * otherwise it becomes 8-bit like the rest. */
    const int deep = in->deep;
    const int hevc = wants_hevc(e, deep);
    const AVCodec *codec = hevc ? avcodec_find_encoder_by_name("libx265") : NULL;
    if (hevc && !codec && e->options && e->options->codec == JOB_CODEC_HEVC)
        return fault_set(f, "codec hevc: no HEVC encoder (libx265)");
    const int x265 = codec != NULL;
    if (!codec)
        codec = avcodec_find_encoder_by_name("libx264");
    int x264 = !x265 && codec != NULL;
    if (!x264 && !x265 && e->options && e->options->codec == JOB_CODEC_H264)
        return fault_set(f, "codec h264: no H.264 encoder (libx264)");
    const int ten_bit = deep && (x265 || (x264 && !e->x264_8bit_only));
    if (!codec)
        codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return fault_set(f, "no video encoder");
    char rate[96] = "";
    if (rate_params(e, rate, sizeof rate) < 0)
        return fault_set(f, "size_ratio: source bitrate unknown");
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    e->enc = enc;
    if (!enc)
        return fault_av(f, "encoder", AVERROR(ENOMEM));

    enc->width = in->width;
    enc->height = in->height;
    enc->pix_fmt = AV_PIX_FMT_NV12;
    const enum AVPixelFormat *fmts = compat_encoder_pix_fmts(codec);
    if (fmts) {
        int i = 0;
        while (fmts[i] != AV_PIX_FMT_NONE && fmts[i] != AV_PIX_FMT_NV12)
            i++;
        enc->pix_fmt = fmts[i] == AV_PIX_FMT_NV12 ? AV_PIX_FMT_NV12 : fmts[0];
    }
    /* Neither takes P010: planar 10-bit 4:2:0, from the turned P010. */
    if (ten_bit)
        enc->pix_fmt = AV_PIX_FMT_YUV420P10;
    /* The input's own time base keeps every frame's timestamp exact. */
    enc->time_base = in->time_base;
    AVRational fr = in->frame_rate;
    if (fr.num > 0 && fr.den > 0) {
        enc->framerate = fr;
        e->frame_dur = av_inv_q(fr);
    }
    if (!x264 && enc->time_base.den > 65535) {
        /* MPEG-4 Part 2 cannot count finer than 1/65535 s. */
        av_reduce(&enc->time_base.num, &enc->time_base.den, enc->time_base.num,
                  enc->time_base.den, 65535);
        if (enc->time_base.num == 0)
            enc->time_base = AVRational{1, 65535};
    }
    /* The container's aspect ratio where it sets one (a DVD rip's), else
     * the coded one. */
    enc->sample_aspect_ratio = in->sar;
    enc->color_range = in->range;
    enc->color_primaries = in->primaries;
    enc->color_trc = in->trc;
    enc->colorspace = in->colorspace;
    enc->thread_count = job_encoder_threads();
    if (global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary *opts = NULL;
    const char *preset = e->options && e->options->preset[0] ? e->options->preset : "veryfast";
    int crf = x265 ? X265_CRF : X264_CRF;
    if (e->options && e->options->crf >= 0)
        crf = e->options->crf;
    char crf_text[16];
    snprintf(crf_text, sizeof crf_text, "%d", crf);
    if (x265) {
        /* x265 logs at info level on every job; errors still go. The HDR
         * metadata goes in as x265's own parameters, which every libavcodec
         * passes on (the wrapper reads it from side data only from
         * libavcodec 60 on). */
        char params[640] = "log-level=error";
        char hdr[400];
        picture_x265_params(e->picture, hdr, sizeof hdr);
        if (hdr[0])
            snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", hdr);
        char threads[64];
        job_x265_threads(threads, sizeof threads);
        snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", threads);
        if (rate[0])
            snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", rate);
        av_dict_set(&opts, "preset", preset, 0);
        av_dict_set(&opts, "crf", crf_text, 0);
        av_dict_set(&opts, "x265-params", params, 0);
    } else if (x264) {
        /* x264 reports its settings and statistics at info level on every
         * job; the host's stderr is not ours to fill. Warnings still go. */
        char params[128] = "log=1";
        if (rate[0])
            snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", rate);
        av_dict_set(&opts, "preset", preset, 0);
        av_dict_set(&opts, "crf", crf_text, 0);
        av_dict_set(&opts, "x264-params", params, 0);
    } else {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 3;
    }
    int err = avcodec_open2(enc, codec, &opts);
    av_dict_free(&opts);
    if (err < 0 && x264 && ten_bit) {
        /* This libx264 was built for 8 bits alone: 8-bit H.264 then. */
        avcodec_free_context(&e->enc);
        e->x264_8bit_only = 1;
        return encode_open(e, in, global_header, f);
    }
    if (err < 0)
        return fault_av(f, "encoder", err);
    return 0;
}

/* P010 to planar 10-bit 4:2:0, of the same size: P010 holds each 10-bit
 * sample in the high bits of its 16 (swscale leaves the low six clear), the
 * planar layout in the low bits, and the chroma pairs come apart. A plain
 * loop: swscale has no unscaled path for this pair and takes several times
 * as long, on the writer's thread, in front of the encoder. */
static void p010_to_planar(const AVFrame *src, AVFrame *dst)
{
    const int W = dst->width, H = dst->height;
    for (int y = 0; y < H; y++) {
        const uint16_t *s = (const uint16_t *)(src->data[0] + (size_t)y * src->linesize[0]);
        uint16_t *d = (uint16_t *)(dst->data[0] + (size_t)y * dst->linesize[0]);
        for (int x = 0; x < W; x++)
            d[x] = (uint16_t)(s[x] >> 6);
    }
    for (int y = 0; y < H / 2; y++) {
        const uint16_t *s = (const uint16_t *)(src->data[1] + (size_t)y * src->linesize[1]);
        uint16_t *u = (uint16_t *)(dst->data[1] + (size_t)y * dst->linesize[1]);
        uint16_t *v = (uint16_t *)(dst->data[2] + (size_t)y * dst->linesize[2]);
        for (int x = 0; x < W / 2; x++) {
            u[x] = (uint16_t)(s[2 * x] >> 6);
            v[x] = (uint16_t)(s[2 * x + 1] >> 6);
        }
    }
}

int encode_send(encode_ctx *e, AVFrame *ef)
{
    if (!ef) {
        int err = avcodec_send_frame(e->enc, NULL);
        return err < 0 ? fault_av(e->fault, "encode", err) : 0;
    }
    AVFrame *send = ef;
    AVFrame *conv = NULL;
    if (e->enc->pix_fmt != ef->format) {
        /* The MPEG-4 fallback wants planar 4:2:0, the 10-bit encoders planar
         * 10-bit 4:2:0 (and 8-bit H.264 from a source above 8 bits, NV12).
         * The levels stay as they are: both sides are read alike. */
        const int W = e->enc->width, H = e->enc->height;
        const int p010 = ef->format == AV_PIX_FMT_P010 && e->enc->pix_fmt == AV_PIX_FMT_YUV420P10;
        if (!p010)
            e->to_enc = sws_getCachedContext(e->to_enc, W, H, (enum AVPixelFormat)ef->format, W,
                                             H, e->enc->pix_fmt, SWS_BICUBIC, NULL, NULL, NULL);
        conv = av_frame_alloc();
        if ((!p010 && !e->to_enc) || !conv) {
            av_frame_free(&conv);
            return fault_set(e->fault, "no conversion for the encoder");
        }
        conv->format = e->enc->pix_fmt;
        conv->width = W;
        conv->height = H;
        int err = av_frame_get_buffer(conv, 0);
        if (err < 0) {
            av_frame_free(&conv);
            return fault_av(e->fault, "video", err);
        }
        if (p010)
            p010_to_planar(ef, conv);
        else if (sws_scale(e->to_enc, ef->data, ef->linesize, 0, H, conv->data,
                           conv->linesize) <= 0) {
            av_frame_free(&conv);
            return fault_set(e->fault, "no conversion for the encoder");
        }
        err = av_frame_copy_props(conv, ef);
        if (err < 0) {
            av_frame_free(&conv);
            return fault_av(e->fault, "video", err);
        }
        send = conv;
    }
    int err = avcodec_send_frame(e->enc, send);
    av_frame_free(&conv);
    if (err < 0)
        return fault_av(e->fault, "encode", err);
    return 0;
}

int encode_receive(encode_ctx *e, AVPacket *pkt)
{
    int err = avcodec_receive_packet(e->enc, pkt);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return 0;
    if (err < 0)
        return fault_av(e->fault, "encode", err);
    if (pkt->duration == 0 && e->frame_dur.num > 0)
        pkt->duration = av_rescale_q(1, e->frame_dur, e->enc->time_base);
    return 1;
}

void encode_close(encode_ctx *e)
{
    avcodec_free_context(&e->enc);
    sws_freeContext(e->to_enc);
    e->to_enc = NULL;
}
