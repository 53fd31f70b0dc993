/*
 * The job's input: opened on a descriptor of its own when it is a named
 * pipe, read with the job's interrupt, its video stream and the turn that
 * stream needs, and what the job does with each stream.
 */
#ifndef SPINDREL_ENGINE_INPUT_H
#define SPINDREL_ENGINE_INPUT_H

#include <stdint.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "files.h"
#include "stage.h"

struct input_ctx {
    AVFormatContext *fmt;
    job_input_file file; /* the input, through the job's own descriptor */
    int32_t nested;      /* a demuxer asked to open a further input */
    unsigned nb_streams; /* streams known at open; later ones are left out */
    int vindex;          /* the video stream */
    int rotation;        /* the video's display rotation, clockwise: 0, 90, 180 or 270 */
    int mirrored;        /* the picture is shown flipped left to right before the rotation */
    int64_t total_ms;    /* 0 when the container does not say */
    int64_t start;       /* in AV_TIME_BASE; input_read moves every packet back by it */
    int64_t byte_budget; /* packet bytes a regular file may give, or 0: no bound */
    int64_t bytes_read;  /* packet bytes given so far */
    job_monitor *monitor;
};

/* What the job does with one input stream. */
enum stream_plan {
    PLAN_DROP,   /* left out: further video, data, attachments and
                    subtitles the container cannot carry */
    PLAN_COPY,   /* copied packet for packet */
    PLAN_ENCODE, /* the video, decoded, turned (or left upright) and encoded
                    anew */
    PLAN_AAC,    /* audio the container does not take, re-encoded to AAC */
    PLAN_TEXT,   /* text subtitles the container does not take, converted to
                    its own text codec */
    PLAN_ATTACH, /* a file carried in the output's header, no packets: fonts,
                    and cover art in Matroska */
};

/* A context with nothing open, for input_close, before any input_open. */
void input_init(input_ctx *in);

/* Opens path and reads its stream information, and says what it found in
 * *facts (the video not chosen yet: vindex -1). Every path through it
 * leaves the context for input_close. */
int input_open(input_ctx *in, const char *path, job_monitor *f, input_facts *facts);

/* Finds the video stream and reads its rotation from its display matrix
 * and whether it mirrors (a rotation that is not a quarter turn fails the
 * job), into *facts as well. Without video but with sound, vindex stays
 * -1: nothing to turn. */
int input_choose_video(input_ctx *in, input_facts *facts);

/* The plan of stream i of an input whose video stream is the job's when
 * is_video, for a container that takes the stream's codec when takes.
 * Subtitles are planned by subtitle_plan_for. */
enum stream_plan stream_plan_for(int is_video, enum AVMediaType type, int turn, int takes);

/* The plan of a subtitle stream: text subtitles copied where the container
 * takes them and converted where it does not; bitmap subtitles copied
 * where it takes them, but never into MP4 or MOV (mov_family), whose
 * players show none. */
enum stream_plan subtitle_plan_for(int text, int bitmap, int mov_family, int takes);

/* Where the output keeps what a file carries beside its media. */
enum attached_home {
    ATTACHED_NONE,   /* MOV: its writer writes no cover, and no attachment */
    ATTACHED_COVER,  /* MP4, M4V: a cover, as iTunes reads it; no attachment */
    ATTACHED_HEADER, /* Matroska: covers and fonts alike, as attachments */
};

/* The plan of cover art (an attached picture: cover) or another attachment
 * (an ASS script's fonts) for an output that keeps them in home: copied as
 * it is, never turned, where the container takes its codec; refused when
 * the muxer has refused a copy of it. */
enum stream_plan attached_plan_for(int cover, enum attached_home home, int takes, int refused);

/* The plan of input stream i for the output format ofmt (of the MP4 and MOV
 * family or not), the video turned turn quarter turns; refused when the
 * muxer has refused a copy of it. */
enum stream_plan input_stream_plan(const input_ctx *in, unsigned i, int turn,
                                   const AVOutputFormat *ofmt, int mov_family, int refused);

/* Whether stream i starts with frames its edit list trims (decoded, never
 * shown). */
int input_starts_trimmed(const input_ctx *in, unsigned i);

/* How many packets stream i will give at most, as the index of an MP4 or
 * MOV input counts its samples of at least a byte (the demuxer reads from
 * that index alone and gives no packet for an empty sample), and their
 * bytes into *bytes; or -1 where the index may not hold them all yet
 * (another container, a fragmented file whose later fragments are read as
 * they come) or counts more than the file holds (edit lists that replay
 * it). */
int64_t input_indexed_packets(const input_ctx *in, unsigned i, int64_t *bytes);

/* Reads the next packet: 1 with one, 0 at the end of the input, -1 when
 * the read failed (the failure is recorded). */
int input_read(input_ctx *in, AVPacket *pkt);

void input_close(input_ctx *in);

#endif /* SPINDREL_ENGINE_INPUT_H */
