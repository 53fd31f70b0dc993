/*
 * Choosing and opening the video encoder on the writer's thread; its feed,
 * the thread of its own it runs on, is encode_feed.cpp.
 */
#include "encode.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/opt.h>
}

#include "../ffmpeg_compat.h"
#include "notes.h"
#include "threads.h"

/* The CRFs of a job that names none: libx264's 18 and libx265's 20, the
 * look of the source where the source's own rate allows it. Under the cap
 * the rate factor may rise to CRF_GUARD more and no further, even where
 * that overflows the buffer: beyond it a re-encode of a low-rate clip
 * (a screen recording's text, a tripod's still scene) loses more than 3 dB
 * of its source's picture. */
static const int X264_CRF = 18;
static const int X265_CRF = 20;
static const int CRF_GUARD = 8;

/* libx265's thread parameters, "pools=N": it ignores the thread count and
 * sizes a pool of its own, of the job's share of the cores the process may
 * run on (all of them for a job alone). Below four threads the pool gets a
 * frame thread for each ("frame-threads=N", where libx265 would choose
 * one): below four libx265 gives a pool one frame thread, whose wavefront
 * and the serial steps between its frames keep little more than one core
 * busy; from four on libx265 chooses. Its workers pin themselves through
 * libnuma to every core of their NUMA node, whatever the host's affinity:
 * the encoder's stage brings them back with threads_keep_inside. */
enum { X265_FEW_THREADS = 4 };

static void job_x265_threads(char *params, size_t size)
{
    int share = job_share();
    int pool = share ? share + 1 : cores_allowed();
    if (pool < X265_FEW_THREADS)
        snprintf(params, size, "pools=%d:frame-threads=%d", pool, pool);
    else
        snprintf(params, size, "pools=%d", pool);
}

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
    const job_codec c = e->req.options ? e->req.options->codec : JOB_CODEC_KEEP;
    if (c != JOB_CODEC_KEEP)
        return c == JOB_CODEC_HEVC;
    const int hevc = e->req.source_codec == AV_CODEC_ID_HEVC ||
                     (deep && e->req.source_codec != AV_CODEC_ID_H264);
    /* 1 where the container takes it, 0 where it does not, below 0 where it
     * cannot say: only a clear no turns HEVC into H.264. */
    if (hevc && e->req.ofmt && avformat_query_codec(e->req.ofmt, AV_CODEC_ID_HEVC, FF_COMPLIANCE_NORMAL) == 0)
        return 0;
    return hevc;
}

int64_t encode_source_largest_frame(AVStream *ist)
{
    int64_t largest = 0;
    const int n = compat_index_count(ist);
    for (int i = 0; i < n; i++) {
        const AVIndexEntry *e = compat_index_entry(ist, i);
        if (e->size > largest)
            largest = e->size;
    }
    return largest;
}

/* bit/s as the encoders' kbit/s: at least 1, and no more than their int
 * parameters hold (a header may claim any rate). */
static long encoder_kbps(double bits)
{
    const double kbps = bits / 1000.0;
    return kbps < 1 ? 1 : kbps > INT32_MAX ? INT32_MAX : (long)kbps;
}

/* The rate control both encoders share, in their own parameter syntax
 * (key=value joined by ':'), appended to params, and recorded in chosen:
 * the source's own video bitrate (or the host's ratio of it) as an
 * average. The buffer holds two seconds of it (half the clip, for one
 * shorter than four) or four of the source's largest frames (one second
 * of it where their sizes are unknown), whichever is more, 90 % full at
 * the start; the cap is lowered by a third of that
 * first fill spread over the clip, and never below half the rate. A
 * buffer of one second, half full, held a low-rate clip's keyframes to a
 * tenth of the source's and blurred them; a buffer of the largest frames
 * lets every keyframe of the source through at its own size, and the
 * lowered cap keeps a short clip from ending larger by the buffer's fill
 * (libx264 and libx265 leave about two thirds of it unspent). The
 * default's rate factor stays within CRF_GUARD of its CRF; a size ratio of
 * the host's is held to without one. A source of unknown rate is encoded
 * at the CRF alone, as is every source with a CRF of the host's. Returns
 * 0, or -1 where the host asked for a size ratio of a source whose rate is
 * unknown. */
