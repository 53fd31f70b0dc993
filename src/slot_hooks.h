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
    return engine_job_start(slots, in_path, out_path, degrees);
}

/* While the job opens its worker may still be writing out_path; the path is
 * published with the move to running. */
static inline const char *slot_out_path(const session *s, int state)
{
    return state != SPINDREL_JOB_OPENING ? s->out_path : "";
}

/* First step of a free: the job is cancelled and its worker joined. 0 when
 * another free of the same slot is under way. */
static inline int slot_stop(int id) { return engine_job_stop(id); }
/* A free's deletion: the job's own temporary, through the folder it
 * opened, unless the finished file went into place. */
static inline void slot_discard(int id, const session *s)
{
    (void)s;
    engine_job_discard(id);
}
/* Last step of a free, after in_use went to 0. */
static inline void slot_release(int id) { engine_job_release(id); }

#else

#define SLOT_VERSION_FORMAT "%s (probe-only POSIX, libavformat %d.%d.%d)"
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

static inline int slot_stop(int id)
{
    (void)id;
    return 1;
}

static inline void slot_release(int id) { (void)id; }
/* Only a file the job created is deleted: this build creates none, and
 * out_path stays empty. */
static inline void slot_discard(int id, const session *s)
{
    (void)id;
    if (SLOT_LOAD(s->state) != JOB_DONE)
        remove(s->out_path);
}

#endif

#endif /* SPINDREL_SLOT_HOOKS_H */
