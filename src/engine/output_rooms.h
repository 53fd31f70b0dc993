/*
 * What the output's rooms call of one another (output.cpp the muxer and its
 * streams, output_times.cpp the one write path and its times,
 * output_index.cpp the index's place, output_check.cpp the read-back
 * check); the job knows output.h alone.
 */
#ifndef SPINDREL_ENGINE_OUTPUT_ROOMS_H
#define SPINDREL_ENGINE_OUTPUT_ROOMS_H

#include "output.h"

/* The video's grid, if it needs one; the stream then counts in frames, so
 * that the muxer's clock is a whole multiple of them. */
void output_grid_for(output_ctx *o, AVStream *ost, AVRational tb, AVRational rate);

/* Where the index goes: into the room kept for it, or, fast start, to the
 * front by a second pass over the file once it is written. */
void index_options(output_ctx *o, AVDictionary **opts);

/* The finished file's header, read back through the job's descriptor by
 * the container's own demuxer, fenced as the input is. */
int output_check_copy(output_ctx *o);

#endif /* SPINDREL_ENGINE_OUTPUT_ROOMS_H */
