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
 * output (output.cpp) writes them. The stages do not know each other: the
 * job hands values from one to the next, each stage taking a request and
 * giving back its facts, and the plan (plan.cpp) says what each stream
 * becomes. This file opens and closes the job; the pass is split over two
 * threads joined by a short queue (job_threads.cpp), so that decoding and
 * turning the next pictures overlaps encoding the last ones: a reader
 * (input, video) and the worker itself as the writer (encoder, audio,
 * subtitles, output). A job that only copies has nothing to overlap and
 * runs on the worker alone; a lossless turn of an MP4-family file edits
 * its boxes instead (job_boxes.cpp).
 * Each stage is closed on every path by job_close, in reverse order, after
 * both threads are done; nothing else frees FFmpeg objects but the
 * encoder's own thread (encode.cpp), which runs its blocking calls and
 * closes it, after the job when the job was cancelled while it was busy.
 */
#include "job.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "input_limits.h"
#include "job_run.h"

static int64_t ms_since(const struct timespec *t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)(t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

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
    encode_request req = {
        vs->emitted,
        "",
        &r->options,
        ist->codecpar->codec_id,
        encode_source_rate(in->fmt, ist, in->size),
        encode_source_largest_frame(in->fmt->streams[ist->index]),
        in->total_ms > 0 ? in->total_ms : 0,
        output_format(&r->out),
        output_global_header(&r->out),
    };
    picture_x265_params(&vs->picture, req.x265_hdr, sizeof req.x265_hdr);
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
    const input_facts *in = &r->facts;
    subtitle_ctx *t = &r->streams[ist->index].subtitle;
    int w = 0, h = 0;
    if (in->vindex >= 0) {
        const AVCodecParameters *vpar = in->fmt->streams[in->vindex]->codecpar;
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
int job_copies_only(const job_run *r)
{
    const input_facts *in = &r->facts;
    for (unsigned i = 0; i < in->nb_streams; i++)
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
    const unsigned n = r->facts.nb_streams;
    int64_t samples = 0, media_bytes = 0;
    for (unsigned i = 0; i < n; i++) {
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

/* Opens the input and works out what the job will write, all before the
 * output file exists. */
static int job_open(job_run *r, const char *in_path, const char *out_path,
                    const muxer_traits *muxer)
{
    session *s = r->s;
    /* Filled by the input stage as it opens. */
    const input_facts *in = &r->facts;
    const int in_place = r->options.in_place;
    r->muxer = muxer;
    int lossless = r->options.mode == JOB_MODE_LOSSLESS;
    if (plan_check_container(lossless, in_place, muxer, &r->monitor) < 0)
        return -1;
    if (input_open(&r->in, in_path, &r->monitor, &r->facts) < 0)
        return -1;
    __atomic_store_n(&s->total_ms, in->total_ms, __ATOMIC_RELAXED);
    if (input_choose_video(&r->in, &r->facts) < 0)
        return -1;
    plan_turn turn;
    int planned = plan_turn_for(in, s->degrees, lossless, &turn, &r->monitor);
    r->turn = turn.turn;
    if (planned < 0)
        return -1;
    /* A file of the MP4 and MOV family is turned by editing its boxes:
     * every byte the turn does not change stays, including what no muxer
     * would write again. Another container has no boxes to edit and is
     * remuxed; a file written in place must be one of the family. */
    if (plan_box_edit(in, lossless, in_place, &r->box_edit, &r->monitor) < 0)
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
    int same = output_file_is(r->outf, in->fd);
    if (in_place && !same)
        return monitor_fail(&r->monitor, "in place: the output is not the input");
    if (!in_place && same)
        return monitor_fail(&r->monitor, "output is the input");
    if (r->box_edit)
        return job_open_boxes(r);

    if (output_open(&r->out, out_path, muxer, in->fmt, &r->monitor) < 0 ||
        output_add_chapters(&r->out, in->fmt, in->start) < 0)
        return -1;

    unsigned n = in->nb_streams;
    /* Zeroed: every stream dropped, with nothing to close, until planned. */
    r->streams = (job_stream *)av_calloc(n, sizeof *r->streams);
    r->pkt = av_packet_alloc();
    r->opkt = av_packet_alloc();
    if (!r->streams || !r->pkt || !r->opkt)
        return monitor_fail_av(&r->monitor, "open", AVERROR(ENOMEM));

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
    const unsigned n = r->facts.nb_streams;
    if (r->streams)
        for (unsigned i = 0; i < n; i++) {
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

const plan_steps *steps_of(enum stream_plan plan) { return &k_plan_steps[plan]; }

static void report_fill(const job_run *r, job_report *rep)
{
    const input_facts *in = &r->facts;
    const int in_place = r->options.in_place;
    const box_facts *edited = &r->edited;
    rep->source_bytes = in->size;
    rep->box_edit = r->box_edit;
    rep->matrices = edited->matrices_changed;
    rep->index_moved = r->box_edit && !edited->index_first && !in_place;
    rep->in_place = in_place;
    if (job_encodes_video(r)) {
        rep->video = r->streams[in->vindex].encoded.chosen;
        return;
    }
    /* A copy, or no video at all. */
    rep->video = encode_choice{NULL, -1, -1, 0, 0};
    if (in->vindex >= 0)
        rep->video.codec = avcodec_get_name(in->fmt->streams[in->vindex]->codecpar->codec_id);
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
