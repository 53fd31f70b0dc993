/*
 * The job's monitor, a room of its own: the first failure of the job (its
 * error text, "cancelled"), the cancel flag of its slot, and the lock and
 * signal its two threads wait on. A leaf.
 */
#ifndef SPINDREL_ENGINE_MONITOR_H
#define SPINDREL_ENGINE_MONITOR_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

/* The job's monitor: its first failure, and the lock and signal both
 * threads wait on. The reader and the writer both report through it; the
 * first report wins and wakes the other thread so that it stops too. lock
 * and changed also guard the job's queue (job.cpp). */
struct job_monitor {
    pthread_mutex_t lock;
    pthread_cond_t changed; /* an item, a free place, the end or a failure */
    int32_t failed;         /* set once, under lock; read atomically */
    const int32_t *cancel;  /* the slot's cancel flag */
    char *error;            /* the slot's error text, written once under lock */
    size_t error_cap;
};

void monitor_init(job_monitor *f, const int32_t *cancel, char *error, size_t error_cap);
void monitor_destroy(job_monitor *f);

int monitor_cancelled(const job_monitor *f);
int monitor_failed(const job_monitor *f);

/* Records msg as the job's failure unless one came first. Returns -1. */
int monitor_fail(job_monitor *f, const char *msg);

/* A failure of an FFmpeg call: "what: FFmpeg's message", or "cancelled"
 * when the call gave up because the job was cancelled. Returns -1. */
int monitor_fail_av(job_monitor *f, const char *what, int err);

/* An AVIOInterruptCB callback over a job_monitor: a blocked read or write
 * returns once the job is cancelled or has failed on the other side. */
int monitor_interrupt(void *monitor);

#endif /* SPINDREL_ENGINE_MONITOR_H */
