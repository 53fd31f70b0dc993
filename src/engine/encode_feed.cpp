/*
 * The video encoder's feed: the thread of its own the encoder runs on from
 * the first frame, the frames handed over and the packets handed back, the
 * conversion for the encoder, and its close.
 */
#include "encode.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "threads.h"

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

/* ---- The encoder's thread ------------------------------------------------------ */

/* What the writer and the encoder's thread share, on the heap: nothing in
 * it belongs to the job, so that the thread may outlive the job (a cancel
 * while libx265 is busy) and end on its own. The last of the two to let go
 * frees it. */
struct encode_feed {
    pthread_mutex_t lock;
    pthread_cond_t changed; /* a command, a packet, the command done, the writer gone */
    AVCodecContext *enc;    /* the thread's from its start */
    SwsContext *to_enc;
    AVFrame *frame;   /* handed over, not yet taken (NULL with a command: flush) */
    int has_command;  /* a frame or the flush waits for the thread */
    int busy;         /* the thread works on a command */
    int ended;        /* the encoder has given its last packet */
    int quit;         /* the writer has let go: end as soon as libavcodec returns */
    int refs;         /* the writer and the thread */
    const char *what; /* the first failure: its text, and FFmpeg's error or 0 */
    int err;
    AVPacket **pkts; /* packets for the writer, oldest at head */
    int p_head, p_count, p_cap;
    thread_listing *before_open; /* libx265's: the threads before it opened, until its
                                    first packet */
};

static void feed_fail(encode_feed *q, const char *what, int err)
{
    if (!q->what) {
        q->what = what;
        q->err = err;
    }
}

/* Under the feed's lock. */
static int feed_push_packet(encode_feed *q, AVPacket *p)
{
    if (q->p_head + q->p_count == q->p_cap) {
        if (q->p_head > 0) {
            memmove(q->pkts, q->pkts + q->p_head, (size_t)q->p_count * sizeof *q->pkts);
            q->p_head = 0;
        } else {
            int cap = q->p_cap ? 2 * q->p_cap : 8;
            AVPacket **grown = (AVPacket **)av_realloc_array(q->pkts, (size_t)cap, sizeof *grown);
            if (!grown)
                return AVERROR(ENOMEM);
            q->pkts = grown;
            q->p_cap = cap;
        }
    }
    q->pkts[q->p_head + q->p_count++] = p;
    return 0;
}

/* The thread's side of one frame: converted where the encoder takes
 * another layout (the MPEG-4 fallback wants planar 4:2:0, the 10-bit
 * encoders planar 10-bit 4:2:0, and 8-bit H.264 from a source above 8 bits
 * NV12; the levels stay as they are: both sides are read alike), then sent.
 * Frees the frame. */
static void feed_send(encode_feed *q, AVFrame *ef)
{
    AVFrame *send = ef;
    AVFrame *conv = NULL;
    int err = 0;
    const char *what = NULL;
    if (ef && q->enc->pix_fmt != ef->format) {
        const int W = q->enc->width, H = q->enc->height;
        const int p010 = ef->format == AV_PIX_FMT_P010 && q->enc->pix_fmt == AV_PIX_FMT_YUV420P10;
        if (!p010)
            q->to_enc = sws_getCachedContext(q->to_enc, W, H, (enum AVPixelFormat)ef->format, W,
                                             H, q->enc->pix_fmt, SWS_BICUBIC, NULL, NULL, NULL);
        conv = av_frame_alloc();
        if ((!p010 && !q->to_enc) || !conv) {
            what = "no conversion for the encoder";
        } else {
            conv->format = q->enc->pix_fmt;
            conv->width = W;
            conv->height = H;
            if ((err = av_frame_get_buffer(conv, 0)) < 0) {
                what = "video";
            } else if (p010) {
                p010_to_planar(ef, conv);
            } else if (sws_scale(q->to_enc, ef->data, ef->linesize, 0, H, conv->data,
                                 conv->linesize) <= 0) {
                what = "no conversion for the encoder";
            }
            if (!what && (err = av_frame_copy_props(conv, ef)) < 0)
                what = "video";
        }
        send = conv;
    }
    if (!what && (err = avcodec_send_frame(q->enc, send)) < 0)
        what = "encode";
    av_frame_free(&conv);
    av_frame_free(&ef);
    if (what) {
        pthread_mutex_lock(&q->lock);
        feed_fail(q, what, err);
        pthread_mutex_unlock(&q->lock);
    }
}

