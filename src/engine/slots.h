/*
 * The engine's slots as the slot operations of spindrel.cpp see them in the
 * engine build: start, the two steps of a free, the slot locks. Nothing here is
 * exported.
 */
#ifndef SPINDREL_ENGINE_SLOTS_H
#define SPINDREL_ENGINE_SLOTS_H

#include "../session.h"

/* Checks the arguments, claims the lowest free slot of slots[0..1], fills it
 * and starts the job's worker. Returns the id, or SPINDREL_START_BAD_ARGUMENT,
 * SPINDREL_START_BUSY (no free slot) or SPINDREL_START_NO_THREAD. */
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

#endif /* SPINDREL_ENGINE_SLOTS_H */
