/*
 * The threads of the jobs: the count of jobs in the slots and the threads a
 * job's codecs take from it, the stages' threads that may outlive their
 * job, and the listing that tells a codec's new threads from the host's. A
 * leaf: it knows neither the slot record nor any stage.
 */
#ifndef SPINDREL_ENGINE_THREADS_H
#define SPINDREL_ENGINE_THREADS_H

/* Jobs that hold one of the two slots, counted by slots.cpp as they start and are
 * released; in a forked child the parent's jobs still in the slots are not
 * counted (no thread of theirs runs there). */
void jobs_claimed_add(int delta);
int jobs_claimed(void);

/* Threads of a job's stages that may outlive the job: an encoder's thread
 * ends on its own once libx265 returns from a frame it cannot stop, after
 * the cancelled job has ended and a new one may have started in its slot.
 * They are counted here, so that unloading the library waits for them.
 * stage_thread_start starts fn(arg) among them, waiting for room while
 * many are still closing (0, or -1 without a thread); the thread's last
 * call is stage_thread_end; stage_threads_wait returns once every one has
 * ended and been joined. They are not counted among the jobs' threads: a
 * closing encoder holds its cores for about a frame's time. */
int stage_thread_start(void *(*fn)(void *), void *arg);
void stage_thread_end(void);
void stage_threads_wait(void);

/* Around a fork (slots.cpp's handlers call them): the prepare takes the
 * registry's lock, so that no thread holds it mid-change in the child, and
 * the parent's handler gives it back. The child's empties the registry,
 * since no thread of the parent's is the child's to wait for or join, sets
 * the count of jobs claimed to 0 (the child has no job of its own yet),
 * and gives the lock back. */
void stage_fork_prepare(void);
void stage_fork_parent(void);
void stage_fork_child(void);

/* Threads for a job's video decoder and for its encoder (every other
 * decoder runs on one), from the cores the
 * process may run on (its CPU affinity). A job alone gives its decoder one
 * a core, four at most, and leaves the encoder's count to libx264, which
 * sizes itself to the same cores. With both slots busy each job takes half
 * of the cores for its decoder (four at most) and one more for its encoder,
 * so that the two jobs share the cores instead of each sizing itself to all
 * of them: the same speed for less memory (frame threads hold pictures). */
int job_decoder_threads(void);
int job_encoder_threads(void);

/* The cores this thread may run on (its CPU affinity); a job's threads
 * inherit the host's. */
int cores_allowed(void);

/* The cores one job may count on among the jobs in the slots: 0 when it is
 * alone. */
int job_share(void);

/* The process's threads at one moment, to tell the ones a codec starts
 * after it by. Past THREAD_LISTING_MAX the rest are not listed (and so
 * count as new). */
enum { THREAD_LISTING_MAX = 512 };
struct thread_listing {
    int count;
    int tids[THREAD_LISTING_MAX];
};
void threads_list(thread_listing *l);

/* Gives each thread started since before whose CPUs reach outside the
 * calling thread's the calling thread's CPUs. Threads the host had before
 * are never touched. */
void threads_keep_inside(const thread_listing *before);

#endif /* SPINDREL_ENGINE_THREADS_H */