/* The thread's side of the packets the encoder has ready, handed to the
 * writer one by one (the flush gives them over seconds at 8K). Under the
 * feed's lock, which it lets go around each call. */
static void feed_receive(encode_feed *q)
{
    while (!q->quit && !q->what) {
        pthread_mutex_unlock(&q->lock);
        AVPacket *p = av_packet_alloc();
        int err = p ? avcodec_receive_packet(q->enc, p) : AVERROR(ENOMEM);
        pthread_mutex_lock(&q->lock);
        if (err >= 0)
            err = feed_push_packet(q, p);
        if (err < 0)
            av_packet_free(&p);
        if (err == AVERROR(EAGAIN))
            return;
        if (err == AVERROR_EOF) {
            q->ended = 1;
            return;
        }
        if (err < 0) {
            feed_fail(q, "encode", err);
            return;
        }
        pthread_cond_broadcast(&q->changed);
    }
}

static void feed_release(encode_feed *q)
{
    pthread_mutex_lock(&q->lock);
    int last = --q->refs == 0;
    pthread_mutex_unlock(&q->lock);
    if (!last)
        return;
    for (int i = 0; i < q->p_count; i++)
        av_packet_free(&q->pkts[q->p_head + i]);
    av_freep(&q->pkts);
    av_freep(&q->before_open);
    pthread_cond_destroy(&q->changed);
    pthread_mutex_destroy(&q->lock);
    av_free(q);
}

/* The encoder's thread: each command the writer hands over, until the
 * writer lets go; then the encoder closed here, which with libx265 waits
 * for the frames in flight. */
static void *feed_thread(void *arg)
{
    encode_feed *q = (encode_feed *)arg;
    pthread_mutex_lock(&q->lock);
    for (;;) {
        while (!q->has_command && !q->quit)
            pthread_cond_wait(&q->changed, &q->lock);
        if (q->quit)
            break;
        AVFrame *f = q->frame;
        q->frame = NULL;
        q->has_command = 0;
        q->busy = 1;
        pthread_mutex_unlock(&q->lock);
        feed_send(q, f);
        pthread_mutex_lock(&q->lock);
        feed_receive(q);
        if (q->before_open && q->p_count > 0) {
            pthread_mutex_unlock(&q->lock);
            threads_keep_inside(q->before_open);
            pthread_mutex_lock(&q->lock);
            av_freep(&q->before_open);
        }
        q->busy = 0;
        pthread_cond_broadcast(&q->changed);
    }
    av_frame_free(&q->frame);
    pthread_mutex_unlock(&q->lock);
    avcodec_free_context(&q->enc);
    sws_freeContext(q->to_enc);
    q->to_enc = NULL;
    feed_release(q);
    stage_thread_end();
    return NULL;
}

static int feed_start(encode_ctx *e)
{
    encode_feed *q = (encode_feed *)av_mallocz(sizeof *q);
    if (!q)
        return monitor_fail_av(e->monitor, "encode", AVERROR(ENOMEM));
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_mutex_init(&q->lock, NULL);
    pthread_cond_init(&q->changed, &ca);
    pthread_condattr_destroy(&ca);
    q->enc = e->enc;
    q->to_enc = e->to_enc;
    q->before_open = e->before_open;
    q->refs = 2;
    if (stage_thread_start(feed_thread, q) < 0) {
        pthread_cond_destroy(&q->changed);
        pthread_mutex_destroy(&q->lock);
        av_free(q);
        return monitor_fail(e->monitor, "no thread for the encoder");
    }
    /* From here on only the thread touches the encoder. */
    e->before_open = NULL;
    e->enc = NULL;
    e->to_enc = NULL;
    e->feed = q;
    return 0;
}

