/*
 * What every stage of a job shares beside its monitor (monitor.h): the
 * count of jobs in the slots and the threads a job's codecs take from it,
 * and the one way the job opens a decoder. A leaf: it knows neither the
 * slot record nor any stage.
 */
#ifndef SPINDREL_ENGINE_STAGE_H
#define SPINDREL_ENGINE_STAGE_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "monitor.h"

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

/* The pictures the video stage emits, as it describes them to the encoder,
 * which is opened from them (as the ffmpeg command line opens an encoder
 * from its first frame). */
struct video_format {
    int width, height;     /* stored size, turned */
    AVRational sar;        /* the container's aspect ratio where it sets one, else the
                              coded one; turned */
    AVRational time_base;  /* the input stream's: every timestamp stays exact */
    AVRational frame_rate; /* 0/0 when unknown */
    int deep;              /* above 8 bits: P010 pictures */
    enum AVColorRange range;
    enum AVColorPrimaries primaries;
    enum AVColorTransferCharacteristic trc;
    enum AVColorSpace colorspace;
};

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

/* The caps every decoder the job opens carries, its own short reads
 * included: a picture that grows past the limit midway is refused by the
 * decoder (H.264 drops it as a damaged one; HEVC reports it as out of
 * memory, see decoder_refused_picture) instead of being allocated. */
void decoder_set_caps(AVCodecContext *dec);

/* Whether err from dec is its refusal of a picture beyond the caps. */
int decoder_refused_picture(const AVCodecContext *dec, int err);

/* Errors one call that drains a decoder passes over before it lets the
 * reader go on (each frame thread reports its own, so a burst is as long as
 * their count): no loop over a decoder runs unbounded. */
enum { DECODE_ERRORS_MAX = 64 };

/* libx265's thread parameters, "pools=N": it ignores the thread count and
 * sizes a pool of its own, of the job's share of the cores the process may
 * run on (all of them for a job alone). Below four threads the pool gets a
 * frame thread for each ("frame-threads=N", where libx265 would choose
 * one); from four on libx265 chooses. Its workers pin themselves through
 * libnuma to every core of their NUMA node, whatever the host's affinity:
 * the encoder's stage brings them back with threads_keep_inside. */
void job_x265_threads(char *params, size_t size);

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

/* Opens the decoder of stream ist into *out (set even when the opening
 * fails, so that the caller's close frees it). */
int open_decoder(job_monitor *f, const AVStream *ist, AVCodecContext **out);

#endif /* SPINDREL_ENGINE_STAGE_H */
