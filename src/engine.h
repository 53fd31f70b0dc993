/*
 * What the slot operations of spindrel.cpp and the job engine share in the
 * engine build. Nothing here is exported.
 */
#ifndef SPINDREL_ENGINE_H
#define SPINDREL_ENGINE_H

#include <locale.h>
#include <stdint.h>

#include "session.h"

typedef void (*nv12_kernel)(const uint8_t *, uint8_t *, int, int);

/* The kernel table of spindrel.cpp, entry k-1 turning k quarter turns
 * clockwise. */
const nv12_kernel *engine_kernels(void);
/* The C locale object every export runs in (0 if it could not be made). */
locale_t engine_c_locale(void);

/* Checks the arguments, claims the lowest free slot of slots[0..1], fills it
 * and starts the job's worker. Returns the id, or -1 (bad argument), -2 (no
 * free slot), -5 (no thread). */
int engine_job_start(session *slots, const char *in_path, const char *out_path,
                     int degrees);

/* First step of freeing slot id: cancels the job and joins its worker.
 * Returns 0 when another free of the same slot is already under way. */
int engine_job_stop(int id);

/* Step of freeing slot id once its worker has stopped: deletes the job's
 * temporary unless the finished file went into place, through the folder
 * the job opened and only while it is the file the job created. */
void engine_job_discard(int id);

/* Last step of freeing slot id, after in_use went to 0: the slot may be
 * claimed again. */
void engine_job_release(int id);

/* The lock of slot id, held by the queries, by the last steps of free and
 * while a start fills the record. Ids out of range take no lock. */
void engine_slot_lock(int id);
void engine_slot_unlock(int id);

#endif /* SPINDREL_ENGINE_H */
