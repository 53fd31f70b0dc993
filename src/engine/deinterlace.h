/*
 * The video stage's deinterlacer: woven fields made one clean picture
 * before the turn, as a player shows an interlaced source. A turn moves
 * the rows of each field into columns, where no decoder or player can tell
 * the fields apart any more, so they are taken apart here first. One
 * libavfilter graph, buffer -> bwdif (yadif where bwdif is missing) ->
 * buffersink, at the source's frame rate (one picture for each frame);
 * only frames flagged interlaced are touched, the others pass as they are.
 */
#ifndef SPINDREL_ENGINE_DEINTERLACE_H
#define SPINDREL_ENGINE_DEINTERLACE_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
}

#include "monitor.h"

struct deint_ctx {
    AVFilterGraph *graph;
    AVFilterContext *in, *out;
    int w, h, format; /* of the pictures the graph was set up for */
    AVRational time_base;
    int flushed;      /* the graph has been told the pictures end */
    AVFrame *held;    /* a picture of another size or format, which waits
                         until the graph has given all it holds */
};

/* Whether decoded frame f goes through the deinterlacer: from the first
 * picture of a source whose decoder names a field order, or from the
 * first frame flagged interlaced, every later one too (the filter holds
 * one picture back, so that the order is kept). */
int deint_wanted(const deint_ctx *d, const AVCodecContext *dec, const AVFrame *f);

/* Hands decoded frame f (its timestamp in time_base) to the deinterlacer,
 * which takes its reference; f is left blank. 0, or -1 on failure. */
int deint_push(deint_ctx *d, AVFrame *f, AVRational time_base, job_monitor *m);

/* The next picture: 1 with f set (its timestamp in pts), 0 when the
 * deinterlacer wants more or has ended, -1 on failure. */
int deint_pull(deint_ctx *d, AVFrame *f, job_monitor *m);

/* Tells the deinterlacer that the pictures end: 1 when it may still give
 * some, 0 when it has nothing (none set up, or already told), -1 on
 * failure. */
int deint_end(deint_ctx *d, job_monitor *m);

void deint_close(deint_ctx *d);

#endif /* SPINDREL_ENGINE_DEINTERLACE_H */
