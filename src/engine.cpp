/*
 * spindrel, engine build: the rotation jobs behind the two job slots. A job
 * runs on a worker thread of its own, started by engine_job_start, and
 * reports only through its slot; free and unload cancel and join it.
 *
 * The job is one linear pass in the manner of a transcoder: open the input,
 * set up one output stream per kept input stream, create the output file,
 * then read packets, decode, turn and encode the video (or copy it when
 * there is nothing to turn), copy or re-encode the audio, flush and close.
 * The pass is split over two threads joined by a short queue, so that
 * decoding and turning the next pictures overlaps encoding the last ones:
 * a reader (demux, decode, NV12, turn) and the worker itself as the writer
 * (encode, audio, mux). Every context is released on every path by
 * job_close, after both threads are done.
 */
#include "engine.h"
#include "engine/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

/* AVChannelLayout arrived in libavutil 57.24; the old mask and count fields
 * are gone from libavutil 59. */
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100)
#define ENGINE_CH_LAYOUT 1
#else
#define ENGINE_CH_LAYOUT 0
#endif

/* The display matrix and other coded side data moved into the codec
 * parameters in libavformat 60.15. */
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
#define ENGINE_CODED_SIDE_DATA 1
#else
#define ENGINE_CODED_SIDE_DATA 0
#endif

/* What the engine keeps for a slot beside the slot record itself. */
struct engine_job {
    int32_t held;      /* claimed by a start, until the free that ends it */
    int32_t freeing;   /* a free of this slot is under way */
    int32_t has_thread;
    pthread_t thread;
    session *slot;
    struct timespec started;
    char out_request[1200]; /* the output the host asked for */
    /* The output's folder and temporary: kept past the worker, so that the
     * free deletes the temporary through the folder the job opened. */
    job_output_file out;
    uint32_t generation;    /* counts the frees that ended a job in this slot */
};

static engine_job g_jobs[2];
static pthread_mutex_t g_slot_locks[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
/* A second free of a slot waits on this for the first to end. */
static pthread_mutex_t g_free_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_freed = PTHREAD_COND_INITIALIZER;

/* What an input may declare: pictures up to 8192 pixels a side and
 * 8192 x 4320 pixels in all (8K, UHD and DCI, in either orientation), sound
 * from 1 kHz to 768 kHz with at most 64 channels, and at most 8 where it is
 * made AAC (what the AAC encoder takes). Beyond these a stream is a bomb
 * rather than a clip: a 16000 x 16000 picture alone takes a gigabyte per
 * frame in flight, and 1 Hz sound resampled for AAC lasts for days. */
#define MAX_SIDE 8192
#define MAX_PIXELS (8192 * 4320)
#define MIN_RATE 1000
#define MAX_RATE 768000
#define MAX_CHANNELS 64
#define MAX_AAC_CHANNELS 8

/* FFmpeg's error texts come through strerror, which follows the thread's
 * locale: the job's threads run in the C locale the exports use, so that
 * the texts are plain English whatever the host set. */
static void enter_c_locale(void)
{
    locale_t c = engine_c_locale();
    if (c)
        uselocale(c);
}

static int64_t ms_since(const struct timespec *t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)(t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

static int job_cancelled(session *s) { return __atomic_load_n(&s->cancel, __ATOMIC_ACQUIRE) != 0; }

/* ---- The job's contexts --------------------------------------------------- */

/* One audio stream that its codec cannot take into the output container:
 * decoded, resampled to the AAC encoder's format and cut into frames of the
 * encoder's size through a FIFO. */
struct audio_recode {
    AVCodecContext *dec;
    AVCodecContext *enc;
    SwrContext *swr;
    AVAudioFifo *fifo;
    AVFrame *conv; /* resampler output, then encoder input */
    int64_t next_pts; /* in 1/sample_rate, AV_NOPTS_VALUE until the first frame */
    int delay_fix;    /* copied Opus: samples the muxer fails to add back */
};

/* What the reader hands the writer: a turned picture for the encoder, or a
 * packet of a stream that is copied or whose audio is re-encoded. */
struct job_item {
    AVFrame *frame;
    AVPacket *packet;
};

/* Room for a few pictures: enough to keep the encoder fed while the reader
 * decodes and turns the next ones, little enough to bound the memory. */
#define JOB_QUEUE 3

/* One job in flight. Two threads work on it: the reader (demux, decode,
 * NV12, turn) and the writer, the job's worker (encode, audio, mux). Each
 * field below the queue belongs to one of them; the queue and the first
 * error are shared under lock. */
struct job_run {
    session *s;
    engine_job *job;

    pthread_mutex_t lock;
    pthread_cond_t changed;   /* an item, a free place, the end or a failure */
    job_item queue[JOB_QUEUE];
    int q_head, q_count;
    int reader_done;
    int32_t failed;           /* set once, under lock; read atomically */

    AVFormatContext *in;
    unsigned nb_in;           /* input streams known at open; later ones are left out */
    AVFormatContext *out;
    AVIOContext *out_io;
    job_input_file input;     /* the input, through the job's own descriptor */
    job_output_file *outf;    /* the output's folder and temporary (the slot's) */
    int32_t nested;           /* a demuxer asked to open a further input */
    int *out_index;       /* per input stream: output stream, or -1 */
    audio_recode *audio;  /* per input stream; dec is NULL unless re-encoded */
    int vindex;           /* input video stream */
    int turn;             /* quarter turns clockwise, 0 to 3 */
    int copy_video;
    AVCodecContext *vdec;
    AVCodecContext *venc;
    SwsContext *to_nv12;
    SwsContext *to_enc;   /* only when the encoder does not take NV12 */
    AVBufferPool *pool;   /* turned NV12 pictures handed to the encoder */
    uint8_t *packed;      /* the decoded picture as packed NV12, W x H */
    int W, H;             /* even stored size of the input picture */
    int OW, OH;           /* stored size of the output picture */
    int64_t last_vpts;
    AVRational vframe_dur; /* one frame in the encoder's time base, or 0 */
    AVFrame *frame;          /* reader: decoded video */
    AVFrame *aframe;         /* writer: decoded audio */
    AVPacket *pkt;
    AVPacket *opkt;
    AVPacket *vlast;         /* the video packet held back until the next one */
    int64_t vfirst_dts;      /* output video times, in the output stream's base */
    int64_t vmin_pts;
    int64_t vend;            /* latest pts + duration */
    int64_t frames;
    int64_t start_ms;
    int64_t max_ms;
};

static int stream_channels(const AVCodecParameters *p)
{
#if ENGINE_CH_LAYOUT
    return p->ch_layout.nb_channels;
#else
    return p->channels;
#endif
}

static int job_failed(job_run *r) { return __atomic_load_n(&r->failed, __ATOMIC_ACQUIRE) != 0; }

/* The input's interrupt callback: a read blocked on a slow source returns
 * once the job is cancelled or has failed on the writer's side. */
static int input_interrupt(void *opaque)
{
    job_run *r = (job_run *)opaque;
    return job_cancelled(r->s) || job_failed(r);
}

/* The first failure of either thread is the job's; it wakes the other
 * thread so that it stops too. Returns -1. */
static int fail(job_run *r, const char *msg)
{
    pthread_mutex_lock(&r->lock);
    if (!r->failed) {
        snprintf(r->s->error, sizeof r->s->error, "%s", msg);
        __atomic_store_n(&r->failed, 1, __ATOMIC_RELEASE);
    }
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
    return -1;
}

/* A failure of an FFmpeg call: "what: FFmpeg's message", or "cancelled" when
 * the call gave up because the job was cancelled. */
static int fail_av(job_run *r, const char *what, int err)
{
    if (job_cancelled(r->s))
        return fail(r, "cancelled");
    char msg[128];
    char text[256];
    av_strerror(err, msg, sizeof msg);
    snprintf(text, sizeof text, "%s: %s", what, msg);
    return fail(r, text);
}

static void job_item_free(job_item *it)
{
    av_frame_free(&it->frame);
    av_packet_free(&it->packet);
}

/* Reader side: waits for a free place unless the job has failed. Takes the
 * item over in every case. */
static int queue_push(job_run *r, job_item it)
{
    pthread_mutex_lock(&r->lock);
    while (r->q_count == JOB_QUEUE && !r->failed)
        pthread_cond_wait(&r->changed, &r->lock);
    if (r->failed) {
        pthread_mutex_unlock(&r->lock);
        job_item_free(&it);
        return -1;
    }
    r->queue[(r->q_head + r->q_count) % JOB_QUEUE] = it;
    r->q_count++;
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
    return 0;
}

/* Writer side: 1 with an item, 0 at the end of the input, -1 once the job
 * has failed. */
static int queue_pop(job_run *r, job_item *it)
{
    pthread_mutex_lock(&r->lock);
    while (r->q_count == 0 && !r->reader_done && !r->failed)
        pthread_cond_wait(&r->changed, &r->lock);
    int rc = r->failed ? -1 : r->q_count > 0 ? 1 : 0;
    if (rc == 1) {
        *it = r->queue[r->q_head];
        r->q_head = (r->q_head + 1) % JOB_QUEUE;
        r->q_count--;
        pthread_cond_broadcast(&r->changed);
    }
    pthread_mutex_unlock(&r->lock);
    return rc;
}

static void publish_progress(job_run *r, int64_t pts, AVRational tb, int video)
{
    if (video)
        __atomic_store_n(&r->s->frames, ++r->frames, __ATOMIC_RELAXED);
    if (pts == AV_NOPTS_VALUE || !video)
        return;
    int64_t ms = av_rescale_q(pts, tb, AVRational{1, 1000}) - r->start_ms;
    if (ms > r->max_ms) {
        r->max_ms = ms;
        __atomic_store_n(&r->s->processed_ms, ms, __ATOMIC_RELAXED);
    }
}

/* ---- Output file ----------------------------------------------------------- */

/* The output is written through the descriptor the job created, so the file
 * written is the file made exclusively, whatever happens to the name. */
#if LIBAVFORMAT_VERSION_MAJOR >= 61
static int out_write(void *opaque, const uint8_t *buf, int size)
#else
static int out_write(void *opaque, uint8_t *buf, int size)
#endif
{
    int fd = *(int *)opaque;
    int done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, (size_t)(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        done += (int)n;
    }
    return size;
}

static int64_t out_seek(void *opaque, int64_t offset, int whence)
{
    int fd = *(int *)opaque;
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    off_t at = lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : (int64_t)at;
}

/* The muxer for the output name's extension, or NULL. */
static const char *muxer_for(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(slash ? slash + 1 : path, '.');
    if (!dot)
        return NULL;
    if (!strcasecmp(dot, ".mp4") || !strcasecmp(dot, ".m4v"))
        return "mp4";
    if (!strcasecmp(dot, ".mov"))
        return "mov";
    if (!strcasecmp(dot, ".mkv"))
        return "matroska";
    return NULL;
}

/* ---- Supported formats across libavcodec versions -------------------------- */

/* An encoder's list of pixel formats, sample formats or sample rates, ended
 * by its terminator, or NULL when it takes any. From libavcodec 61.13 the
 * lists come through avcodec_get_supported_config; before, they are fields
 * of the codec. */
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
static const void *encoder_config(const AVCodec *codec, enum AVCodecConfig config)
{
    const void *list = NULL;
    int n = 0;
    if (avcodec_get_supported_config(NULL, codec, config, 0, &list, &n) < 0)
        return NULL;
    return list;
}
#define ENCODER_LIST(codec, config, field) encoder_config(codec, config)
#else
#define ENCODER_LIST(codec, config, field) ((const void *)(codec)->field)
#endif

static const enum AVPixelFormat *encoder_pix_fmts(const AVCodec *codec)
{
    return (const enum AVPixelFormat *)ENCODER_LIST(codec, AV_CODEC_CONFIG_PIX_FORMAT, pix_fmts);
}

static const enum AVSampleFormat *encoder_sample_fmts(const AVCodec *codec)
{
    return (const enum AVSampleFormat *)ENCODER_LIST(codec, AV_CODEC_CONFIG_SAMPLE_FORMAT,
                                                     sample_fmts);
}

static const int *encoder_sample_rates(const AVCodec *codec)
{
    return (const int *)ENCODER_LIST(codec, AV_CODEC_CONFIG_SAMPLE_RATE, supported_samplerates);
}

/* ---- Input: video stream and its turn -------------------------------------- */

static const int32_t *stream_display_matrix(const AVStream *st)
{
#if ENGINE_CODED_SIDE_DATA
    const AVPacketSideData *sd = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
        AV_PKT_DATA_DISPLAYMATRIX);
    return sd && sd->size >= 36 ? (const int32_t *)sd->data : NULL;
#else
    size_t size = 0;
#if LIBAVFORMAT_VERSION_MAJOR >= 59
    const uint8_t *d = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#else
    int isize = 0;
    const uint8_t *d = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &isize);
    size = (size_t)(isize > 0 ? isize : 0);
#endif
    return d && size >= 36 ? (const int32_t *)d : NULL;
#endif
}

