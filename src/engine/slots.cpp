/*
 * spindrel, engine build: the two job slots behind the exports. A start
 * claims the lowest free slot and starts the job's worker thread (job.cpp);
 * a free claims the live job under the slot's lock, cancels and joins it,
 * and lets the slot go; unloading the library frees every job still in a
 * slot. A child forked meanwhile owns none of the parent's threads.
 */
#include "slots.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include "files.h"
#include "job.h"
#include "options.h"
#include "threads.h"

/* What the engine keeps for a slot beside the slot record itself. The
 * fields a free changes are changed under the slot's lock. */
struct engine_job {
    int32_t claimed; /* by a start, until the free that ends it */
    int32_t freeing; /* a free of this slot is under way */
    /* In a forked child: the parent's job, none of whose threads is here. */
    int32_t inherited;
    int32_t has_thread;
    pthread_t thread;
    session *slot;
    struct timespec started;
    char out_request[SESSION_PATH_MAX]; /* the output the host asked for */
    job_options options;
    /* The output's folder and temporary: kept past the worker, so that the
     * free deletes the temporary through the folder the job opened. */
    job_output_file out;
    job_report report; /* written by the worker before it publishes the running state */
    uint32_t generation; /* counts the frees that ended a job in this slot */
};

static engine_job g_jobs[2];
static pthread_mutex_t g_slot_locks[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
/* A free that finds another free of its slot under way waits on this, with
 * the slot's lock, for that free to end. */
static pthread_cond_t g_slot_freed[2] = {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER};
/* The slot records, known from the first start on: unloading frees the
 * jobs in them. */
static session *g_slots;

static void *slot_worker(void *arg)
{
    engine_job *job = (engine_job *)arg;
    job_run_in_slot(job->slot, job->out_request, &job->options, &job->out, &job->started,
                    &job->report);
    return NULL;
}

/* A path must fit its field with its terminator. */
static int path_fits(const char *p)
{
    return p && p[0] != '\0' && strnlen(p, SESSION_PATH_MAX) < SESSION_PATH_MAX;
}

int engine_job_start(session *slots, const char *in_path, const char *out_path, int degrees,
                     const char *options)
{
    /* The output's name is what the result will name: one that it could
     * not name exactly is refused here, before any slot is taken. */
    if (!path_fits(in_path) || !path_fits(out_path) || !output_path_publishable(out_path) ||
        degrees % 90 != 0)
        return SPINDREL_START_BAD_ARGUMENT;
    job_options opt;
    int refused = job_options_parse(options, &opt);
    if (refused)
        return refused;
    int id = -1;
    for (int i = 0; i < 2 && id < 0; i++) {
        int32_t expect = 0;
        if (__atomic_compare_exchange_n(&g_jobs[i].claimed, &expect, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            id = i;
    }
    if (id < 0)
        return SPINDREL_START_BUSY;
    jobs_claimed_add(1);

    engine_job *job = &g_jobs[id];
    session *s = &slots[id];
    engine_slot_lock(id);
    /* Under the slot's lock no query reads the record while it is filled;
     * the worker starts only after this. */
    memset((char *)s + sizeof s->in_use, 0, sizeof *s - sizeof s->in_use);
    s->state = SPINDREL_JOB_OPENING;
    s->degrees = (degrees % 360 + 360) % 360;
    memcpy(session_input_path(s), in_path, strlen(in_path) + 1);
    s->job_handle = job;
    job->slot = s;
    __atomic_store_n(&g_slots, slots, __ATOMIC_RELEASE);
    job->has_thread = 0;
    memcpy(job->out_request, out_path, strlen(out_path) + 1);
    job->options = opt;
    output_file_init(&job->out);
    clock_gettime(CLOCK_MONOTONIC, &job->started);

    if (pthread_create(&job->thread, NULL, slot_worker, job) != 0) {
        engine_slot_unlock(id);
        jobs_claimed_add(-1);
        __atomic_store_n(&job->claimed, 0, __ATOMIC_RELEASE);
        return SPINDREL_START_NO_THREAD;
    }
    job->has_thread = 1;
    /* The id goes live only with a thread behind it, so every free finds
     * one to join. */
    __atomic_store_n(&s->in_use, 1, __ATOMIC_RELEASE);
    engine_slot_unlock(id);
    return id;
}

free_ticket engine_free_claim(session *slots, int id)
{
    free_ticket t = {id, FREE_NOTHING, 0};
    if ((unsigned)id > 1u)
        return t;
    engine_job *job = &g_jobs[id];
    session *s = &slots[id];
    pthread_mutex_lock(&g_slot_locks[id]);
    if (__atomic_load_n(&s->in_use, __ATOMIC_ACQUIRE)) {
        t.generation = job->generation;
        if (job->freeing) {
            t.claim = FREE_UNDER_WAY;
        } else {
            t.claim = FREE_CLAIMED;
            job->freeing = 1;
            __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
        }
    }
    pthread_mutex_unlock(&g_slot_locks[id]);
    return t;
}

void engine_free_stop(const free_ticket *t)
{
    if (t->claim != FREE_CLAIMED)
        return;
    /* No start can reach this slot's thread while the claim holds it. */
    engine_job *job = &g_jobs[t->id];
    if (job->has_thread) {
        pthread_join(job->thread, NULL);
        job->has_thread = 0;
    }
}

void engine_free_end(session *slots, const free_ticket *t)
{
    if (t->claim == FREE_NOTHING)
        return;
    int id = t->id;
    engine_job *job = &g_jobs[id];
    pthread_mutex_lock(&g_slot_locks[id]);
    if (t->claim == FREE_UNDER_WAY) {
        /* Like the free under way, this one returns only once the job's
         * threads have stopped and the slot is let go; a job started in the
         * slot afterwards is not its job. */
        while (job->generation == t->generation)
            pthread_cond_wait(&g_slot_freed[id], &g_slot_locks[id]);
        pthread_mutex_unlock(&g_slot_locks[id]);
        return;
    }
    session *s = &slots[id];
    /* Only a job that finished successfully keeps its output file: the
     * temporary goes unless the finished file went into place, through the
     * folder the job opened and only while it is the file the job created.
     * A forked child closes its copies of the parent's job's descriptors
     * and deletes nothing: the file is the parent's, whose free decides. */
    if (job->out.linked || job->inherited)
        output_file_close(&job->out);
    else
        output_file_discard(&job->out);
    s->job_handle = NULL;
    __atomic_store_n(&s->in_use, 0, __ATOMIC_RELEASE);
    job->generation++;
    job->freeing = 0;
    /* The child's count never held the parent's job. */
    if (!job->inherited)
        jobs_claimed_add(-1);
    job->inherited = 0;
    __atomic_store_n(&job->claimed, 0, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&g_slot_freed[id]);
    pthread_mutex_unlock(&g_slot_locks[id]);
}

void engine_job_free(session *slots, int id)
{
    free_ticket t = engine_free_claim(slots, id);
    engine_free_stop(&t);
    engine_free_end(slots, &t);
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

/* What a forked child reads of a job that was opening or running in the
 * parent: it goes on there, and ends here. */
static const char kInheritedError[] = "the job runs in the parent process";

/* Around a fork, the standard pattern: the prepare handler takes the slots'
 * locks and the stages' registry lock, in that order, so that no other
 * thread holds one mid-change when the process is copied; the parent's
 * handler and the child's give them back. */
static void slots_fork_prepare(void)
{
    pthread_mutex_lock(&g_slot_locks[0]);
    pthread_mutex_lock(&g_slot_locks[1]);
    stage_fork_prepare();
}

static void slots_fork_parent(void)
{
    stage_fork_parent();
    pthread_mutex_unlock(&g_slot_locks[1]);
    pthread_mutex_unlock(&g_slot_locks[0]);
}

/* The child has only the thread that forked: none of the workers, and none
 * of the frees and starts other threads had under way. A job in a slot
 * stays there, so that the host's ids keep naming what they named and no
 * job of the child's takes an id the host still holds; a job that had ended
 * reads as it ended, one still opening or running reads as failed. Its free
 * joins nothing and deletes nothing. A start that had claimed a slot
 * without filling it yet lets it go. */
static void slots_fork_child(void)
{
    stage_fork_child();
    session *slots = __atomic_load_n(&g_slots, __ATOMIC_ACQUIRE);
    for (int i = 0; i < 2; i++) {
        engine_job *job = &g_jobs[i];
        job->has_thread = 0;
        job->freeing = 0;
        if (slots && __atomic_load_n(&slots[i].in_use, __ATOMIC_ACQUIRE)) {
            session *s = &slots[i];
            job->inherited = 1;
            int state = __atomic_load_n(&s->state, __ATOMIC_ACQUIRE);
            if (state != SPINDREL_JOB_DONE && state != SPINDREL_JOB_FAILED) {
                memcpy(s->error, kInheritedError, sizeof kInheritedError);
                __atomic_store_n(&s->state, SPINDREL_JOB_FAILED, __ATOMIC_RELEASE);
            }
        } else {
            __atomic_store_n(&job->claimed, 0, __ATOMIC_RELEASE);
        }
        /* A free of the parent's that waited on it still counts there. */
        pthread_cond_init(&g_slot_freed[i], NULL);
    }
    pthread_mutex_unlock(&g_slot_locks[1]);
    pthread_mutex_unlock(&g_slot_locks[0]);
}

/* At load, before any job can start. The loader takes the handlers away
 * again when it unloads the library. */
__attribute__((constructor)) static void engine_load(void)
{
    pthread_atfork(slots_fork_prepare, slots_fork_parent, slots_fork_child);
}

/* Unloading the library with a job running (dlclose, process exit) would
 * pull the code from under its worker: every job still in a slot is freed
 * first, as a host's free would, or waited for when a free of it is under
 * way; then the encoders of cancelled jobs still closing are waited for. */
__attribute__((destructor)) static void engine_unload(void)
{
    session *slots = __atomic_load_n(&g_slots, __ATOMIC_ACQUIRE);
    if (!slots)
        return;
    for (int i = 0; i < 2; i++)
        engine_job_free(slots, i);
    stage_threads_wait();
}

void engine_job_report_keys(const session *s, int state, char *out, size_t size)
{
    out[0] = '\0';
    const engine_job *job = (const engine_job *)s->job_handle;
    if (!job || (state != SPINDREL_JOB_RUNNING && state != SPINDREL_JOB_DONE))
        return;
    job_report_keys(&job->report, __atomic_load_n(&s->out_size_bytes, __ATOMIC_ACQUIRE),
                    state == SPINDREL_JOB_DONE, out, size);
}
