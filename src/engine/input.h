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
