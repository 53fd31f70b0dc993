/*
 * spindrel, engine build: the two job slots behind the exports. A start
 * claims the lowest free slot and starts the job's worker thread (job.cpp);
 * a free cancels and joins it in two steps around spindrel.cpp's release of
 * the record; unloading the library joins every job still running.
 */
#include "slots.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include "files.h"
#include "job.h"
#include "stage.h"

/* What the engine keeps for a slot beside the slot record itself. */
struct engine_job {
    int32_t held;    /* claimed by a start, until the free that ends it */
    int32_t freeing; /* a free of this slot is under way */
    int32_t has_thread;
    pthread_t thread;
    session *slot;
    struct timespec started;
    char out_request[1200]; /* the output the host asked for */
    /* The output's folder and temporary: kept past the worker, so that the
     * free deletes the temporary through the folder the job opened. */
    job_output_file out;
    uint32_t generation; /* counts the frees that ended a job in this slot */
};

static engine_job g_jobs[2];
static pthread_mutex_t g_slot_locks[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
/* A second free of a slot waits on this for the first to end. */
static pthread_mutex_t g_free_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_freed = PTHREAD_COND_INITIALIZER;

static void *slot_worker(void *arg)
{
    engine_job *job = (engine_job *)arg;
    job_run_in_slot(job->slot, job->out_request, &job->out, &job->started);
    return NULL;
}

/* A path must fit its 1,200-byte field with its terminator. */
static int path_fits(const char *p) { return p && p[0] != '\0' && strnlen(p, 1200) < 1200; }

int engine_job_start(session *slots, const char *in_path, const char *out_path, int degrees)
{
    /* The output's name is what the result will name: one that it could
     * not name exactly is refused here, before any slot is taken. */
    if (!path_fits(in_path) || !path_fits(out_path) || !output_path_publishable(out_path) ||
        degrees % 90 != 0)
        return SPINDREL_START_BAD_ARGUMENT;
    int id = -1;
    for (int i = 0; i < 2 && id < 0; i++) {
        int32_t expect = 0;
        if (__atomic_compare_exchange_n(&g_jobs[i].held, &expect, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            id = i;
    }
    if (id < 0)
        return SPINDREL_START_BUSY;
    jobs_held_add(1);

    engine_job *job = &g_jobs[id];
    session *s = &slots[id];
    engine_slot_lock(id);
    /* Under the slot's lock no query reads the record while it is filled;
     * the worker starts only after this. */
    memset((char *)s + sizeof s->in_use, 0, sizeof *s - sizeof s->in_use);
    s->state = SPINDREL_JOB_OPENING;
    s->degrees = (degrees % 360 + 360) % 360;
    memcpy(s->reserved_engine, in_path, strlen(in_path) + 1);
    s->job_handle = job;
    job->slot = s;
    job->has_thread = 0;
    memcpy(job->out_request, out_path, strlen(out_path) + 1);
    output_file_init(&job->out);
    clock_gettime(CLOCK_MONOTONIC, &job->started);

    if (pthread_create(&job->thread, NULL, slot_worker, job) != 0) {
        engine_slot_unlock(id);
        jobs_held_add(-1);
        __atomic_store_n(&job->held, 0, __ATOMIC_RELEASE);
        return SPINDREL_START_NO_THREAD;
    }
    job->has_thread = 1;
    /* The id goes live only with a thread behind it, so every free finds
     * one to join. */
    __atomic_store_n(&s->in_use, 1, __ATOMIC_RELEASE);
    engine_slot_unlock(id);
    return id;
}

int engine_job_stop(int id)
{
    engine_job *job = &g_jobs[id];
    int32_t expect = 0;
    if (!__atomic_compare_exchange_n(&job->freeing, &expect, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        /* Another free of this job is under way: like it, this one returns
         * only once the job's threads have stopped and the slot is let go. */
        pthread_mutex_lock(&g_free_lock);
        uint32_t gen = job->generation;
        while (__atomic_load_n(&job->freeing, __ATOMIC_ACQUIRE) && job->generation == gen)
            pthread_cond_wait(&g_freed, &g_free_lock);
        pthread_mutex_unlock(&g_free_lock);
        return 0;
    }
    session *s = job->slot;
    __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
    if (job->has_thread) {
        pthread_join(job->thread, NULL);
        job->has_thread = 0;
    }
    return 1;
}

void engine_slot_lock(int id)
{
    if ((unsigned)id <= 1u)
        pthread_mutex_lock(&g_slot_locks[id]);
}

void engine_slot_unlock(int id)
{
    if ((unsigned)id <= 1u)
        pthread_mutex_unlock(&g_slot_locks[id]);
}

void engine_job_discard(int id)
{
    engine_job *job = &g_jobs[id];
    if (job->out.linked)
        output_file_close(&job->out);
    else
        output_file_discard(&job->out);
}

void engine_job_release(int id)
{
    engine_job *job = &g_jobs[id];
    pthread_mutex_lock(&g_free_lock);
    job->generation++;
    __atomic_store_n(&job->freeing, 0, __ATOMIC_RELEASE);
    jobs_held_add(-1);
    __atomic_store_n(&job->held, 0, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&g_freed);
    pthread_mutex_unlock(&g_free_lock);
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
        /* An unfinished job's temporary goes with it, as a free would. */
        engine_job_discard(i);
    }
}
