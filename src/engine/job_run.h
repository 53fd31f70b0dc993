/*
 * The job in flight, shared by the job's own rooms: job.cpp (opening,
 * closing, the plans' table, the result), job_threads.cpp (the reader and
 * the writer, the queue between them, the one write path's progress) and
 * job_boxes.cpp (the box edit). No stage includes it.
 */
#ifndef SPINDREL_ENGINE_JOB_RUN_H
#define SPINDREL_ENGINE_JOB_RUN_H

#include <stdint.h>

#include "../session.h"
#include "audio.h"
#include "boxes.h"
#include "encode.h"
#include "files.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "picture.h"
#include "plan.h"
#include "stage.h"
#include "subtitle.h"
#include "video.h"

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
    picture_info picture; /* depth, levels and HDR metadata of the video */
    video_format emitted; /* the turned pictures */
    encode_ctx enc;
    encode_facts encoded; /* the encoder's packets' time base, what it chose */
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
    input_facts facts;   /* what the input stage said of the input */
    int turn;            /* quarter turns clockwise of the video, 0 to 3 */
    job_options options; /* the host's, parsed at start */
    output_ctx out;
    job_output_file *outf;     /* the output's folder and temporary (the slot's) */
    const muxer_traits *muxer; /* the output's container, read from its name */
    job_stream *streams;       /* per input stream */
    AVPacket *pkt;             /* reader: the packet read */
    AVPacket *opkt;            /* writer: a packet from an encoder */
    int64_t frames;
    int64_t max_ms;
    int box_edit; /* a lossless turn made as an edit of the input's boxes */
    box_ctx boxes;
    box_facts edited; /* what the box room found, as it opened */
};

/* What each plan does with its stream at each step of the job; NULL:
 * nothing. open runs on the worker before both threads start; read on the
 * reader for each packet of the stream; write on the writer for each item
 * of the stream; flush on the writer once every item is written; close
 * when the job ends, on every path. The table is in job.cpp. */
struct plan_steps {
    int (*open)(job_run *r, const AVStream *ist);
    int (*read)(job_run *r, AVPacket *pkt, int index);
    int (*write)(job_run *r, job_item *it);
    int (*flush)(job_run *r, int index);
    void (*close)(job_stream *st);
};
const plan_steps *steps_of(enum stream_plan plan);

/* The job's threads run in the C locale (job_threads.cpp). */
void enter_c_locale(void);

/* Whether the job copies every stream it keeps (job.cpp). */
int job_copies_only(const job_run *r);

/* The two threads (job_threads.cpp). */
void job_item_free(job_item *it);
int job_encodes_video(const job_run *r);
/* Every packet to the output, then the encoders' flush and the end of the
 * file. */
int job_run_packets(job_run *r);

/* The plans' read, write and flush steps (job_threads.cpp). */
int job_queue_packet(job_run *r, AVPacket *pkt, int index);
int job_decode_video_packet(job_run *r, AVPacket *pkt, int index);
int job_write_frame(job_run *r, job_item *it);
int job_write_audio(job_run *r, job_item *it);
int job_write_subtitle(job_run *r, job_item *it);
int job_write_copy(job_run *r, job_item *it);
int job_flush_audio(job_run *r, int index);

/* The box edit (job_boxes.cpp): its plan, once the job is open, and the
 * edit itself, into place or in place. */
int job_open_boxes(job_run *r);
int job_edit_boxes(job_run *r);

#endif /* SPINDREL_ENGINE_JOB_RUN_H */
