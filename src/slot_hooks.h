/*
 * What the slot operations of spindrel.cpp do differently in the two
 * builds, in one place. The probe-only build has no engine: starting is
 * refused with -6, the slot fields are plain loads and stores and no lock
 * is taken. The engine build hands start and free to the engine's slots
 * (engine/slots.h) and reaches the fields its worker writes atomically.
 */
#ifndef SPINDREL_SLOT_HOOKS_H
#define SPINDREL_SLOT_HOOKS_H

#include <stdio.h>

#include "session.h"
#include "spindrel.h"

#ifdef SPINDREL_ENGINE
#include "engine/content.h"
#include "engine/slots.h"

#define SLOT_VERSION_FORMAT "%s (POSIX, libavformat %d.%d.%d)"
/* The engine's worker writes the slot while hosts query it from other
 * threads: every shared field goes through an atomic access. */
#define SLOT_LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define SLOT_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)
/* A query holds its slot's lock, so that a free and a new start of the same
 * id never change the record under it. */
#define SLOT_LOCK(id) engine_slot_lock(id)
#define SLOT_UNLOCK(id) engine_slot_unlock(id)

static inline int slot_start(session *slots, const char *in_path, const char *out_path,
                             int degrees)
{
    return engine_job_start(slots, in_path, out_path, degrees, NULL);
}

/* The engine build alone takes job options, through a ninth export. */
#define SLOT_TAKES_OPTIONS 1
static inline int slot_start_with(session *slots, const char *in_path, const char *out_path,
                                  int degrees, const char *options)
{
    return engine_job_start(slots, in_path, out_path, degrees, options);
}

/* The engine build alone reads a clip's turn from what it shows, through a
 * tenth export. */
#define SLOT_READS_CONTENT 1
static inline void slot_content(const char *path, char *buf, size_t size)
{
    content_text(path, buf, size);
}

/* While the job opens its worker may still be writing out_path; the path is
 * published with the move to running. */
static inline const char *slot_out_path(const session *s, int state)
{
    return state != SPINDREL_JOB_OPENING ? s->out_path : "";
}

/* The engine's keys after the common ones of a result text: what the job
 * chose for its output. */
static inline void slot_result_keys(const session *s, int state, char *out, size_t size)
{
    engine_job_report_keys(s, state, out, size);
}

/* A free: the engine checks that the slot is live and claims its job in
 * one step under the slot's lock, joins the worker and releases the slot.
 * Only a job that finished successfully keeps its output file, and out_path
 * names a file only once the job has created it. */
static inline void slot_free(session *slots, int id) { engine_job_free(slots, id); }

#else

#define SLOT_VERSION_FORMAT "%s (probe-only POSIX, libavformat %d.%d.%d)"
#define SLOT_TAKES_OPTIONS 0
#define SLOT_READS_CONTENT 0
#define SLOT_LOAD(x) (x)
#define SLOT_STORE(x, v) ((x) = (v))
#define SLOT_LOCK(id) ((void)0)
#define SLOT_UNLOCK(id) ((void)0)

/* This build runs no job: it reads none of the arguments. */
static inline int slot_start(session *slots, const char *in_path, const char *out_path,
                             int degrees)
{
    (void)slots;
    (void)in_path;
    (void)out_path;
    (void)degrees;
    return SPINDREL_START_REFUSED;
}

static inline const char *slot_out_path(const session *s, int state)
{
    (void)state;
    return s->out_path;
}

/* No job runs: the result text has only the common keys. */
static inline void slot_result_keys(const session *s, int state, char *out, size_t size)
{
    (void)s;
    (void)state;
    (void)size;
    out[0] = '\0';
}

/* Only a job that finished successfully keeps its output file, and only a
 * file the job created is deleted: this build creates none, and out_path
 * stays empty. */
static inline void slot_free(session *slots, int id)
{
    if ((unsigned)id > 1u || !SLOT_LOAD(slots[id].in_use))
        return;
    session *s = &slots[id];
    SLOT_STORE(s->cancel, 1);
    s->job_handle = NULL;
    if (SLOT_LOAD(s->state) != JOB_DONE)
        remove(s->out_path);
    SLOT_STORE(s->in_use, 0);
}

#endif

#endif /* SPINDREL_SLOT_HOOKS_H */
