/*
 * The count of jobs in the slots, the stages' threads that may outlive their
 * job, and the threads a job's codecs take.
 */
#include "threads.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int32_t g_jobs_claimed;

void jobs_claimed_add(int delta) { __atomic_add_fetch(&g_jobs_claimed, delta, __ATOMIC_ACQ_REL); }

int jobs_claimed(void) { return __atomic_load_n(&g_jobs_claimed, __ATOMIC_ACQUIRE); }

/* The stages' threads: started here and joined here, once they have called
 * stage_thread_end, by the next start or the unload. A thread that has
 * ended runs none of this library's code after its join. */
enum { STAGE_THREADS_MAX = 8 };

struct stage_thread {
    pthread_t thread;
    int used;
    int ended;
};

static stage_thread g_stage_threads[STAGE_THREADS_MAX];
static pthread_mutex_t g_stage_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_stage_ended = PTHREAD_COND_INITIALIZER;

/* Under g_stage_lock. The threads joined have called stage_thread_end and
 * take the lock no more. Returns how many are still running. */
static int stage_threads_reap(void)
{
    int running = 0;
    for (int i = 0; i < STAGE_THREADS_MAX; i++) {
        stage_thread *t = &g_stage_threads[i];
        if (t->used && t->ended) {
            pthread_join(t->thread, NULL);
            t->used = 0;
        }
        running += t->used;
    }
    return running;
}

int stage_thread_start(void *(*fn)(void *), void *arg)
{
    pthread_mutex_lock(&g_stage_lock);
    for (;;) {
        stage_threads_reap();
        for (int i = 0; i < STAGE_THREADS_MAX; i++) {
            stage_thread *t = &g_stage_threads[i];
            if (t->used)
                continue;
            /* Started under the lock: its stage_thread_end finds it. */
            int rc = pthread_create(&t->thread, NULL, fn, arg) == 0 ? 0 : -1;
            t->used = rc == 0;
            t->ended = 0;
            pthread_mutex_unlock(&g_stage_lock);
            return rc;
        }
        /* Every place taken by threads still closing: one ends within a
         * frame's encoding time. */
        pthread_cond_wait(&g_stage_ended, &g_stage_lock);
    }
}

void stage_thread_end(void)
{
    pthread_mutex_lock(&g_stage_lock);
    for (int i = 0; i < STAGE_THREADS_MAX; i++)
        if (g_stage_threads[i].used && pthread_equal(g_stage_threads[i].thread, pthread_self()))
            g_stage_threads[i].ended = 1;
    pthread_cond_broadcast(&g_stage_ended);
    pthread_mutex_unlock(&g_stage_lock);
}

void stage_threads_wait(void)
{
    pthread_mutex_lock(&g_stage_lock);
    while (stage_threads_reap() > 0)
        pthread_cond_wait(&g_stage_ended, &g_stage_lock);
    pthread_mutex_unlock(&g_stage_lock);
}

void stage_fork_prepare(void) { pthread_mutex_lock(&g_stage_lock); }

void stage_fork_parent(void) { pthread_mutex_unlock(&g_stage_lock); }

void stage_fork_child(void)
{
    /* The threads listed are the parent's: none of them will ever end
     * here, and none is the child's to join. Nor are the jobs in the slots
     * the child's: none of them takes a core of the child's. */
    memset(g_stage_threads, 0, sizeof g_stage_threads);
    __atomic_store_n(&g_jobs_claimed, 0, __ATOMIC_RELEASE);
    /* Threads of the parent's that were waiting on the signal still count
     * in its copy, and a broadcast here could wait for them to wake. */
    pthread_cond_init(&g_stage_ended, NULL);
    pthread_mutex_unlock(&g_stage_lock);
}

int cores_allowed(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int job_share(void)
{
    int jobs = jobs_claimed();
    if (jobs < 2)
        return 0;
    int share = cores_allowed() / jobs;
    return share > 0 ? share : 1;
}

/* A decoder's frame threads each hold a picture in the making and a copy of
 * the decoder's state (12 MiB a picture at 2160p). The decoder does about a
 * third of the encoder's work, so four of them keep up with libx264 on any
 * number of cores, and a 2160p job on eight cores holds a hundred MiB less
 * than with libavcodec's own count of one per core and one more. */
enum { DECODER_THREADS_MAX = 4 };

int job_decoder_threads(void)
{
    int n = job_share();
    if (n == 0)
        n = cores_allowed();
    return n < DECODER_THREADS_MAX ? n : DECODER_THREADS_MAX;
}

int job_encoder_threads(void)
{
    int share = job_share();
    return share ? share + 1 : 0;
}

void threads_list(thread_listing *l)
{
    l->count = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return;
    for (dirent *e; (e = readdir(d)) != NULL && l->count < THREAD_LISTING_MAX;)
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            l->tids[l->count++] = atoi(e->d_name);
    closedir(d);
}

static int listed(const thread_listing *l, int tid)
{
    for (int i = 0; i < l->count; i++)
        if (l->tids[i] == tid)
            return 1;
    return 0;
}

void threads_keep_inside(const thread_listing *before)
{
    cpu_set_t ours;
    if (sched_getaffinity(0, sizeof ours, &ours) != 0)
        return;
    thread_listing now;
    threads_list(&now);
    for (int i = 0; i < now.count; i++) {
        const int tid = now.tids[i];
        cpu_set_t set, outside;
        /* A thread that has ended meanwhile answers ESRCH and is passed over. */
        if (listed(before, tid) || sched_getaffinity(tid, sizeof set, &set) != 0)
            continue;
        CPU_XOR(&outside, &set, &ours);
        CPU_AND(&outside, &outside, &set);
        if (CPU_COUNT(&outside) > 0)
            sched_setaffinity(tid, sizeof ours, &ours);
    }
}
