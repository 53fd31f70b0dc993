/*
 * The job's two threads: the reader (input, video) and the worker itself as
 * the writer (encoder, audio, subtitles, output), joined by a short queue
 * whose items carry their stream and its time base; a job that only copies
 * runs on the worker alone. Progress goes into the slot as packets are
 * written.
 */
#include "job_run.h"

#include <locale.h>
#include <pthread.h>

#include "../c_locale.h"

/* FFmpeg's error texts come through strerror, which follows the thread's
 * locale: the job's threads run in the C locale the exports use, so that
 * the texts are plain English whatever the host set. */
void enter_c_locale(void)
{
    locale_t c = c_locale();
    if (c)
        uselocale(c);
}

void job_item_free(job_item *it)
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

/* ---- The two threads ------------------------------------------------------------ */

int job_encodes_video(const job_run *r)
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
int job_queue_packet(job_run *r, AVPacket *pkt, int index)
{
    job_item it = {NULL, av_packet_alloc(), index, r->facts.fmt->streams[index]->time_base};
    if (!it.packet)
        return monitor_fail_av(&r->monitor, "read", AVERROR(ENOMEM));
    av_packet_move_ref(it.packet, pkt);
    return queue_push(r, it);
}

int job_decode_video_packet(job_run *r, AVPacket *pkt, int index)
{
    (void)index;
    return job_decode_video(r, pkt);
}

/* The writer's half of an item, for each plan. */
int job_write_frame(job_run *r, job_item *it)
{
    AVFrame *frame = it->frame;
    it->frame = NULL;
    if (encode_send(&r->streams[it->stream].enc, frame) < 0)
        return -1;
    return job_drain_video(r);
}

int job_write_audio(job_run *r, job_item *it)
{
    if (audio_send(&r->streams[it->stream].audio, it->packet) < 0)
        return -1;
    return job_drain_audio(r, it->stream);
}

int job_write_subtitle(job_run *r, job_item *it)
{
    subtitle_ctx *t = &r->streams[it->stream].subtitle;
    int rc = subtitle_convert(t, it->packet, r->opkt);
    if (rc <= 0)
        return rc;
    return job_write(r, r->opkt, t->enc->time_base, it->stream);
}

int job_write_copy(job_run *r, job_item *it)
{
    if (output_drops_trimmed(&r->out, it->packet, it->stream == r->facts.vindex))
        return 0;
    return job_write(r, it->packet, it->time_base, it->stream);
}

/* The AAC encoder's delayed packets. */
int job_flush_audio(job_run *r, int index)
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
int job_run_packets(job_run *r)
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
