/*
 * spindrel, engine build: the rotation jobs behind the two job slots. A job
 * runs on a worker thread of its own, started by engine_job_start, and
 * reports only through its slot; free and unload cancel and join it.
 */
#include "engine.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* What the engine keeps for a slot beside the slot record itself. */
struct engine_job {
    int32_t held;      /* claimed by a start, until the free that ends it */
    int32_t freeing;   /* a free of this slot is under way */
    int32_t has_thread;
    pthread_t thread;
    session *slot;
    struct timespec started;
    char out_request[1200]; /* the output the host asked for */
};

static engine_job g_jobs[2];

static int64_t ms_since(const struct timespec *t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)(t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

static void job_fail(session *s, const char *msg)
{
    snprintf(s->error, sizeof s->error, "%s", msg);
}

static void *job_worker(void *arg)
{
    engine_job *job = (engine_job *)arg;
    session *s = job->slot;
    job_fail(s, "engine not ready");
    __atomic_store_n(&s->elapsed_ms, ms_since(&job->started), __ATOMIC_RELAXED);
    __atomic_store_n(&s->state, JOB_FAILED, __ATOMIC_RELEASE);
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
    /* The slot is ours alone until in_use turns 1: no query reads it, and
     * the worker starts only after this. */
    memset(s, 0, sizeof *s);
    s->state = 1;
    s->degrees = (degrees % 360 + 360) % 360;
    memcpy(s->reserved_engine, in_path, strlen(in_path) + 1);
    s->job_handle = job;
    job->slot = s;
    job->has_thread = 0;
    memcpy(job->out_request, out_path, strlen(out_path) + 1);
    clock_gettime(CLOCK_MONOTONIC, &job->started);

    if (pthread_create(&job->thread, NULL, job_worker, job) != 0) {
        __atomic_store_n(&job->held, 0, __ATOMIC_RELEASE);
        return -5;
    }
    job->has_thread = 1;
    /* The id goes live only with a thread behind it, so every free finds
     * one to join. */
    __atomic_store_n(&s->in_use, 1, __ATOMIC_RELEASE);
    return id;
}

int engine_job_stop(int id)
{
    engine_job *job = &g_jobs[id];
    int32_t expect = 0;
    if (!__atomic_compare_exchange_n(&job->freeing, &expect, 1, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return 0;
    session *s = job->slot;
    __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
    if (job->has_thread) {
        pthread_join(job->thread, NULL);
        job->has_thread = 0;
    }
    return 1;
}

void engine_job_release(int id)
{
    engine_job *job = &g_jobs[id];
    __atomic_store_n(&job->freeing, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&job->held, 0, __ATOMIC_RELEASE);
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
    }
}
