/*
 * The engine's slots as the slot operations of spindrel.cpp see them in the
 * engine build: start, free, the slot locks. Nothing here is exported.
 */
#ifndef SPINDREL_ENGINE_SLOTS_H
#define SPINDREL_ENGINE_SLOTS_H

#include <stddef.h>

#include "../session.h"

/* Checks the arguments and the options text (NULL: every default), claims
 * the lowest free slot of slots[0..1], fills it and starts the job's worker.
 * Returns the id, or SPINDREL_START_BAD_ARGUMENT, an options refusal
 * (SPINDREL_START_BAD_OPTIONS, _UNKNOWN_OPTION, _BAD_OPTION_VALUE),
 * SPINDREL_START_BUSY (no free slot) or SPINDREL_START_NO_THREAD. */
int engine_job_start(session *slots, const char *in_path, const char *out_path,
                     int degrees, const char *options);

/* Frees slot id of slots[0..1] if a job holds it: cancels the job, joins
 * its worker, deletes its temporary unless the finished file went into
 * place, and lets the slot go. A free that finds another free of the same
 * job under way returns once that one has ended; neither ever touches a job
 * started in the slot afterwards. Ids out of range do nothing. */
void engine_job_free(session *slots, int id);

/* The three steps engine_job_free runs, in order, for the tests that
 * interleave them as two hosts' threads can. The claim is the free's one
 * look at the slot: under the slot's lock it finds the live job and either
 * claims (and cancels) it or finds a free of it under way. */
enum free_claim {
    FREE_NOTHING,   /* no job was in the slot */
    FREE_CLAIMED,   /* this free ends the job */
    FREE_UNDER_WAY, /* another free ends it: this one waits for that */
};
struct free_ticket {
    int id;
    free_claim claim;
    uint32_t generation; /* the slot's count of ended frees at the claim */
};
free_ticket engine_free_claim(session *slots, int id);
/* Joins the claimed job's worker; nothing for the other claims. */
void engine_free_stop(const free_ticket *t);
/* Claimed: deletes what the job leaves, lets the slot go and wakes the frees
 * waiting for it. Under way: waits until the free that claimed the job has
 * ended. */
void engine_free_end(session *slots, const free_ticket *t);

/* The keys a running or done job's result text ends with (job.h's
 * job_report_keys); nothing for other states. Under the slot's lock. */
void engine_job_report_keys(const session *s, int state, char *out, size_t size);

/* The lock of slot id, held by the queries, by a free's claim and end and
 * while a start fills the record. Ids out of range take no lock. */
void engine_slot_lock(int id);
void engine_slot_unlock(int id);

#endif /* SPINDREL_ENGINE_SLOTS_H */
