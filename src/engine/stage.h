/*
 * What every stage of a job shares, and nothing else: the job's first
 * failure with the lock and signal both threads wait on, the cancel flag of
 * its slot, and the one way the job opens a decoder. A leaf: it knows
 * neither the slot record nor any stage.
 */
#ifndef SPINDREL_ENGINE_STAGE_H
#define SPINDREL_ENGINE_STAGE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

/* The job's first failure. The reader and the writer both report through
 * it; the first report wins and wakes the other thread so that it stops
 * too. lock and changed also guard the job's queue (job.cpp). */
struct job_fault {
    pthread_mutex_t lock;
    pthread_cond_t changed; /* an item, a free place, the end or a failure */
    int32_t failed;         /* set once, under lock; read atomically */
    const int32_t *cancel;  /* the slot's cancel flag */
    char *error;            /* the slot's error text, written once under lock */
    size_t error_cap;
};

void fault_init(job_fault *f, const int32_t *cancel, char *error, size_t error_cap);
void fault_destroy(job_fault *f);

int fault_cancelled(const job_fault *f);
int fault_failed(const job_fault *f);

/* Records msg as the job's failure unless one came first. Returns -1. */
int fault_set(job_fault *f, const char *msg);

/* A failure of an FFmpeg call: "what: FFmpeg's message", or "cancelled"
 * when the call gave up because the job was cancelled. Returns -1. */
int fault_av(job_fault *f, const char *what, int err);

/* An AVIOInterruptCB callback over a job_fault: a blocked read or write
 * returns once the job is cancelled or has failed on the other side. */
int fault_interrupt(void *fault);

/* Jobs held in the two slots, counted by slots.cpp as they start and are
 * released. */
void jobs_held_add(int delta);
int jobs_held(void);

/* Threads for a job's decoder and for its encoder, from the cores the
 * process may run on (its CPU affinity). A job alone gives its decoder one
 * a core, four at most, and leaves the encoder's count to libx264, which
 * sizes itself to the same cores. With both slots busy each job takes half
 * of the cores for its decoder (four at most) and one more for its encoder,
 * so that the two jobs share the cores instead of each sizing itself to all
 * of them: the same speed for less memory (frame threads hold pictures). */
int job_decoder_threads(void);
int job_encoder_threads(void);

/* Opens the decoder of stream ist into *out (set even when the opening
 * fails, so that the caller's close frees it). */
int open_decoder(job_fault *f, const AVStream *ist, AVCodecContext **out);

#endif /* SPINDREL_ENGINE_STAGE_H */