static int rate_params(const encode_ctx *e, int crf, char *params, size_t size,
                       encode_choice *chosen)
{
    const double ratio = e->req.options && e->req.options->size_ratio > 0 ? e->req.options->size_ratio : 0;
    if (ratio > 0 && e->req.source_rate <= 0)
        return -1;
    if (e->req.source_rate <= 0 || (e->req.options && e->req.options->crf >= 0))
        return 0;
    const double rate = (double)e->req.source_rate * (ratio > 0 ? ratio : 1.0);
    const double seconds = (double)e->req.source_duration_ms / 1000.0;
    double buffer = rate * (seconds > 0 && seconds < 4 ? seconds / 2 : 2.0);
    /* Where the index names no sizes (MPEG-PS and TS, Matroska's cues) a
     * short clip's keyframe is still given a second of the rate. */
    const double largest_frames =
        e->req.source_largest_frame > 0 ? 4 * 8.0 * (double)e->req.source_largest_frame : rate;
    if (largest_frames > buffer)
        buffer = largest_frames;
    double cap = rate;
    if (seconds > 0) {
        cap = rate - 0.3 * buffer / seconds;
        if (cap < rate / 2)
            cap = rate / 2;
    }
    chosen->maxrate_kbps = encoder_kbps(cap);
    chosen->bufsize_kbps = encoder_kbps(buffer);
    size_t at = strlen(params);
    at += (size_t)snprintf(params + at, size - at,
                           "%svbv-maxrate=%ld:vbv-bufsize=%ld:vbv-init=0.9", at ? ":" : "",
                           chosen->maxrate_kbps, chosen->bufsize_kbps);
    if (ratio <= 0 && at < size) {
        chosen->crf_max = crf + CRF_GUARD;
        snprintf(params + at, size - at, ":crf-max=%d", chosen->crf_max);
    }
    return 0;
}

/* The encoder's options: its preset and CRF, its own parameters (the
 * rate control in rate, x265's HDR metadata and pool), or MPEG-4 Part 2's
 * fixed quality. */
static void encoder_options(const encode_ctx *e, AVCodecContext *enc, int x264, int x265,
                            int crf, const char *rate, AVDictionary **opts)
{
    const char *preset =
        e->req.options && e->req.options->preset[0] ? e->req.options->preset : "veryfast";
    char crf_text[16];
    snprintf(crf_text, sizeof crf_text, "%d", crf);
    if (x265) {
        /* x265 logs at info level on every job; errors still go. The HDR
         * metadata goes in as x265's own parameters, which every libavcodec
         * passes on (the wrapper reads it from side data only from
         * libavcodec 60 on). */
        char params[640] = "log-level=error";
        const char *hdr = e->req.x265_hdr;
        if (hdr[0])
            snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", hdr);
        char threads[64];
        job_x265_threads(threads, sizeof threads);
        snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", threads);
        if (rate[0])
            snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", rate);
        av_dict_set(opts, "preset", preset, 0);
        av_dict_set(opts, "crf", crf_text, 0);
        av_dict_set(opts, "x265-params", params, 0);
    } else if (x264) {
        /* x264 reports its settings and statistics at info level on every
         * job; the host's stderr is not ours to fill. Warnings still go. */
        /* The lookahead's own thread holds a second copy of the frames in
         * flight; without it x264 looks ahead on the encoding threads: the
         * same pictures in less memory, and no slower at 2160p. */
        char params[192] = "log=1:sync-lookahead=0";
        if (rate[0])
            snprintf(params + strlen(params), sizeof params - strlen(params), ":%s", rate);
        av_dict_set(opts, "preset", preset, 0);
        av_dict_set(opts, "crf", crf_text, 0);
        av_dict_set(opts, "x264-params", params, 0);
    } else {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 3;
    }
}

/* What open_chosen answers where the linked libx264 refused 10 bits: the
 * encoder is closed, for a second open at 8 bits. */
