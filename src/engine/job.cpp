/*
 * spindrel, engine build: one rotation job, from its slot's request to its
 * end, on the worker thread slots.cpp started for it. It reports only
 * through its slot.
 *
 * The job is one linear pass in the manner of a transcoder, through the
 * stages of this folder: the input (input.cpp) gives packets; the video
 * stage (video.cpp) decodes and turns them into frames; the encoder
 * (encode.cpp), the AAC stage (audio.cpp) and the subtitle stage
 * (subtitle.cpp) give packets again, and the
 * output (output.cpp) writes them. The stages do not know each other: this
 * file hands packets and frames from one to the next. The pass is split
 * over two threads joined by a short queue, so that decoding and turning
 * the next pictures overlaps encoding the last ones: a reader (input,
 * video) and the worker itself as the writer (encoder, audio, subtitles,
 * output). A job that only copies has nothing to overlap and runs on the
 * worker alone.
 * Each stage is closed on every path by job_close, in reverse order, after
 * both threads are done; nothing else frees FFmpeg objects but the
 * encoder's own thread (encode.cpp), which runs its blocking calls and
 * closes it, after the job when the job was cancelled while it was busy.
 */
#include "job.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../c_locale.h"
#include "../ffmpeg_compat.h"
#include "audio.h"
#include "boxes.h"
#include "encode.h"
#include "files.h"
#include "input.h"
#include "input_limits.h"
#include "output.h"
#include "picture.h"
#include "plan.h"
#include "stage.h"
#include "subtitle.h"
#include "video.h"

/* FFmpeg's error texts come through strerror, which follows the thread's
 * locale: the job's threads run in the C locale the exports use, so that
 * the texts are plain English whatever the host set. */
static void enter_c_locale(void)
{
    locale_t c = c_locale();
    if (c)
        uselocale(c);
}

