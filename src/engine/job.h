/*
 * One rotation job as the slots start it. Nothing here is exported.
 */
#ifndef SPINDREL_ENGINE_JOB_H
#define SPINDREL_ENGINE_JOB_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "../session.h"
#include "encode.h"
#include "files.h"
#include "options.h"

/* What a job chose for its output, for the result text: the video's codec
 * (libavcodec's name, which lives as long as the process; NULL without
 * video) and, for a re-encode, its rate control (none for a copy); the
 * input file's size, 0 where it has none (a pipe). Filled once the job
 * has opened, before it runs. */
struct job_report {
    encode_choice video;
    int64_t source_bytes;
    int box_edit;    /* a lossless turn made as an edit of the input's boxes */
    int matrices;    /* video tracks whose display matrix it changed */
    int index_moved; /* the index moved in front of the media */
    int in_place;    /* written into the input itself */
};

/* Appends the report's keys to a done or running job's result text:
 * ,"video_codec":"h264","crf":N,"crf_max":N,"maxrate_kbps":N,
 * "bufsize_kbps":N,"size_ratio":F (null where there is none; the size
 * ratio once the job is done), and for a box edit
 * ,"edited":{"matrices":N,"index_moved":B,"in_place":B}. */
void job_report_keys(const job_report *rep, int64_t out_size_bytes, int done, char *out,
                     size_t size);

/* Runs the job that a start filled into slot s (session_input_path,
 * degrees) writing out_request with the host's options, on the calling thread,
 * until it is done, failed or cancelled. The slot's counters follow it;
 * elapsed_ms counts from started, and the state ends JOB_DONE or
 * JOB_FAILED. outf (initialised) keeps the output's folder and temporary
 * past the job, for the free. */
void job_run_in_slot(session *s, const char *out_request, const job_options *options,
                     job_output_file *outf, const struct timespec *started, job_report *report);

#endif /* SPINDREL_ENGINE_JOB_H */