/* Writer side, under the feed's lock: waits a moment for the thread,
 * looking at cancel (spindrel_cancel sets a flag and signals nothing). */
static int feed_wait(encode_ctx *e)
{
    if (monitor_cancelled(e->monitor))
        return -1;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += 10 * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&e->feed->changed, &e->feed->lock, &t);
    return 0;
}

/* Writer side, under the feed's lock, which it lets go: the thread's
 * failure as the job's. */
static int feed_fault(encode_ctx *e)
{
    const char *what = e->feed->what;
    int err = e->feed->err;
    pthread_mutex_unlock(&e->feed->lock);
    if (!what)
        return monitor_fail(e->monitor, "cancelled");
    return err ? monitor_fail_av(e->monitor, what, err) : monitor_fail(e->monitor, what);
}

int64_t encode_next_pts(int64_t *last, int64_t pts, AVRational from, AVRational to)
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

int encode_send(encode_ctx *e, AVFrame *ef)
{
    /* The frame's time in the encoder's base, before the feed takes it
     * over: the video stage knows only its own. */
    if (ef) {
        ef->pts = encode_next_pts(&e->last_pts, ef->pts, e->req.format.time_base, e->time_base);
        ef->sample_aspect_ratio = e->sar;
    }
    if (!e->feed && feed_start(e) < 0) {
        av_frame_free(&ef);
        return -1;
    }
    encode_feed *q = e->feed;
    pthread_mutex_lock(&q->lock);
    if (q->what || q->ended) {
        av_frame_free(&ef);
        if (q->what)
            return feed_fault(e);
        pthread_mutex_unlock(&q->lock);
        return 0;
    }
    q->frame = ef;
    q->has_command = 1;
    pthread_cond_broadcast(&q->changed);
    /* A frame is waited for until the encoder has taken it and given what
     * it had ready, as a call would be: the packets then go out in the
     * same order among the other streams'. The flush is waited for packet
     * by packet, in encode_receive. */
    while (ef && (q->has_command || q->busy) && !q->what)
        if (feed_wait(e) < 0)
            return feed_fault(e);
    if (q->what)
        return feed_fault(e);
    pthread_mutex_unlock(&q->lock);
    return 0;
}

int encode_receive(encode_ctx *e, AVPacket *pkt)
{
    encode_feed *q = e->feed;
    if (!q)
        return 0;
    pthread_mutex_lock(&q->lock);
    for (;;) {
        if (q->p_count > 0) {
            AVPacket *p = q->pkts[q->p_head];
            q->p_head++;
            q->p_count--;
            pthread_mutex_unlock(&q->lock);
            av_packet_move_ref(pkt, p);
            av_packet_free(&p);
            if (pkt->duration == 0 && e->frame_dur.num > 0)
                pkt->duration = av_rescale_q(1, e->frame_dur, e->time_base);
            return 1;
        }
        if (q->what)
            return feed_fault(e);
        if (!q->has_command && !q->busy) {
            pthread_mutex_unlock(&q->lock);
            return 0;
        }
        if (feed_wait(e) < 0)
            return feed_fault(e);
    }
}

void encode_close(encode_ctx *e)
{
    encode_feed *q = e->feed;
    e->feed = NULL;
    if (q) {
        /* The thread ends once libavcodec returns, and closes the encoder
         * there: nobody waits for it but the library's unload. */
        pthread_mutex_lock(&q->lock);
        q->quit = 1;
        pthread_cond_broadcast(&q->changed);
        pthread_mutex_unlock(&q->lock);
        feed_release(q);
    }
    avcodec_free_context(&e->enc);
    sws_freeContext(e->to_enc);
    e->to_enc = NULL;
    av_freep(&e->before_open);
}