static int64_t ms_since(const struct timespec *t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)(t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

/* ---- The job in flight ------------------------------------------------------- */

/* What the reader hands the writer: a turned picture for the encoder, or a
 * packet of a stream that is copied, converted or re-encoded, with the
 * input stream it came from and that stream's time base, so that the
 * writer never reads the reader's demuxer. */
struct job_item {
    AVFrame *frame;
    AVPacket *packet;
    int stream;
    AVRational time_base;
};

/* Room for a few pictures: enough to keep the encoder fed while the reader
 * decodes and turns the next ones, little enough to bound the memory. */
#define JOB_QUEUE 3

/* One input stream: what the job does with it, where it goes, and the
 * stages that convert or re-encode it. */
struct job_stream {
    enum stream_plan plan;
    int out_index;         /* output stream, or -1 */
    int delay_fix;         /* copied Opus: samples the muxer fails to add back */
    audio_ctx audio;       /* PLAN_AAC: decoder, resampler and encoder */
    subtitle_ctx subtitle; /* PLAN_TEXT: decoder and encoder */
    /* PLAN_ENCODE: the video stage on the reader's side, the encoder on the
     * writer's, and what each said of itself. */
    video_ctx video;
    picture_info picture;  /* depth, levels and HDR metadata of the video */
    video_format emitted;  /* the turned pictures */
    encode_ctx enc;
    encode_facts encoded;  /* the encoder's packets' time base, what it chose */
};

/* One job in flight. The reader owns the input and the video stage, the
 * writer the encoder, the streams' stages and the output; the streams'
 * plans and outputs are set before both start. The queue is shared under
 * the monitor's lock. */
struct job_run {
    session *s;
    job_monitor monitor;
    job_item queue[JOB_QUEUE];
    int q_head, q_count;
    int reader_done;

    input_ctx in;
    input_facts facts; /* what the input stage said of the input */
    int turn; /* quarter turns clockwise of the video, 0 to 3 */
    job_options options; /* the host's, parsed at start */
    output_ctx out;
    job_output_file *outf; /* the output's folder and temporary (the slot's) */
    const muxer_traits *muxer; /* the output's container, read from its name */
    job_stream *streams;   /* per input stream */
    AVPacket *pkt;       /* reader: the packet read */
    AVPacket *opkt;      /* writer: a packet from an encoder */
    int64_t frames;
    int64_t max_ms;
    int box_edit; /* a lossless turn made as an edit of the input's boxes */
    box_ctx boxes;
};

static void job_item_free(job_item *it)
{
    av_frame_free(&it->frame);
    av_packet_free(&it->packet);
}

/* Reader side: waits for a free place unless the job has failed. Takes the
 * item over in every case. */
static int queue_push(job_run *r, job_item it)
{
    job_monitor *f = &r->monitor;
    pthread_mutex_lock(&f->lock);
    while (r->q_count == JOB_QUEUE && !f->failed)
        pthread_cond_wait(&f->changed, &f->lock);
    if (f->failed) {
        pthread_mutex_unlock(&f->lock);
        job_item_free(&it);
        return -1;
    }
    r->queue[(r->q_head + r->q_count) % JOB_QUEUE] = it;
    r->q_count++;
    pthread_cond_broadcast(&f->changed);
    pthread_mutex_unlock(&f->lock);
    return 0;
}

/* Writer side: 1 with an item, 0 at the end of the input, -1 once the job
 * has failed. */
static int queue_pop(job_run *r, job_item *it)
{
    job_monitor *f = &r->monitor;
    pthread_mutex_lock(&f->lock);
    while (r->q_count == 0 && !r->reader_done && !f->failed)
        pthread_cond_wait(&f->changed, &f->lock);
    int rc = -1;
    if (!f->failed)
        rc = r->q_count > 0 ? 1 : 0;
    if (rc == 1) {
        *it = r->queue[r->q_head];
        r->q_head = (r->q_head + 1) % JOB_QUEUE;
        r->q_count--;
        pthread_cond_broadcast(&f->changed);
    }
    pthread_mutex_unlock(&f->lock);
    return rc;
}

/* Every video packet written counts a frame; its time, or a sound
 * packet's (the input's start is already taken off), is the media
 * processed: a long sound re-encoded beside a short or copied video moves
 * the progress too. */
static void publish_progress(job_run *r, int64_t pts, AVRational tb, int video, int audio)
{
    if (video)
        __atomic_store_n(&r->s->frames, ++r->frames, __ATOMIC_RELAXED);
    if (pts == AV_NOPTS_VALUE || !(video || audio))
        return;
    int64_t ms = av_rescale_q(pts, tb, AVRational{1, 1000});
    if (ms > r->max_ms) {
        r->max_ms = ms;
        __atomic_store_n(&r->s->processed_ms, ms, __ATOMIC_RELAXED);
    }
}

/* Writer side: one packet of input stream index (in from) to the output. */
static int job_write(job_run *r, AVPacket *pkt, AVRational from, int index)
{
    const job_stream *rt = &r->streams[index];
    int video = index == r->facts.vindex;
    int64_t pts;
    if (output_write(&r->out, pkt, from, rt->out_index, rt->delay_fix, video, &pts) < 0)
        return -1;
    publish_progress(r, pts, output_time_base(&r->out, rt->out_index), video,
                     r->facts.fmt->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO);
    return 0;
}

/* Writer side: what the video encoder gives, to the output. Cancel is
 * looked at before each packet and while it waits for one: an encoder's
 * flush at 8K gives a packet every few hundred milliseconds, for seconds. */
static int job_drain_video(job_run *r)
{
    job_stream *vs = &r->streams[r->facts.vindex];
    int rc;
    for (;;) {
        if (monitor_cancelled(&r->monitor))
            return monitor_fail(&r->monitor, "cancelled");
        if ((rc = encode_receive(&vs->enc, r->opkt)) <= 0)
            return rc;
        if (job_write(r, r->opkt, vs->encoded.time_base, r->facts.vindex) < 0)
            return -1;
    }
}

/* Writer side: what an audio stage gives, to the output. */
static int job_drain_audio(job_run *r, int index)
{
    audio_ctx *a = &r->streams[index].audio;
    int rc;
    for (;;) {
        if (monitor_cancelled(&r->monitor))
            return monitor_fail(&r->monitor, "cancelled");
        if ((rc = audio_receive(a, r->opkt)) <= 0)
            return rc;
        if (job_write(r, r->opkt, a->enc->time_base, index) < 0)
            return -1;
    }
}

/* What each plan does with its stream at each step of the job; NULL:
 * nothing. open runs on the worker before both threads start; read on the
 * reader for each packet of the stream; write on the writer for each item
 * of the stream; flush on the writer once every item is written; close
 * when the job ends, on every path. The table is at the end of the file. */
struct plan_steps {
    int (*open)(job_run *r, const AVStream *ist);
    int (*read)(job_run *r, AVPacket *pkt, int index);
    int (*write)(job_run *r, job_item *it);
    int (*flush)(job_run *r, int index);
    void (*close)(job_stream *st);
};
static const plan_steps *steps_of(enum stream_plan plan);

/* ---- Opening ------------------------------------------------------------------ */

/* The video path that turns: decoder and NV12 staging on the reader's side,
 * the encoder and its output stream on the writer's. */
static int open_video_encode(job_run *r, const AVStream *ist)
{
    job_stream *vs = &r->streams[ist->index];
    const input_facts *in = &r->facts;
    if (video_open(&vs->video, ist, r->turn, &r->monitor) < 0)
        return -1;
    if (in->mirrored)
        video_set_mirror(&vs->video);
    /* The pictures keep their bit depth, levels and HDR metadata. */
    picture_read(&vs->picture, in->regular ? in->fd : -1, in->fmt, ist, vs->video.dec,
                 &r->monitor);
    video_set_picture(&vs->video, vs->picture.deep, vs->picture.full, vs->picture.range);
    /* The encoder opens for what the video stage will emit, keeping the
     * source's family and size: its codec, its video bitrate (from the
     * file's size where the container names none) and the container the
     * output takes. */
    video_describe(&vs->video, in->fmt, ist, &vs->emitted);
    const encode_request req = {
        vs->emitted,
        &vs->picture,
        &r->options,
        ist->codecpar->codec_id,
        encode_source_rate(in->fmt, ist, in->size),
        encode_source_largest_frame(in->fmt->streams[ist->index]),
        in->total_ms > 0 ? in->total_ms : 0,
        output_format(&r->out),
        output_global_header(&r->out),
    };
    if (encode_open(&vs->enc, &req, &r->monitor, &vs->encoded) < 0)
        return -1;
    int index = output_add_encoded(&r->out, ist, vs->encoded.codec);
    if (index < 0)
        return -1;
    if (picture_tag_stream(&vs->picture, output_stream(&r->out, index), &r->monitor) < 0)
        return -1;
    vs->out_index = index;
    return video_start(&vs->video);
}

static int open_audio_aac(job_run *r, const AVStream *ist)
{
    if (compat_par_channels(ist->codecpar) > LIMIT_AAC_CHANNELS)
        return monitor_fail(&r->monitor, "too many audio channels");
    audio_ctx *a = &r->streams[ist->index].audio;
    if (audio_open(a, ist, output_global_header(&r->out), &r->monitor) < 0)
        return -1;
    int index = output_add_encoded(&r->out, ist, a->enc);
    if (index < 0)
        return -1;
    r->streams[ist->index].out_index = index;
    return 0;
}

/* Cues are laid out over the picture as the output stores it. */
static int open_subtitle_text(job_run *r, const AVStream *ist)
{
    subtitle_ctx *t = &r->streams[ist->index].subtitle;
    int w = 0, h = 0;
    if (r->facts.vindex >= 0) {
        const AVCodecParameters *vpar = r->facts.fmt->streams[r->facts.vindex]->codecpar;
        w = r->turn & 1 ? vpar->height : vpar->width;
        h = r->turn & 1 ? vpar->width : vpar->height;
    }
    if (subtitle_open(t, ist, r->muxer->text_subtitle, w, h,
                      output_global_header(&r->out), &r->monitor) < 0)
        return -1;
    int index = output_add_encoded(&r->out, ist, t->enc);
    if (index < 0)
        return -1;
    r->streams[ist->index].out_index = index;
    return 0;
}

static int open_copy(job_run *r, const AVStream *ist)
{
    job_stream *rt = &r->streams[ist->index];
    rt->out_index = output_add_copy(&r->out, ist, stream_starts_trimmed(ist), &rt->delay_fix);
    return rt->out_index < 0 ? -1 : 0;
}

/* A file the output carries in its header: nothing to read or write after
 * (the stream keeps no output index). */
static int open_attachment(job_run *r, const AVStream *ist)
{
    return output_add_attachment(&r->out, ist);
}

/* Whether the job copies every stream it keeps: nothing is decoded or
 * encoded, so a second thread would have nothing to overlap. */
static int job_copies_only(const job_run *r)
{
    for (unsigned i = 0; i < r->facts.nb_streams; i++)
        if (r->streams[i].plan != PLAN_COPY && r->streams[i].plan != PLAN_DROP &&
            r->streams[i].plan != PLAN_ATTACH)
            return 0;
    return 1;
}

/* A copy writes each packet it reads, so the input's index counts the
 * output's samples and the room for its index can be kept in front. */
static void job_reserve_index(job_run *r)
{
    if (!r->muxer->fast_start || !job_copies_only(r))
        return;
    int64_t samples = 0, media_bytes = 0;
    for (unsigned i = 0; i < r->facts.nb_streams; i++) {
        if (r->streams[i].plan == PLAN_DROP || r->streams[i].plan == PLAN_ATTACH)
            continue;
        int64_t bytes = 0;
        int64_t n = input_indexed_packets(&r->in, i, &bytes);
        if (n < 0)
            return;
        samples += n;
        media_bytes += bytes;
    }
    output_reserve_index(&r->out, samples, media_bytes);
}

/* The box edit's plan, and what the result tells of the video: its stored
 * size, as a copy's, and its frames as the index counts them. */
static int job_open_boxes(job_run *r)
{
    session *s = r->s;
    box_request req = {r->facts.fd, r->facts.size, s->degrees, r->options.in_place};
    if (boxes_open(&r->boxes, &req, &r->monitor) < 0)
        return -1;
    if (r->facts.vindex >= 0) {
        const AVStream *st = r->facts.fmt->streams[r->facts.vindex];
        __atomic_store_n(&s->width, st->codecpar->width, __ATOMIC_RELAXED);
        __atomic_store_n(&s->height, st->codecpar->height, __ATOMIC_RELAXED);
        int64_t bytes = 0;
        int64_t n = input_indexed_packets(&r->in, (unsigned)r->facts.vindex, &bytes);
        r->frames = n >= 0 ? n : st->nb_frames;
    }
    return 0;
}

/* Opens the input and works out what the job will write, all before the
 * output file exists. */
static int job_open(job_run *r, const char *in_path, const char *out_path,
                    const muxer_traits *muxer)
{
    session *s = r->s;
    r->muxer = muxer;
    int lossless = r->options.mode == JOB_MODE_LOSSLESS;
    if (plan_check_container(lossless, r->options.in_place, muxer, &r->monitor) < 0)
        return -1;
    if (input_open(&r->in, in_path, &r->monitor, &r->facts) < 0)
        return -1;
    __atomic_store_n(&s->total_ms, r->facts.total_ms, __ATOMIC_RELAXED);
    if (input_choose_video(&r->in, &r->facts) < 0)
        return -1;
    plan_turn turn;
    int planned = plan_turn_for(&r->facts, s->degrees, lossless, &turn, &r->monitor);
    r->turn = turn.turn;
    if (planned < 0)
        return -1;
    /* A file of the MP4 and MOV family is turned by editing its boxes:
     * every byte the turn does not change stays, including what no muxer
     * would write again. Another container has no boxes to edit and is
     * remuxed; a file written in place must be one of the family. */
    if (plan_box_edit(&r->facts, lossless, r->options.in_place, &r->box_edit, &r->monitor) < 0)
        return -1;

    /* The output's folder is held from here on: every later step on the
     * output goes through it. */
    int err = output_file_open_folder(r->outf, out_path);
    if (err == -ENAMETOOLONG)
        return monitor_fail(&r->monitor, "output path too long");
    if (err == -EILSEQ)
        return monitor_fail(&r->monitor, "output path has a control byte");
    if (err < 0)
        return monitor_fail_av(&r->monitor, "create", AVERROR(-err));
    int same = output_file_is(r->outf, r->facts.fd);
    if (r->options.in_place && !same)
        return monitor_fail(&r->monitor, "in place: the output is not the input");
    if (!r->options.in_place && same)
        return monitor_fail(&r->monitor, "output is the input");
    if (r->box_edit)
        return job_open_boxes(r);

    if (output_open(&r->out, out_path, muxer, r->facts.fmt, &r->monitor) < 0 ||
        output_add_chapters(&r->out, r->facts.fmt, r->facts.start) < 0)
        return -1;

    unsigned n = r->facts.nb_streams;
    /* Zeroed: every stream dropped, with nothing to close, until planned. */
    r->streams = (job_stream *)av_calloc(n, sizeof *r->streams);
    r->pkt = av_packet_alloc();
    r->opkt = av_packet_alloc();
    if (!r->streams || !r->pkt || !r->opkt)
        return monitor_fail_av(&r->monitor, "open", AVERROR(ENOMEM));

    const input_facts *in = &r->facts;
    const AVOutputFormat *ofmt = output_format(&r->out);
    for (unsigned i = 0; i < n; i++) {
        const AVStream *st = in->fmt->streams[i];
        job_stream *rt = &r->streams[i];
        /* A copy the plan names is tried by the muxer's header first. */
        rt->plan = plan_stream(in, i, r->turn, ofmt, muxer->mov_family, 0);
        if (rt->plan == PLAN_COPY) {
            int accepted = output_copy_accepted(&r->out, st);
            if (accepted < 0)
                return -1;
            if (!accepted)
                rt->plan = plan_stream(in, i, r->turn, ofmt, muxer->mov_family, 1);
        }
        rt->out_index = -1;
        rt->delay_fix = 0;
        int video = (int)i == in->vindex;
        if (plan_check_video(lossless, video, rt->plan, &r->monitor) < 0)
            return -1;
        const plan_steps *steps = steps_of(rt->plan);
        if (steps->open && steps->open(r, st) < 0)
            return -1;
        if (lossless && video && output_set_rotation(&r->out, rt->out_index, turn.shown) < 0)
            return -1;
        if (video) {
            int copy = rt->plan == PLAN_COPY;
            __atomic_store_n(&s->width, copy ? st->codecpar->width : rt->emitted.width,
                             __ATOMIC_RELAXED);
            __atomic_store_n(&s->height, copy ? st->codecpar->height : rt->emitted.height,
                             __ATOMIC_RELAXED);
        }
    }
    job_reserve_index(r);
    return 0;
}

static void job_close(job_run *r)
{
    while (r->q_count > 0) {
        job_item_free(&r->queue[r->q_head]);
        r->q_head = (r->q_head + 1) % JOB_QUEUE;
        r->q_count--;
    }
    if (r->streams)
        for (unsigned i = 0; i < r->facts.nb_streams; i++) {
            const plan_steps *steps = steps_of(r->streams[i].plan);
            if (steps->close)
                steps->close(&r->streams[i]);
        }
    av_freep(&r->streams);
    output_close(&r->out);
    av_packet_free(&r->pkt);
    av_packet_free(&r->opkt);
    boxes_close(&r->boxes);
    input_close(&r->in);
}

/* ---- The two threads ------------------------------------------------------------ */

static int job_encodes_video(const job_run *r)
{
    return r->facts.vindex >= 0 && r->streams && r->streams[r->facts.vindex].plan == PLAN_ENCODE;
}

/* Reader side: feeds one packet (NULL: flush) to the video stage and queues
 * the turned pictures. Only a stream that yields no picture at all fails
 * the job. */
static int job_decode_video(job_run *r, const AVPacket *pkt)
{
    job_stream *vs = &r->streams[r->facts.vindex];
    if (video_send(&vs->video, pkt) < 0)
        return -1;
    for (;;) {
        if (monitor_cancelled(&r->monitor))
            return monitor_fail(&r->monitor, "cancelled");
        if (monitor_failed(&r->monitor))
            return -1;
        job_item it = {NULL, NULL, r->facts.vindex, vs->emitted.time_base};
        int rc = video_receive(&vs->video, &it.frame);
        if (rc <= 0)
            return rc;
        if (queue_push(r, it) < 0)
            return -1;
    }
}

/* The reader thread: reads the input, decodes and turns the video, and
 * queues the turned pictures and every other kept packet in input order. */
static void *job_read(void *arg)
{
    job_run *r = (job_run *)arg;
    enter_c_locale();
    int rc = 0;
    for (;;) {
        if (monitor_cancelled(&r->monitor)) {
            rc = monitor_fail(&r->monitor, "cancelled");
            break;
        }
        if (monitor_failed(&r->monitor)) {
            rc = -1;
            break;
        }
        int got = input_read(&r->in, r->pkt);
        if (got <= 0) {
            rc = got;
            break;
        }
        int i = r->pkt->stream_index;
        if (i >= 0 && (unsigned)i < r->facts.nb_streams && r->streams[i].out_index >= 0)
            rc = steps_of(r->streams[i].plan)->read(r, r->pkt, i);
        av_packet_unref(r->pkt);
        if (rc < 0)
            break;
    }
    /* The decoder's delayed pictures. */
    if (rc == 0 && job_encodes_video(r))
        job_decode_video(r, NULL);
    pthread_mutex_lock(&r->monitor.lock);
    r->reader_done = 1;
    pthread_cond_broadcast(&r->monitor.changed);
    pthread_mutex_unlock(&r->monitor.lock);
    return NULL;
}

/* Reader side: a packet of a stream the writer copies, converts or
 * re-encodes, queued with its stream and time base. */
static int job_queue_packet(job_run *r, AVPacket *pkt, int index)
{
    job_item it = {NULL, av_packet_alloc(), index, r->facts.fmt->streams[index]->time_base};
    if (!it.packet)
        return monitor_fail_av(&r->monitor, "read", AVERROR(ENOMEM));
    av_packet_move_ref(it.packet, pkt);
    return queue_push(r, it);
}

static int job_decode_video_packet(job_run *r, AVPacket *pkt, int index)
{
    (void)index;
    return job_decode_video(r, pkt);
}

/* The writer's half of an item, for each plan. */
static int job_write_frame(job_run *r, job_item *it)
{
    AVFrame *frame = it->frame;
    it->frame = NULL;
    if (encode_send(&r->streams[it->stream].enc, frame) < 0)
        return -1;
    return job_drain_video(r);
}

static int job_write_audio(job_run *r, job_item *it)
{
    if (audio_send(&r->streams[it->stream].audio, it->packet) < 0)
        return -1;
    return job_drain_audio(r, it->stream);
}

static int job_write_subtitle(job_run *r, job_item *it)
{
    subtitle_ctx *t = &r->streams[it->stream].subtitle;
    int rc = subtitle_convert(t, it->packet, r->opkt);
    if (rc <= 0)
        return rc;
    return job_write(r, r->opkt, t->enc->time_base, it->stream);
}

static int job_write_copy(job_run *r, job_item *it)
{
    if (output_drops_trimmed(&r->out, it->packet, it->stream == r->facts.vindex))
        return 0;
    return job_write(r, it->packet, it->time_base, it->stream);
}

/* The AAC encoder's delayed packets. */
static int job_flush_audio(job_run *r, int index)
{
    if (audio_send(&r->streams[index].audio, NULL) < 0)
        return -1;
    return job_drain_audio(r, index);
}

/* The writer: takes the reader's items in order. */
static int job_run_threads(job_run *r)
{
    pthread_t reader;
    if (pthread_create(&reader, NULL, job_read, r) != 0)
        return monitor_fail(&r->monitor, "no thread for the reader");
    int rc;
    job_item it;
    while ((rc = queue_pop(r, &it)) > 0) {
        if (monitor_cancelled(&r->monitor))
            rc = monitor_fail(&r->monitor, "cancelled");
        else
            rc = steps_of(r->streams[it.stream].plan)->write(r, &it);
        job_item_free(&it);
        if (rc < 0)
            break;
    }
    pthread_join(reader, NULL);
    return rc;
}

/* A copy on the worker alone: each packet read goes straight to the one
 * write path, with no hand-over between threads. */
static int job_copy_packets(job_run *r)
{
    for (;;) {
        if (monitor_cancelled(&r->monitor))
            return monitor_fail(&r->monitor, "cancelled");
        int got = input_read(&r->in, r->pkt);
        if (got <= 0)
            return got;
        int i = r->pkt->stream_index;
        int rc = 0;
        if (i >= 0 && (unsigned)i < r->facts.nb_streams && r->streams[i].out_index >= 0 &&
            !output_drops_trimmed(&r->out, r->pkt, i == r->facts.vindex))
            rc = job_write(r, r->pkt, r->facts.fmt->streams[i]->time_base, i);
        av_packet_unref(r->pkt);
        if (rc < 0)
            return -1;
    }
}

/* Every packet to the output, then the encoders' flush and the end of the
 * file. */
static int job_run_packets(job_run *r)
{
    int rc = job_copies_only(r) ? job_copy_packets(r) : job_run_threads(r);
    if (rc < 0 || monitor_failed(&r->monitor))
        return -1;

    /* Flush: the encoders' delayed frames, then the trailer. A cancelled
     * job drains nothing: at 8K each delayed frame costs seconds. */
    if (monitor_cancelled(&r->monitor))
        return monitor_fail(&r->monitor, "cancelled");
    if (job_encodes_video(r)) {
        if (encode_send(&r->streams[r->facts.vindex].enc, NULL) < 0 || job_drain_video(r) < 0 ||
            output_finish_video(&r->out) < 0)
            return -1;
        if (r->frames == 0)
            return monitor_fail(&r->monitor, "no video frame decoded");
    } else {
        if (output_finish_video(&r->out) < 0)
            return -1;
        /* A copy that found no video packet would make a file that shows
         * nothing. */
        if (r->facts.vindex >= 0 && r->frames == 0)
            return monitor_fail(&r->monitor, "no video frame copied");
    }
    for (unsigned i = 0; i < r->facts.nb_streams; i++) {
        const plan_steps *steps = steps_of(r->streams[i].plan);
        if (steps->flush && steps->flush(r, (int)i) < 0)
            return -1;
    }
    /* The result tells the output's length, which a lying header or
     * replaying edit lists make differ from what the input declared. */
    __atomic_store_n(&r->s->total_ms, output_duration_ms(&r->out, r->facts.total_ms),
                     __ATOMIC_RELAXED);
    int64_t size = -1;
    rc = output_finish(&r->out, &size);
    if (size >= 0)
        __atomic_store_n(&r->s->out_size_bytes, size, __ATOMIC_RELAXED);
    return rc;
}

/* ---- The box edit ---------------------------------------------------------------- */

/* Bytes written, as the share of the media's time the progress counts. */
static void box_progress(void *opaque, int64_t done, int64_t total)
{
    job_run *r = (job_run *)opaque;
    int64_t ms = total > 0 ? (int64_t)((double)r->facts.total_ms * (double)done / (double)total) : 0;
    __atomic_store_n(&r->s->processed_ms, ms, __ATOMIC_RELAXED);
}

static void box_finish(job_run *r, int64_t size)
{
    __atomic_store_n(&r->s->processed_ms, r->facts.total_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&r->s->frames, r->frames, __ATOMIC_RELAXED);
    __atomic_store_n(&r->s->out_size_bytes, size, __ATOMIC_RELAXED);
}

/* The matrices written into the input itself, through a descriptor opened
 * for writing on the very file the job read. */
static int job_edit_in_place(job_run *r, char *published)
{
    int fd = open(session_input_path(r->s), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)
            return monitor_fail(&r->monitor, "in place: no write permission");
        return monitor_fail_av(&r->monitor, "open", AVERROR(errno));
    }
    struct stat a, b;
    int rc;
    if (fstat(fd, &a) != 0 || fstat(r->facts.fd, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino)
        rc = monitor_fail(&r->monitor, "in place: the input was replaced");
    else
        rc = boxes_write_in_place(&r->boxes, fd);
    close(fd);
    if (rc < 0)
        return -1;
    memcpy(published, r->outf->path, strlen(r->outf->path) + 1);
    box_finish(r, r->facts.size);
    return 0;
}

/* The edited copy into the temporary, then into place as every output
 * goes. */
static int job_edit_boxes(job_run *r)
{
    session *s = r->s;
    job_output_file *f = r->outf;
    if (r->options.in_place) {
        __atomic_store_n(&s->state, SPINDREL_JOB_RUNNING, __ATOMIC_RELEASE);
        return job_edit_in_place(r, s->out_path);
    }
    int taken = output_file_name_taken(f);
    if (taken > 0)
        return monitor_fail(&r->monitor, "output exists");
    if (taken < 0)
        return monitor_fail_av(&r->monitor, "create", AVERROR(-taken));
    int err = output_file_create(f);
    if (err < 0)
        return monitor_fail_av(&r->monitor, "create", AVERROR(-err));
    memcpy(s->out_path, f->path, strlen(f->path) + 1);
    __atomic_store_n(&s->state, SPINDREL_JOB_RUNNING, __ATOMIC_RELEASE);
    if (boxes_write(&r->boxes, f->fd, box_progress, r) < 0)
        return -1;
    if (monitor_cancelled(&r->monitor))
        return monitor_fail(&r->monitor, "cancelled");
    const char *what = "link";
    err = output_file_link(f, &what);
    if (err == -EEXIST) {
        output_file_discard(f);
        return monitor_fail(&r->monitor, "output exists");
    }
    if (err < 0)
        return monitor_fail_av(&r->monitor, what, AVERROR(-err));
    box_finish(r, r->boxes.facts.out_size);
    return 0;
}

/* ---- The plans' steps ------------------------------------------------------------ */

/* The encoder before the video stage that fed it. */
static void close_video(job_stream *st)
{
    encode_close(&st->enc);
    video_close(&st->video);
}

static void close_audio(job_stream *st) { audio_close(&st->audio); }

static void close_subtitle(job_stream *st) { subtitle_close(&st->subtitle); }

/* In the order of enum stream_plan. */
static const plan_steps k_plan_steps[] = {
    /* open, read, write, flush, close */
    {NULL, NULL, NULL, NULL, NULL},                                                    /* PLAN_DROP */
    {open_copy, job_queue_packet, job_write_copy, NULL, NULL},                         /* PLAN_COPY */
    {open_video_encode, job_decode_video_packet, job_write_frame, NULL, close_video},  /* PLAN_ENCODE */
    {open_audio_aac, job_queue_packet, job_write_audio, job_flush_audio, close_audio}, /* PLAN_AAC */
    {open_subtitle_text, job_queue_packet, job_write_subtitle, NULL, close_subtitle},  /* PLAN_TEXT */
    {open_attachment, NULL, NULL, NULL, NULL},                                         /* PLAN_ATTACH */
};

static const plan_steps *steps_of(enum stream_plan plan) { return &k_plan_steps[plan]; }

static void report_fill(const job_run *r, job_report *rep)
{
    rep->source_bytes = r->facts.size;
    rep->box_edit = r->box_edit;
    rep->matrices = r->boxes.facts.matrices_changed;
    rep->index_moved = r->box_edit && !r->boxes.facts.index_first && !r->options.in_place;
    rep->in_place = r->options.in_place;
    if (job_encodes_video(r)) {
        rep->video = r->streams[r->facts.vindex].encoded.chosen;
        return;
    }
    /* A copy, or no video at all. */
    rep->video = encode_choice{NULL, -1, -1, 0, 0};
    if (r->facts.vindex >= 0)
        rep->video.codec = avcodec_get_name(r->facts.fmt->streams[r->facts.vindex]->codecpar->codec_id);
}

/* A number, or null where it has none. */
static void print_or_null(char *out, size_t size, long v, long none)
{
    if (v == none)
        snprintf(out, size, "null");
    else
        snprintf(out, size, "%ld", v);
}

void job_report_keys(const job_report *rep, int64_t out_size_bytes, int done, char *out,
                     size_t size)
{
    char crf[24], crf_max[24], maxrate[24], bufsize[24], ratio[32];
    const encode_choice *v = &rep->video;
    print_or_null(crf, sizeof crf, v->crf, -1);
    print_or_null(crf_max, sizeof crf_max, v->crf_max, -1);
    print_or_null(maxrate, sizeof maxrate, v->maxrate_kbps, 0);
    print_or_null(bufsize, sizeof bufsize, v->bufsize_kbps, 0);
    if (done && rep->source_bytes > 0)
        snprintf(ratio, sizeof ratio, "%.3f", (double)out_size_bytes / (double)rep->source_bytes);
    else
        snprintf(ratio, sizeof ratio, "null");
    char codec[48];
    if (v->codec)
        snprintf(codec, sizeof codec, "\"%s\"", v->codec);
    else
        snprintf(codec, sizeof codec, "null");
    snprintf(out, size,
             ",\"video_codec\":%s,\"crf\":%s,\"crf_max\":%s,\"maxrate_kbps\":%s,"
             "\"bufsize_kbps\":%s,\"size_ratio\":%s",
             codec, crf, crf_max, maxrate, bufsize, ratio);
    /* What a box edit changed, after every key a host knows already. */
    size_t at = strlen(out);
    if (rep->box_edit && at < size)
        snprintf(out + at, size - at,
                 ",\"edited\":{\"matrices\":%d,\"index_moved\":%s,\"in_place\":%s}",
                 rep->matrices, rep->index_moved ? "true" : "false",
                 rep->in_place ? "true" : "false");
}

void job_run_in_slot(session *s, const char *out_request, const job_options *options,
                     job_output_file *outf, const struct timespec *started, job_report *report)
{
    enter_c_locale();

    job_run r;
    memset(&r, 0, sizeof r);
    monitor_init(&r.monitor, &s->cancel, s->error, sizeof s->error);
    r.s = s;
    input_init(&r.in);
    r.facts.vindex = -1;
    r.outf = outf;
    r.options = *options;
    r.max_ms = INT64_MIN;

    int rc = -1;
    muxer_traits muxer = output_traits_for(out_request);
    /* A file turned in place keeps its own name, .3gp too: it is written
     * by no muxer. */
    if (!muxer.name && !options->in_place)
        monitor_fail(&r.monitor, "unsupported output format");
    else if (job_open(&r, session_input_path(s), out_request, &muxer) < 0)
        ;
    else if (r.box_edit) {
        report_fill(&r, report);
        rc = job_edit_boxes(&r);
    } else if (output_create(&r.out, outf, s->out_path) == 0) {
        report_fill(&r, report);
        __atomic_store_n(&s->state, SPINDREL_JOB_RUNNING, __ATOMIC_RELEASE);
        rc = job_run_packets(&r);
    }
    job_close(&r);
    monitor_destroy(&r.monitor);

    __atomic_store_n(&s->elapsed_ms, ms_since(started), __ATOMIC_RELAXED);
    __atomic_store_n(&s->state, rc == 0 ? JOB_DONE : JOB_FAILED, __ATOMIC_RELEASE);
}