/* The clockwise display rotation of the video stream, 0 to 359, as the probe
 * reads it; -1 when the matrix mirrors the picture. */
static int video_rotation(const AVStream *st)
{
    const int32_t *m = stream_display_matrix(st);
    if (!m)
        return 0;
    /* A mirroring matrix turns left into right: its rotation part alone
     * would give a picture flipped the wrong way. */
    double det = (double)m[0] * m[4] - (double)m[1] * m[3];
    if (det < 0)
        return -1;
    double a = av_display_rotation_get(m);
    if (!isfinite(a))
        return 0;
    int r = (int)lround(-a);
    return (r % 360 + 360) % 360;
}

/* ---- Setting up the output streams ----------------------------------------- */

/* Stream metadata goes along, except a rotate tag: the output's pixels are
 * stored upright. */
static void copy_stream_info(AVStream *ost, const AVStream *ist)
{
    const AVDictionaryEntry *e = NULL;
    while ((e = av_dict_get(ist->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (strcmp(e->key, "rotate") != 0)
            av_dict_set(&ost->metadata, e->key, e->value, 0);
    ost->disposition = ist->disposition;
}

/* A stream copied packet for packet. Its codec parameters come along without
 * a display matrix. */
static int add_copy_stream(job_run *r, const AVStream *ist)
{
    AVStream *ost = avformat_new_stream(r->out, NULL);
    if (!ost)
        return fail_av(r, "output", AVERROR(ENOMEM));
    int err = avcodec_parameters_copy(ost->codecpar, ist->codecpar);
    if (err < 0)
        return fail_av(r, "output", err);
#if ENGINE_CODED_SIDE_DATA
    av_packet_side_data_remove(ost->codecpar->coded_side_data,
                               &ost->codecpar->nb_coded_side_data,
                               AV_PKT_DATA_DISPLAYMATRIX);
#endif
    /* The input container's tag may mean nothing in the output's. */
    ost->codecpar->codec_tag = 0;
#if LIBAVFORMAT_VERSION_MAJOR == 59
    /* The Matroska reader moves Opus earlier by its codec delay, and the
     * writer of libavformat 59 does not store that delay back into the
     * block times (58 and 60 on do): without the fix every copy would pull
     * the audio a few milliseconds ahead of the video. */
    if (ist->codecpar->codec_id == AV_CODEC_ID_OPUS && ist->codecpar->initial_padding > 0 &&
        !strcmp(r->out->oformat->name, "matroska"))
        r->audio[ist->index].delay_fix = ist->codecpar->initial_padding;
#endif
    ost->time_base = ist->time_base;
    copy_stream_info(ost, ist);
    r->out_index[ist->index] = ost->index;
    return 0;
}

static int open_decoder(job_run *r, const AVStream *ist, AVCodecContext **out)
{
    const AVCodec *codec = avcodec_find_decoder(ist->codecpar->codec_id);
    if (!codec) {
        char text[128];
        snprintf(text, sizeof text, "no decoder for %s", avcodec_get_name(ist->codecpar->codec_id));
        return fail(r, text);
    }
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    *out = dec;
    if (!dec)
        return fail_av(r, "decoder", AVERROR(ENOMEM));
    int err = avcodec_parameters_to_context(dec, ist->codecpar);
    if (err < 0)
        return fail_av(r, "decoder", err);
    dec->pkt_timebase = ist->time_base;
    /* A picture that grows past the limit midway is refused by the decoder
     * (and dropped as a damaged one) instead of being allocated. */
    dec->max_pixels = MAX_PIXELS;
#ifdef SPINDREL_TSAN
    /* Under ThreadSanitizer the decoders run on the job's reader thread
     * alone: libavcodec's frame threads hand pictures over through atomics in
     * uninstrumented code, which the tool cannot see, so every frame they
     * make would look unordered against the job's own reads of it. The job's
     * reader and writer threads, the queue between them and the slot
     * queries stay fully checked. */
    dec->thread_count = 1;
#else
    dec->thread_count = 0;
#endif
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    err = avcodec_open2(dec, codec, NULL);
    if (err < 0)
        return fail_av(r, "decoder", err);
    return 0;
}

/* The video path that turns: decoder, NV12 staging, H.264 (or, without an
 * H.264 encoder, MPEG-4 Part 2) encoder and its output stream. */
static int add_video_recode(job_run *r, const AVStream *ist)
{
    if (open_decoder(r, ist, &r->vdec) < 0)
        return -1;
    /* 4:2:0 needs even sizes: an odd last column or row is dropped. */
    r->W = r->vdec->width & ~1;
    r->H = r->vdec->height & ~1;
    if (r->W < 2 || r->H < 2)
        return fail(r, "picture too small");
    r->OW = r->turn & 1 ? r->H : r->W;
    r->OH = r->turn & 1 ? r->W : r->H;

    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    int x264 = codec != NULL;
    if (!codec)
        codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return fail(r, "no video encoder");
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    r->venc = enc;
    if (!enc)
        return fail_av(r, "encoder", AVERROR(ENOMEM));

    enc->width = r->OW;
    enc->height = r->OH;
    enc->pix_fmt = AV_PIX_FMT_NV12;
    const enum AVPixelFormat *fmts = encoder_pix_fmts(codec);
    if (fmts) {
        int i = 0;
        while (fmts[i] != AV_PIX_FMT_NONE && fmts[i] != AV_PIX_FMT_NV12)
            i++;
        enc->pix_fmt = fmts[i] == AV_PIX_FMT_NV12 ? AV_PIX_FMT_NV12 : fmts[0];
    }
    /* The input's own time base keeps every frame's timestamp exact. */
    enc->time_base = ist->time_base;
    AVRational fr = av_guess_frame_rate(r->in, (AVStream *)ist, NULL);
    if (fr.num > 0 && fr.den > 0) {
        enc->framerate = fr;
        r->vframe_dur = av_inv_q(fr);
    }
    if (!x264 && enc->time_base.den > 65535) {
        /* MPEG-4 Part 2 cannot count finer than 1/65535 s. */
        av_reduce(&enc->time_base.num, &enc->time_base.den, enc->time_base.num,
                  enc->time_base.den, 65535);
        if (enc->time_base.num == 0)
            enc->time_base = AVRational{1, 65535};
    }
    AVRational sar = r->vdec->sample_aspect_ratio;
    if (r->turn & 1 && sar.num > 0 && sar.den > 0)
        sar = AVRational{sar.den, sar.num};
    enc->sample_aspect_ratio = sar;
    enc->color_range = r->vdec->color_range;
    enc->color_primaries = r->vdec->color_primaries;
    enc->color_trc = r->vdec->color_trc;
    enc->colorspace = r->vdec->colorspace;
    enc->thread_count = 0;
    if (r->out->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary *opts = NULL;
    if (x264) {
        av_dict_set(&opts, "preset", "veryfast", 0);
        av_dict_set(&opts, "crf", "20", 0);
        /* x264 reports its settings and statistics at info level on every
         * job; the host's stderr is not ours to fill. Warnings still go. */
        av_dict_set(&opts, "x264-params", "log=1", 0);
    } else {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 3;
    }
    int err = avcodec_open2(enc, codec, &opts);
    av_dict_free(&opts);
    if (err < 0)
        return fail_av(r, "encoder", err);

    AVStream *ost = avformat_new_stream(r->out, NULL);
    if (!ost)
        return fail_av(r, "output", AVERROR(ENOMEM));
    err = avcodec_parameters_from_context(ost->codecpar, enc);
    if (err < 0)
        return fail_av(r, "output", err);
    ost->time_base = enc->time_base;
    ost->sample_aspect_ratio = sar;
    ost->avg_frame_rate = ist->avg_frame_rate;
    copy_stream_info(ost, ist);
    r->out_index[ist->index] = ost->index;

    size_t picture = (size_t)r->W * (size_t)r->H * 3 / 2;
    r->packed = (uint8_t *)av_malloc(picture);
    r->pool = av_buffer_pool_init(picture, NULL);
    if (!r->packed || !r->pool)
        return fail_av(r, "video", AVERROR(ENOMEM));
    return 0;
}

/* An audio stream re-encoded to AAC because the container does not take its
 * codec. */
static int add_audio_recode(job_run *r, const AVStream *ist)
{
    audio_recode *a = &r->audio[ist->index];
    a->next_pts = AV_NOPTS_VALUE;
    if (stream_channels(ist->codecpar) > MAX_AAC_CHANNELS)
        return fail(r, "too many audio channels");
    if (open_decoder(r, ist, &a->dec) < 0)
        return -1;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return fail(r, "no audio encoder");
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    a->enc = enc;
    if (!enc)
        return fail_av(r, "audio encoder", AVERROR(ENOMEM));
    const enum AVSampleFormat *sfmts = encoder_sample_fmts(codec);
    enc->sample_fmt = sfmts ? sfmts[0] : AV_SAMPLE_FMT_FLTP;
    int rate = a->dec->sample_rate > 0 ? a->dec->sample_rate : 48000;
    const int *rates = encoder_sample_rates(codec);
    if (rates) {
        int i = 0;
        while (rates[i] != 0 && rates[i] != rate)
            i++;
        if (rates[i] == 0)
            rate = 48000;
    }
    enc->sample_rate = rate;
    enc->time_base = AVRational{1, rate};
#if ENGINE_CH_LAYOUT
    int channels = a->dec->ch_layout.nb_channels > 0 ? a->dec->ch_layout.nb_channels : 2;
    av_channel_layout_default(&enc->ch_layout, channels);
#else
    int channels = a->dec->channels > 0 ? a->dec->channels : 2;
    enc->channels = channels;
    enc->channel_layout = (uint64_t)av_get_default_channel_layout(channels);
#endif
    enc->bit_rate = 64000 * (int64_t)channels;
    if (r->out->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(enc, codec, NULL);
    if (err < 0)
        return fail_av(r, "audio encoder", err);

    a->fifo = av_audio_fifo_alloc(enc->sample_fmt, channels, enc->frame_size > 0 ? enc->frame_size : 1024);
    a->conv = av_frame_alloc();
    if (!a->fifo || !a->conv)
        return fail_av(r, "audio", AVERROR(ENOMEM));

    AVStream *ost = avformat_new_stream(r->out, NULL);
    if (!ost)
        return fail_av(r, "output", AVERROR(ENOMEM));
    err = avcodec_parameters_from_context(ost->codecpar, enc);
    if (err < 0)
        return fail_av(r, "output", err);
    ost->time_base = enc->time_base;
    copy_stream_info(ost, ist);
    r->out_index[ist->index] = ost->index;
    return 0;
}

/* ---- Writing packets -------------------------------------------------------- */

static int write_packet(job_run *r, AVPacket *pkt)
{
    int err = av_interleaved_write_frame(r->out, pkt);
    if (err < 0)
        return fail_av(r, "write", err);
    return 0;
}

/* Keeps the first decode time, the earliest presentation time and the
 * latest presentation end of the video written. */
static void note_video_times(job_run *r, const AVPacket *p)
{
    if (r->vfirst_dts == AV_NOPTS_VALUE)
        r->vfirst_dts = p->dts;
    if (p->pts == AV_NOPTS_VALUE)
        return;
    if (r->vmin_pts == AV_NOPTS_VALUE || p->pts < r->vmin_pts)
        r->vmin_pts = p->pts;
    if (r->vend == AV_NOPTS_VALUE || p->pts + p->duration > r->vend)
        r->vend = p->pts + p->duration;
}

/* Drains one encoder into output stream out_index. */
static int drain_encoder(job_run *r, AVCodecContext *enc, int out_index, int video)
{
    AVStream *ost = r->out->streams[out_index];
    for (;;) {
        int err = avcodec_receive_packet(enc, r->opkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return 0;
        if (err < 0)
            return fail_av(r, "encode", err);
        if (video && r->opkt->duration == 0 && r->vframe_dur.num > 0)
            r->opkt->duration = av_rescale_q(1, r->vframe_dur, enc->time_base);
        r->opkt->stream_index = out_index;
        av_packet_rescale_ts(r->opkt, enc->time_base, ost->time_base);
        int64_t pts = r->opkt->pts;
        if (video) {
            note_video_times(r, r->opkt);
            /* The last video packet is kept back: only at the end is it
             * known how long it has to last (finish_video). */
            if (r->vlast->size > 0 && write_packet(r, r->vlast) < 0)
                return -1;
            av_packet_unref(r->vlast);
            av_packet_move_ref(r->vlast, r->opkt);
        } else if (write_packet(r, r->opkt) < 0) {
            return -1;
        }
        publish_progress(r, pts, ost->time_base, video);
    }
}

/* Writes the held-back last video packet. With B-frames the decode times
 * run behind the presentation times by the reorder delay, and where frames
 * are spaced unevenly the gaps at the end are missing from the decode times
 * altogether. An MP4 track is as long as its decode times plus the last
 * packet's duration, so without this the track ends before its last frames
 * are shown (newer readers cut the clip there). The last packet in decode
 * order is moved to its own presentation time and made to last until the
 * track covers the whole presentation; its presentation end stays within
 * the clip's, so a Matroska file, which goes by presentation times, keeps
 * its length. */
static int finish_video(job_run *r)
{
    AVPacket *p = r->vlast;
    if (p->size <= 0)
        return 0;
    if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && r->vfirst_dts != AV_NOPTS_VALUE &&
        r->vend != AV_NOPTS_VALUE) {
        if (p->pts > p->dts)
            p->dts = p->pts;
        int64_t need = r->vend - (r->vmin_pts - r->vfirst_dts) - p->dts;
        if (p->duration < need)
            p->duration = need;
    }
    int err = write_packet(r, p);
    av_packet_unref(p);
    return err;
}

/* ---- Video: decoded picture to turned, encoded picture ---------------------- */

/* Brings the decoded frame into r->packed (or dst when there is nothing to
 * turn) as packed NV12 of W x H. */
static int frame_to_nv12(job_run *r, const AVFrame *f, uint8_t *dst)
{
    const int W = r->W, H = r->H;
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
    r->to_nv12 = sws_getCachedContext(r->to_nv12, sw, sh, (enum AVPixelFormat)f->format, W, H,
                                      AV_PIX_FMT_NV12, SWS_BICUBIC, NULL, NULL, NULL);
    if (!r->to_nv12)
        return fail(r, "no conversion to NV12");
    uint8_t *planes[4] = {dst, dst + (size_t)W * H, NULL, NULL};
    int strides[4] = {W, W, 0, 0};
    sws_scale(r->to_nv12, f->data, f->linesize, 0, sh, planes, strides);
    return 0;
}

/* Reader side: turns the decoded frame into a new NV12 frame of the
 * output's stored size, with its timestamp in the encoder's time base, and
 * queues it for the writer. */
static int turn_video_frame(job_run *r, const AVFrame *f)
{
    AVBufferRef *buf = av_buffer_pool_get(r->pool);
    if (!buf)
        return fail_av(r, "video", AVERROR(ENOMEM));
    uint8_t *dst = buf->data;
    int skip = frame_to_nv12(r, f, r->turn ? r->packed : dst);
    if (skip != 0) {
        av_buffer_unref(&buf);
        return skip < 0 ? -1 : 0;
    }
    if (r->turn)
        engine_kernels()[r->turn - 1](r->packed, dst, r->W, r->H);

    /* Timestamps pass through unchanged; only a missing or repeated one is
     * moved to just after its predecessor, as the muxer needs them rising. */
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = f->pts;
    if (pts == AV_NOPTS_VALUE)
        pts = r->last_vpts == AV_NOPTS_VALUE ? 0 : r->last_vpts + 1;
    else
        pts = av_rescale_q(pts, r->vdec->pkt_timebase, r->venc->time_base);
    if (r->last_vpts != AV_NOPTS_VALUE && pts <= r->last_vpts)
        pts = r->last_vpts + 1;
    r->last_vpts = pts;

    job_item it = {av_frame_alloc(), NULL};
    AVFrame *ef = it.frame;
    if (!ef) {
        av_buffer_unref(&buf);
        return fail_av(r, "video", AVERROR(ENOMEM));
    }
    ef->buf[0] = buf;
    ef->data[0] = dst;
    ef->linesize[0] = r->OW;
    ef->data[1] = dst + (size_t)r->OW * r->OH;
    ef->linesize[1] = r->OW;
    ef->format = AV_PIX_FMT_NV12;
    ef->width = r->OW;
    ef->height = r->OH;
    ef->pts = pts;
    ef->sample_aspect_ratio = r->venc->sample_aspect_ratio;
    ef->color_range = f->color_range;
    ef->color_primaries = f->color_primaries;
    ef->color_trc = f->color_trc;
    ef->colorspace = f->colorspace;
    return queue_push(r, it);
}

/* Writer side: encodes one turned frame and writes what the encoder gives. */
static int encode_video_frame(job_run *r, AVFrame *ef)
{
    AVFrame *send = ef;
    AVFrame *conv = NULL;
    if (r->venc->pix_fmt != AV_PIX_FMT_NV12) {
        /* Only the MPEG-4 fallback wants another layout (planar 4:2:0). */
        r->to_enc = sws_getCachedContext(r->to_enc, r->OW, r->OH, AV_PIX_FMT_NV12, r->OW,
                                         r->OH, r->venc->pix_fmt, SWS_BICUBIC, NULL, NULL,
                                         NULL);
        conv = av_frame_alloc();
        if (!r->to_enc || !conv) {
            av_frame_free(&conv);
            return fail(r, "no conversion for the encoder");
        }
        conv->format = r->venc->pix_fmt;
        conv->width = r->OW;
        conv->height = r->OH;
        int err = av_frame_get_buffer(conv, 0);
        if (err < 0) {
            av_frame_free(&conv);
            return fail_av(r, "video", err);
        }
        sws_scale(r->to_enc, ef->data, ef->linesize, 0, r->OH, conv->data, conv->linesize);
        av_frame_copy_props(conv, ef);
        send = conv;
    }
    int err = avcodec_send_frame(r->venc, send);
    av_frame_free(&conv);
    if (err < 0)
        return fail_av(r, "encode", err);
    return drain_encoder(r, r->venc, r->out_index[r->vindex], 1);
}

/* Reader side: feeds one packet (NULL: flush) to the video decoder and
 * queues what comes out, turned. A packet or picture the decoder refuses is skipped, as a player
 * would; only a stream that yields no picture at all fails the job. */
static int decode_video(job_run *r, const AVPacket *pkt)
{
    int err = avcodec_send_packet(r->vdec, pkt);
    if (err == AVERROR(ENOMEM))
        return fail_av(r, "decode", err);
    for (;;) {
        if (job_cancelled(r->s))
            return fail(r, "cancelled");
        if (job_failed(r))
            return -1;
        err = avcodec_receive_frame(r->vdec, r->frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return 0;
        if (err == AVERROR(ENOMEM))
            return fail_av(r, "decode", err);
        if (err < 0)
            continue; /* a damaged picture is dropped, the next one may do */
        err = turn_video_frame(r, r->frame);
        av_frame_unref(r->frame);
        if (err < 0)
            return -1;
    }
}

/* ---- Audio: decoded samples to AAC ------------------------------------------- */

/* Sends the FIFO's samples to the encoder in frames of its size; with flush,
 * the last short frame too. */
static int audio_encode_fifo(job_run *r, int index, int flush)
{
    audio_recode *a = &r->audio[index];
    int size = a->enc->frame_size > 0 ? a->enc->frame_size : 1024;
    while (av_audio_fifo_size(a->fifo) >= size || (flush && av_audio_fifo_size(a->fifo) > 0)) {
        int n = av_audio_fifo_size(a->fifo) < size ? av_audio_fifo_size(a->fifo) : size;
        AVFrame *f = a->conv;
        av_frame_unref(f);
        f->nb_samples = n;
        f->format = a->enc->sample_fmt;
        f->sample_rate = a->enc->sample_rate;
#if ENGINE_CH_LAYOUT
        av_channel_layout_copy(&f->ch_layout, &a->enc->ch_layout);
#else
        f->channel_layout = a->enc->channel_layout;
        f->channels = a->enc->channels;
#endif
        int err = av_frame_get_buffer(f, 0);
        if (err < 0)
            return fail_av(r, "audio", err);
        av_audio_fifo_read(a->fifo, (void **)f->data, n);
        f->pts = a->next_pts;
        a->next_pts += n;
        err = avcodec_send_frame(a->enc, f);
        av_frame_unref(f);
        if (err < 0)
            return fail_av(r, "audio encode", err);
        if (drain_encoder(r, a->enc, r->out_index[index], 0) < 0)
            return -1;
    }
    return 0;
}

static int codec_channels(const AVCodecContext *c)
{
#if ENGINE_CH_LAYOUT
    return c->ch_layout.nb_channels;
#else
    return c->channels;
#endif
}

/* The resampler is set up from the first decoded frame, which knows the
 * input's layout better than the stream header. */
static int audio_resampler_open(job_run *r, audio_recode *a, const AVFrame *f)
{
#if ENGINE_CH_LAYOUT
    AVChannelLayout in_layout;
    memset(&in_layout, 0, sizeof in_layout);
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, f->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&in_layout, &f->ch_layout) < 0)
        return fail_av(r, "audio", AVERROR(ENOMEM));
    int err = swr_alloc_set_opts2(&a->swr, &a->enc->ch_layout, a->enc->sample_fmt,
                                  a->enc->sample_rate, &in_layout,
                                  (enum AVSampleFormat)f->format, f->sample_rate, 0, NULL);
    av_channel_layout_uninit(&in_layout);
    if (err < 0)
        return fail_av(r, "audio", err);
#else
    int64_t in_layout = f->channel_layout ? (int64_t)f->channel_layout
                                          : av_get_default_channel_layout(f->channels);
    a->swr = swr_alloc_set_opts(NULL, (int64_t)a->enc->channel_layout, a->enc->sample_fmt,
                                a->enc->sample_rate, in_layout,
                                (enum AVSampleFormat)f->format, f->sample_rate, 0, NULL);
    if (!a->swr)
        return fail_av(r, "audio", AVERROR(ENOMEM));
#endif
    int e = swr_init(a->swr);
    if (e < 0)
        return fail_av(r, "audio", e);
    return 0;
}

/* Resamples frame (NULL: what the resampler still holds) into the FIFO. */
static int audio_resample(job_run *r, int index, const AVFrame *f)
{
    audio_recode *a = &r->audio[index];
    if (!a->swr) {
        if (!f)
            return 0;
        if (audio_resampler_open(r, a, f) < 0)
            return -1;
    }
    int cap = swr_get_out_samples(a->swr, f ? f->nb_samples : 0);
    if (cap <= 0)
        return 0;
    uint8_t **data = NULL;
    int err = av_samples_alloc_array_and_samples(&data, NULL, codec_channels(a->enc), cap,
                                                 a->enc->sample_fmt, 0);
    if (err < 0)
        return fail_av(r, "audio", err);
    int n = swr_convert(a->swr, data, cap, f ? (const uint8_t **)f->extended_data : NULL,
                        f ? f->nb_samples : 0);
    if (n < 0)
        err = n;
    else if (n > 0 && av_audio_fifo_write(a->fifo, (void **)data, n) < n)
        err = AVERROR(ENOMEM);
    av_freep(&data[0]);
    av_freep(&data);
    if (err < 0)
        return fail_av(r, "audio", err);
    return 0;
}

/* Feeds one packet (NULL: flush) to an audio stream's decoder and moves
 * what comes out through resampler and FIFO to the encoder. */
static int decode_audio(job_run *r, int index, const AVPacket *pkt)
{
    audio_recode *a = &r->audio[index];
    int err = avcodec_send_packet(a->dec, pkt);
    if (err == AVERROR(ENOMEM))
        return fail_av(r, "decode", err);
    for (;;) {
        err = avcodec_receive_frame(a->dec, r->aframe);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err == AVERROR(ENOMEM))
            return fail_av(r, "decode", err);
        if (err < 0)
            continue;
        if (a->next_pts == AV_NOPTS_VALUE) {
            int64_t pts = r->aframe->best_effort_timestamp;
            a->next_pts = pts == AV_NOPTS_VALUE
                              ? 0
                              : av_rescale_q(pts, a->dec->pkt_timebase, a->enc->time_base);
        }
        err = audio_resample(r, index, r->aframe);
        av_frame_unref(r->aframe);
        if (err < 0 || audio_encode_fifo(r, index, 0) < 0)
            return -1;
    }
    if (pkt)
        return 0;
    /* End of stream: what the resampler holds, the FIFO's short tail, then
     * the encoder's own delay. */
    if (audio_resample(r, index, NULL) < 0 || audio_encode_fifo(r, index, 1) < 0)
        return -1;
    err = avcodec_send_frame(a->enc, NULL);
    if (err < 0)
        return fail_av(r, "audio encode", err);
    return drain_encoder(r, a->enc, r->out_index[index], 0);
}

/* ---- The job -------------------------------------------------------------------- */

static void job_close(job_run *r)
{
    if (r->in && r->audio) {
        for (unsigned i = 0; i < r->nb_in; i++) {
            audio_recode *a = &r->audio[i];
            avcodec_free_context(&a->dec);
            avcodec_free_context(&a->enc);
            swr_free(&a->swr);
            if (a->fifo)
                av_audio_fifo_free(a->fifo);
            av_frame_free(&a->conv);
        }
    }
    av_freep(&r->audio);
    av_freep(&r->out_index);
    avcodec_free_context(&r->vdec);
    avcodec_free_context(&r->venc);
    sws_freeContext(r->to_nv12);
    sws_freeContext(r->to_enc);
    while (r->q_count > 0) {
        job_item_free(&r->queue[r->q_head]);
        r->q_head = (r->q_head + 1) % JOB_QUEUE;
        r->q_count--;
    }
    av_frame_free(&r->frame);
    av_frame_free(&r->aframe);
    av_packet_free(&r->pkt);
    av_packet_free(&r->opkt);
    av_packet_free(&r->vlast);
    av_buffer_pool_uninit(&r->pool);
    av_freep(&r->packed);
    if (r->out) {
        r->out->pb = NULL;
        avformat_free_context(r->out);
    }
    if (r->out_io) {
        av_freep(&r->out_io->buffer);
        avio_context_free(&r->out_io);
    }
    /* The temporary's descriptor: the file stays for free to judge. */
    if (r->outf && r->outf->fd >= 0) {
        close(r->outf->fd);
        r->outf->fd = -1;
    }
    avformat_close_input(&r->in);
    input_file_close(&r->input);
}

static int nested_refused(job_run *r) { return __atomic_load_n(&r->nested, __ATOMIC_ACQUIRE) != 0; }

static int fail_nested(job_run *r) { return fail(r, "input opens another file"); }

static int input_interrupt_cb(void *opaque) { return input_interrupt(opaque); }

/* A picture beyond the limits, as declared by the container or the codec. */
static int picture_too_large(int w, int h)
{
    return w > MAX_SIDE || h > MAX_SIDE || (int64_t)w * h > (int64_t)MAX_PIXELS;
}

/* The declared sizes of the streams the job keeps, before anything is
 * decoded for them. */
static int check_declared_sizes(job_run *r)
{
    for (unsigned i = 0; i < r->in->nb_streams; i++) {
        const AVCodecParameters *p = r->in->streams[i]->codecpar;
        if ((int)i == r->vindex && picture_too_large(p->width, p->height))
            return fail(r, "picture too large");
        if (p->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        if (p->sample_rate != 0 && (p->sample_rate < MIN_RATE || p->sample_rate > MAX_RATE))
            return fail(r, "audio sample rate out of range");
        if (stream_channels(p) > MAX_CHANNELS)
            return fail(r, "too many audio channels");
    }
    return 0;
}

/* The first video stream that is not cover art, or -1. */
static int find_video(const AVFormatContext *in)
{
    for (unsigned i = 0; i < in->nb_streams; i++) {
        const AVStream *st = in->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return (int)i;
    }
    return -1;
}

/* Opens the input through the job's own descriptor. The demuxer reads that
 * and nothing else, behind three fences: a format that names further inputs
 * (playlists, concat lists, file sequences) is refused by name once probed;
 * every further open a demuxer asks for is refused by the context's io_open;
 * and the protocol whitelist, which nested contexts inherit, names no
 * protocol at all, for a nested context that does not inherit io_open (the
 * concat demuxer's does not in libavformat 59). The job's own context needs
 * none: it reads the job's AVIO. */
static int open_input_alone(job_run *r, const char *in_path)
{
    int err = input_file_open(&r->input, in_path, input_interrupt_cb, r);
    if (err < 0)
        return fail_av(r, "open", err);
    r->in = avformat_alloc_context();
    if (!r->in)
        return fail_av(r, "open", AVERROR(ENOMEM));
    r->in->interrupt_callback.callback = input_interrupt;
    r->in->interrupt_callback.opaque = r;
    r->in->pb = r->input.io;
    r->in->io_open = refuse_nested_open;
#if LIBAVFORMAT_VERSION_MAJOR >= 59
    const AVInputFormat *fmt = NULL;
#else
    AVInputFormat *fmt = NULL;
#endif
    r->in->flags |= AVFMT_FLAG_CUSTOM_IO;
    err = av_probe_input_buffer2(r->input.io, &fmt, in_path, r->in, 0, 0);
    if (err < 0 || demuxer_opens_other_inputs(fmt->name)) {
        /* Not opened yet: the context is freed here, the AVIO stays the
         * job's. */
        r->in->pb = NULL;
        avformat_free_context(r->in);
        r->in = NULL;
        if (err < 0 && !nested_refused(r))
            return fail_av(r, "open", err);
        return fail_nested(r);
    }
    AVDictionary *opts = NULL;
    av_dict_set(&opts, "protocol_whitelist", "none", 0);
    err = avformat_open_input(&r->in, in_path, fmt, &opts);
    av_dict_free(&opts);
    /* On failure libavformat has freed the context, not the job's AVIO. */
    if (nested_refused(r))
        return fail_nested(r);
    if (err < 0)
        return fail_av(r, "open", err);
    return 0;
}

/* Reads the streams' information with decoders that refuse pictures beyond
 * the limit, so that a lying header costs nothing even here. */
static int find_stream_info_bounded(job_run *r)
{
    unsigned n = r->in->nb_streams;
    AVDictionary **opts = n ? (AVDictionary **)av_calloc(n, sizeof *opts) : NULL;
    if (n && !opts)
        return fail_av(r, "stream info", AVERROR(ENOMEM));
    for (unsigned i = 0; i < n; i++)
        av_dict_set_int(&opts[i], "max_pixels", MAX_PIXELS, 0);
    int err = avformat_find_stream_info(r->in, opts);
    for (unsigned i = 0; i < n; i++)
        av_dict_free(&opts[i]);
    av_free(opts);
    if (nested_refused(r))
        return fail_nested(r);
    if (err < 0)
        return fail_av(r, "stream info", err);
    return 0;
}

/* Opens the input and works out what the job will write, all before the
 * output file exists. */
static int job_open(job_run *r, const char *in_path, const char *out_path, const char *muxer)
{
    session *s = r->s;
    if (open_input_alone(r, in_path) < 0)
        return -1;
    /* What the container declares, then what the codecs' headers do. */
    r->vindex = find_video(r->in);
    if (check_declared_sizes(r) < 0 || find_stream_info_bounded(r) < 0)
        return -1;
    r->vindex = find_video(r->in);
    if (check_declared_sizes(r) < 0)
        return -1;
    int err;
    int64_t total = r->in->duration == AV_NOPTS_VALUE ? 0 : r->in->duration / 1000;
    __atomic_store_n(&s->total_ms, total, __ATOMIC_RELAXED);
    r->start_ms = r->in->start_time == AV_NOPTS_VALUE ? 0 : r->in->start_time / 1000;

    /* Cover art is a picture, not the video. */
    if (r->vindex < 0)
        return fail(r, "no video stream");
    const AVStream *vst = r->in->streams[r->vindex];
    int rotation = video_rotation(vst);
    if (rotation < 0)
        return fail(r, "mirrored display matrix");
    if (rotation % 90 != 0)
        return fail(r, "display rotation is not a quarter turn");
    r->turn = (rotation + s->degrees) % 360 / 90;

    /* The output's folder is held from here on: every later step on the
     * output goes through it. */
    err = output_file_open_folder(r->outf, out_path);
    if (err == -ENAMETOOLONG)
        return fail(r, "output path too long");
    if (err < 0)
        return fail_av(r, "create", AVERROR(-err));
    if (output_file_is(r->outf, r->input.fd))
        return fail(r, "output is the input");

    err = avformat_alloc_output_context2(&r->out, NULL, muxer, out_path);
    if (err < 0)
        return fail_av(r, "output", err);
    r->out->interrupt_callback.callback = input_interrupt;
    r->out->interrupt_callback.opaque = r;
    output_file_attach(r->out, r->outf);
    av_dict_copy(&r->out->metadata, r->in->metadata, 0);

    r->nb_in = r->in->nb_streams;
    r->out_index = (int *)av_malloc_array(r->nb_in, sizeof *r->out_index);
    r->audio = (audio_recode *)av_calloc(r->nb_in, sizeof *r->audio);
    r->frame = av_frame_alloc();
    r->aframe = av_frame_alloc();
    r->pkt = av_packet_alloc();
    r->opkt = av_packet_alloc();
    r->vlast = av_packet_alloc();
    r->vfirst_dts = r->vmin_pts = r->vend = AV_NOPTS_VALUE;
    if (!r->out_index || !r->audio || !r->frame || !r->aframe || !r->pkt || !r->opkt ||
        !r->vlast)
        return fail_av(r, "open", AVERROR(ENOMEM));

    for (unsigned i = 0; i < r->nb_in; i++) {
        const AVStream *st = r->in->streams[i];
        enum AVCodecID id = st->codecpar->codec_id;
        int takes = avformat_query_codec(r->out->oformat, id, FF_COMPLIANCE_NORMAL) == 1;
        r->out_index[i] = -1;
        if ((int)i == r->vindex) {
            r->copy_video = r->turn == 0 && takes;
            if (r->copy_video) {
                if (add_copy_stream(r, st) < 0)
                    return -1;
                __atomic_store_n(&s->width, st->codecpar->width, __ATOMIC_RELAXED);
                __atomic_store_n(&s->height, st->codecpar->height, __ATOMIC_RELAXED);
            } else {
                if (add_video_recode(r, st) < 0)
                    return -1;
                __atomic_store_n(&s->width, r->OW, __ATOMIC_RELAXED);
                __atomic_store_n(&s->height, r->OH, __ATOMIC_RELAXED);
            }
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            if ((takes ? add_copy_stream(r, st) : add_audio_recode(r, st)) < 0)
                return -1;
        }
        /* Further video, subtitle, data and attachment streams stay out. */
    }
    return 0;
}

/* Creates the output exclusively and writes the header; from here on the
 * file is the job's, and out_path says so. */
static int job_create_output(job_run *r)
{
    job_output_file *f = r->outf;
    int taken = output_file_name_taken(f);
    if (taken > 0)
        return fail(r, "output exists");
    if (taken < 0)
        return fail_av(r, "create", AVERROR(-taken));
    int err = output_file_create(f);
    if (err < 0)
        return fail_av(r, "create", AVERROR(-err));
    memcpy(r->s->out_path, f->path, strlen(f->path) + 1);

    const int io_size = 65536;
    uint8_t *io_buf = (uint8_t *)av_malloc(io_size);
    if (!io_buf)
        return fail_av(r, "write", AVERROR(ENOMEM));
    r->out_io = avio_alloc_context(io_buf, io_size, 1, &r->outf->fd, NULL, out_write, out_seek);
    if (!r->out_io) {
        av_free(io_buf);
        return fail_av(r, "write", AVERROR(ENOMEM));
    }
    r->out->pb = r->out_io;

    AVDictionary *opts = NULL;
    /* MP4 and MOV get their index in front, so players can start at once;
     * the muxer reads the file back through the job's own descriptor
     * (output_file_attach). */
    if (strcmp(r->out->oformat->name, "matroska") != 0)
        av_dict_set(&opts, "movflags", "+faststart", 0);
    err = avformat_write_header(r->out, &opts);
    av_dict_free(&opts);
    if (err < 0)
        return fail_av(r, "write", err);
    return 0;
}

static int job_copy_packet(job_run *r, AVPacket *pkt)
{
    int in_index = pkt->stream_index;
    AVStream *ist = r->in->streams[in_index];
    AVStream *ost = r->out->streams[r->out_index[in_index]];
    int video = in_index == r->vindex;
    pkt->stream_index = ost->index;
    pkt->pos = -1;
    av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
    int delay = r->audio[in_index].delay_fix;
    if (delay > 0) {
        int64_t d = av_rescale_q(delay, AVRational{1, 48000}, ost->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += d;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts += d;
    }
    int64_t pts = pkt->pts;
    if (video) {
        /* A copied stream with B-frames ends as an encoded one does. */
        note_video_times(r, pkt);
        if (r->vlast->size > 0 && write_packet(r, r->vlast) < 0)
            return -1;
        av_packet_unref(r->vlast);
        av_packet_move_ref(r->vlast, pkt);
    } else if (write_packet(r, pkt) < 0) {
        return -1;
    }
    publish_progress(r, pts, ost->time_base, video);
    return 0;
}

/* The reader thread: demuxes, decodes and turns the video, and queues the
 * turned pictures and every other kept packet in input order. */
static void *job_read(void *arg)
{
    job_run *r = (job_run *)arg;
    enter_c_locale();
    nested_watch(&r->nested);
    int rc = 0;
    for (;;) {
        if (job_cancelled(r->s)) {
            rc = fail(r, "cancelled");
            break;
        }
        if (job_failed(r)) {
            rc = -1;
            break;
        }
        int err = av_read_frame(r->in, r->pkt);
        if (nested_refused(r)) {
            rc = fail_nested(r);
            break;
        }
        if (err == AVERROR_EOF)
            break;
        if (err < 0) {
            rc = fail_av(r, "read", err);
            break;
        }
        int i = r->pkt->stream_index;
        if (i >= 0 && (unsigned)i < r->nb_in && r->out_index[i] >= 0) {
            if (i == r->vindex && !r->copy_video) {
                rc = decode_video(r, r->pkt);
            } else {
                job_item it = {NULL, av_packet_alloc()};
                if (!it.packet)
                    rc = fail_av(r, "read", AVERROR(ENOMEM));
                else {
                    av_packet_move_ref(it.packet, r->pkt);
                    rc = queue_push(r, it);
                }
            }
        }
        av_packet_unref(r->pkt);
        if (rc < 0)
            break;
    }
    /* The decoder's delayed pictures. */
    if (rc == 0 && !r->copy_video)
        decode_video(r, NULL);
    pthread_mutex_lock(&r->lock);
    r->reader_done = 1;
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
    return NULL;
}

/* The writer's half of one item. */
static int job_write_item(job_run *r, job_item *it)
{
    if (it->frame)
        return encode_video_frame(r, it->frame);
    int i = it->packet->stream_index;
    if (r->audio[i].dec)
        return decode_audio(r, i, it->packet);
    return job_copy_packet(r, it->packet);
}

/* The writer: takes the reader's items in order, then flushes the encoders
 * and finishes the file. */
static int job_run_packets(job_run *r)
{
    pthread_t reader;
    if (pthread_create(&reader, NULL, job_read, r) != 0)
        return fail(r, "no thread for the reader");
    int rc;
    job_item it;
    while ((rc = queue_pop(r, &it)) > 0) {
        if (job_cancelled(r->s))
            rc = fail(r, "cancelled");
        else
            rc = job_write_item(r, &it);
        job_item_free(&it);
        if (rc < 0)
            break;
    }
    pthread_join(reader, NULL);
    if (rc < 0 || job_failed(r))
        return -1;

    /* Flush: the encoders' delayed frames, then the trailer. */
    if (!r->copy_video) {
        int err = avcodec_send_frame(r->venc, NULL);
        if (err < 0)
            return fail_av(r, "encode", err);
        if (drain_encoder(r, r->venc, r->out_index[r->vindex], 1) < 0 || finish_video(r) < 0)
            return -1;
        if (r->frames == 0)
            return fail(r, "no video frame decoded");
    } else {
        if (finish_video(r) < 0)
            return -1;
        /* A copy that found no video packet would make a file that shows
         * nothing. */
        if (r->frames == 0)
            return fail(r, "no video frame copied");
    }
    for (unsigned i = 0; i < r->nb_in; i++)
        if (r->audio[i].dec && decode_audio(r, (int)i, NULL) < 0)
            return -1;
    int err = av_write_trailer(r->out);
    if (err < 0)
        return fail_av(r, "write", err);
    avio_flush(r->out_io);
    if (r->out_io->error < 0)
        return fail_av(r, "write", r->out_io->error);
    if (job_cancelled(r->s))
        return fail(r, "cancelled");
    struct stat st;
    if (fstat(r->outf->fd, &st) == 0)
        __atomic_store_n(&r->s->out_size_bytes, (int64_t)st.st_size, __ATOMIC_RELAXED);
    /* Only now does the file show under the requested name, and only where
     * nothing has taken the name in the meantime. */
    err = output_file_link(r->outf);
    if (err == -EEXIST) {
        output_file_discard(r->outf);
        return fail(r, "output exists");
    }
    if (err < 0)
        return fail_av(r, "link", AVERROR(-err));
    int fd = r->outf->fd;
    r->outf->fd = -1;
    if (close(fd) != 0)
        return fail_av(r, "write", AVERROR(errno));
    return 0;
}

static void *job_worker(void *arg)
{
    engine_job *job = (engine_job *)arg;
    session *s = job->slot;
    enter_c_locale();

    job_run r;
    memset(&r, 0, sizeof r);
    pthread_mutex_init(&r.lock, NULL);
    pthread_cond_init(&r.changed, NULL);
    r.s = s;
    r.job = job;
    input_file_init(&r.input);
    r.outf = &job->out;
    nested_watch(&r.nested);
    r.last_vpts = AV_NOPTS_VALUE;
    r.max_ms = INT64_MIN;

    int rc = -1;
    const char *muxer = muxer_for(job->out_request);
    if (!muxer)
        fail(&r, "unsupported output format");
    else if (job_open(&r, s->reserved_engine, job->out_request, muxer) == 0 &&
             job_create_output(&r) == 0) {
        __atomic_store_n(&s->state, 2, __ATOMIC_RELEASE);
        rc = job_run_packets(&r);
    }
    job_close(&r);
    nested_watch(NULL);
    pthread_cond_destroy(&r.changed);
    pthread_mutex_destroy(&r.lock);

    __atomic_store_n(&s->elapsed_ms, ms_since(&job->started), __ATOMIC_RELAXED);
    __atomic_store_n(&s->state, rc == 0 ? JOB_DONE : JOB_FAILED, __ATOMIC_RELEASE);
    return NULL;
}

/* ---- Slot claim and release ---------------------------------------------- */

/* A path must fit its 1,200-byte field with its terminator. */
static int path_fits(const char *p)
{
    return p && p[0] != '\0' && strnlen(p, 1200) < 1200;
}

int engine_job_start(session *slots, const char *in_path, const char *out_path,
                     int degrees)
{
    if (!path_fits(in_path) || !path_fits(out_path) || degrees % 90 != 0)
        return -1;
    int id = -1;
    for (int i = 0; i < 2 && id < 0; i++) {
        int32_t expect = 0;
        if (__atomic_compare_exchange_n(&g_jobs[i].held, &expect, 1, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            id = i;
    }
    if (id < 0)
        return -2;

    engine_job *job = &g_jobs[id];
    session *s = &slots[id];
    engine_slot_lock(id);
    /* Under the slot's lock no query reads the record while it is filled;
     * the worker starts only after this. */
    memset((char *)s + sizeof s->in_use, 0, sizeof *s - sizeof s->in_use);
    s->state = 1;
    s->degrees = (degrees % 360 + 360) % 360;
    memcpy(s->reserved_engine, in_path, strlen(in_path) + 1);
    s->job_handle = job;
    job->slot = s;
    job->has_thread = 0;
    memcpy(job->out_request, out_path, strlen(out_path) + 1);
    output_file_init(&job->out);
    clock_gettime(CLOCK_MONOTONIC, &job->started);

    if (pthread_create(&job->thread, NULL, job_worker, job) != 0) {
        engine_slot_unlock(id);
        __atomic_store_n(&job->held, 0, __ATOMIC_RELEASE);
        return -5;
    }
    job->has_thread = 1;
    /* The id goes live only with a thread behind it, so every free finds
     * one to join. */
    __atomic_store_n(&s->in_use, 1, __ATOMIC_RELEASE);
    engine_slot_unlock(id);
    return id;
}

int engine_job_stop(int id)
{
    engine_job *job = &g_jobs[id];
    int32_t expect = 0;
    if (!__atomic_compare_exchange_n(&job->freeing, &expect, 1, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        /* Another free of this job is under way: like it, this one returns
         * only once the job's threads have stopped and the slot is let go. */
        pthread_mutex_lock(&g_free_lock);
        uint32_t gen = job->generation;
        while (__atomic_load_n(&job->freeing, __ATOMIC_ACQUIRE) && job->generation == gen)
            pthread_cond_wait(&g_freed, &g_free_lock);
        pthread_mutex_unlock(&g_free_lock);
        return 0;
    }
    session *s = job->slot;
    __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
    if (job->has_thread) {
        pthread_join(job->thread, NULL);
        job->has_thread = 0;
    }
    return 1;
}

void engine_slot_lock(int id)
{
    if ((unsigned)id <= 1u)
        pthread_mutex_lock(&g_slot_locks[id]);
}

void engine_slot_unlock(int id)
{
    if ((unsigned)id <= 1u)
        pthread_mutex_unlock(&g_slot_locks[id]);
}

void engine_job_discard(int id)
{
    engine_job *job = &g_jobs[id];
    if (job->out.linked)
        output_file_close(&job->out);
    else
        output_file_discard(&job->out);
}

void engine_job_release(int id)
{
    engine_job *job = &g_jobs[id];
    pthread_mutex_lock(&g_free_lock);
    job->generation++;
    __atomic_store_n(&job->freeing, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&job->held, 0, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&g_freed);
    pthread_mutex_unlock(&g_free_lock);
}

/* Unloading the library with a job running (dlclose, process exit) would
 * pull the code from under its worker: cancel and join every job first. */
__attribute__((destructor)) static void engine_unload(void)
{
    for (int i = 0; i < 2; i++) {
        engine_job *job = &g_jobs[i];
        if (!__atomic_load_n(&job->held, __ATOMIC_ACQUIRE) || !job->has_thread)
            continue;
        __atomic_store_n(&job->slot->cancel, 1, __ATOMIC_RELEASE);
        pthread_join(job->thread, NULL);
        job->has_thread = 0;
        /* An unfinished job's temporary goes with it, as a free would. */
        engine_job_discard(i);
    }
}
