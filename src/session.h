/*
 * The job slot record, shared by the slot operations in spindrel.cpp and, in
 * the engine build, by the engine that runs the jobs.
 */
#ifndef SPINDREL_SESSION_H
#define SPINDREL_SESSION_H

#include <stdint.h>

#include "spindrel.h"

/* The two states the slot operations interpret; the public header names
 * them all. */
enum {
    JOB_DONE = SPINDREL_JOB_DONE,
    JOB_FAILED = SPINDREL_JOB_FAILED,
};

/* The size of a path field of the slot, terminator included: the input
 * path the engine keeps and the output path, and every copy the engine
 * makes of either. */
#define SESSION_PATH_MAX 1200

/* The room out_path has in the result text once escaped, terminator
 * included. The escaping drops control bytes and cuts what does not fit;
 * the engine refuses an output whose absolute path would need either, so
 * the text always names the very file written. */
#define SESSION_OUT_PATH_ESCAPED 2048

/* One job slot. The probe-only build never fills the reserved fields; the
 * engine keeps the input path in the first and points job_handle at its own
 * record of the job. In the engine build the worker and the queries reach
 * in_use, state, cancel and the counters through atomic loads and stores;
 * the field types stay as they are so that the layout does not move. */
struct session {
    int32_t in_use;
    volatile int32_t state;
    int32_t cancel;
    char reserved_engine[SESSION_PATH_MAX];
    char out_path[SESSION_PATH_MAX];
    int32_t degrees;
    char reserved_tail[8];
    volatile int64_t processed_ms;
    int64_t total_ms;
    int64_t frames;
    int32_t width;
    int32_t height;
    int64_t out_size_bytes;
    int64_t elapsed_ms;
    char error[256];
    char progress_json[512];
    char result_json[4096];
    void *job_handle;
};

/* The input path of the engine's job, in the first reserved field: the
 * layout stays as it is, and the engine names the field through these. */
static inline char *session_input_path(session *s) { return s->reserved_engine; }
static inline const char *session_input_path(const session *s) { return s->reserved_engine; }

#endif /* SPINDREL_SESSION_H */
