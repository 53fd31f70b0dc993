/*
 * One rotation job as the slots start it. Nothing here is exported.
 */
#ifndef SPINDREL_ENGINE_JOB_H
#define SPINDREL_ENGINE_JOB_H

#include <time.h>

#include "../session.h"
#include "files.h"
#include "options.h"

/* Runs the job that a start filled into slot s (session_input_path,
 * degrees) writing out_request with the host's options, on the calling thread,
 * until it is done, failed or cancelled. The slot's counters follow it;
 * elapsed_ms counts from started, and the state ends JOB_DONE or
 * JOB_FAILED. outf (initialised) keeps the output's folder and temporary
 * past the job, for the free. */
void job_run_in_slot(session *s, const char *out_request, const job_options *options,
                     job_output_file *outf, const struct timespec *started);

#endif /* SPINDREL_ENGINE_JOB_H */