enum { ENCODER_8BIT_ONLY = 1 };

static int open_chosen(encode_ctx *e, job_monitor *f);

int encode_open(encode_ctx *e, const encode_request *req, job_monitor *f, encode_facts *facts)
{
    e->req = *req;
    e->last_pts = AV_NOPTS_VALUE;
    int rc = open_chosen(e, f);
    if (rc == ENCODER_8BIT_ONLY) {
        /* 8-bit H.264 then: the second open chooses no 10 bits. */
        e->x264_8bit_only = 1;
        rc = open_chosen(e, f);
    }
    if (rc < 0)
        return -1;
    facts->codec = e->enc;
    facts->time_base = e->time_base;
    facts->chosen = e->chosen;
    return 0;
}

static int open_chosen(encode_ctx *e, job_monitor *f)
{
    e->monitor = f;
    const video_format *in = &e->req.format;
    const int global_header = e->req.global_header;
    /* A source above 8 bits stays above 8 bits: HEVC Main 10, which phones
     * play, or H.264 High 10 where libavcodec has no libx265 (or the host or
     * the source asks for H.264) and the linked libx264 encodes 10 bits;
     * otherwise it becomes 8-bit like the rest. */
    const int deep = in->deep;
    const int hevc = wants_hevc(e, deep);
    const AVCodec *codec = hevc ? avcodec_find_encoder_by_name("libx265") : NULL;
    if (hevc && !codec && e->req.options && e->req.options->codec == JOB_CODEC_HEVC)
        return monitor_fail(f, "codec hevc: no HEVC encoder (libx265)");
    const int x265 = codec != NULL;
    if (!codec)
        codec = avcodec_find_encoder_by_name("libx264");
    int x264 = !x265 && codec != NULL;
    if (!x264 && !x265 && e->req.options && e->req.options->codec == JOB_CODEC_H264)
        return monitor_fail(f, "codec h264: no H.264 encoder (libx264)");
    const int ten_bit = deep && (x265 || (x264 && !e->x264_8bit_only));
    if (!codec)
        codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return monitor_fail(f, "no video encoder");
    int crf = x265 ? X265_CRF : X264_CRF;
    if (e->req.options && e->req.options->crf >= 0)
        crf = e->req.options->crf;
    encode_choice chosen = {avcodec_get_name(codec->id), x264 || x265 ? crf : -1, -1, 0, 0};
    char rate[128] = "";
    if ((x264 || x265) && rate_params(e, crf, rate, sizeof rate, &chosen) < 0)
        return monitor_fail(f, "size_ratio: source bitrate unknown");
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    e->enc = enc;
    if (!enc)
        return monitor_fail_av(f, "encoder", AVERROR(ENOMEM));
    /* libavcodec prints x264's settings line at info level for every job
     * that wants a global header: the host's stderr is not ours to fill. */
    notes_lower_codec(enc);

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
    encoder_options(e, enc, x264, x265, crf, rate, &opts);
    /* libx265 starts its pool's workers as it opens, and they pin
     * themselves to their NUMA node: the ones started from here are held
     * to the job's CPUs, here and again once the first packet is out (a
     * worker that had not yet run when the encoder opened). */
    if (x265) {
        e->before_open = (thread_listing *)av_malloc(sizeof *e->before_open);
        if (!e->before_open) {
            av_dict_free(&opts);
            return monitor_fail_av(f, "encoder", AVERROR(ENOMEM));
        }
        threads_list(e->before_open);
    }
    int err = avcodec_open2(enc, codec, &opts);
    av_dict_free(&opts);
    if (x265)
        threads_keep_inside(e->before_open);
    if (err < 0 && x264 && ten_bit) {
        /* This libx264 was built for 8 bits alone. */
        avcodec_free_context(&e->enc);
        return ENCODER_8BIT_ONLY;
    }
    if (err < 0)
        return monitor_fail_av(f, "encoder", err);
    e->time_base = enc->time_base;
    e->sar = enc->sample_aspect_ratio;
    e->chosen = chosen;
    return 0;
}
