/*
 * Woven fields to clean pictures, on the reader's thread, between the
 * decoder and the conversion to the kernels' layout.
 */
#include "deinterlace.h"

#include <errno.h>
#include <stdio.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

#include "../ffmpeg_compat.h"

/* A field order the decoder read from the stream's headers. */
static int field_order_interlaced(enum AVFieldOrder order)
{
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB ||
           order == AV_FIELD_BT;
}

int deint_wanted(const deint_ctx *d, const AVCodecContext *dec, const AVFrame *f)
{
    return d->graph || field_order_interlaced(dec->field_order) || compat_frame_interlaced(f);
}

/* Sets up the graph for pictures like f. bwdif (and yadif, which takes the
 * same options) reads each frame's own field order (parity=auto) and
 * deinterlaces only frames flagged interlaced (deint=interlaced); one
 * picture for each frame (mode=send_frame) keeps the source's frame rate
 * and every timestamp. The graph runs on the reader's thread alone: the
 * job's threads are the decoder's and the encoder's. */
static int deint_open(deint_ctx *d, const AVFrame *f, AVRational time_base, job_monitor *m)
{
    const AVFilter *src = avfilter_get_by_name("buffer");
    const AVFilter *sink = avfilter_get_by_name("buffersink");
    const AVFilter *filter = avfilter_get_by_name("bwdif");
    if (!filter)
        filter = avfilter_get_by_name("yadif");
    const char *format = av_get_pix_fmt_name((enum AVPixelFormat)f->format);
    if (!src || !sink || !filter || !format)
        return monitor_fail(m, "no deinterlacer");
    d->graph = avfilter_graph_alloc();
    if (!d->graph)
        return monitor_fail_av(m, "deinterlace", AVERROR(ENOMEM));
    d->graph->nb_threads = 1;
    if (time_base.num <= 0 || time_base.den <= 0)
        time_base = AVRational{1, 90000};
    AVRational sar = f->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0)
        sar = AVRational{1, 1};
    char args[256];
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%s:time_base=%d/%d:pixel_aspect=%d/%d",
             f->width, f->height, format, time_base.num, time_base.den, sar.num, sar.den);
    AVFilterContext *deint = NULL;
    int err = avfilter_graph_create_filter(&d->in, src, "source", args, NULL, d->graph);
    if (err >= 0)
        err = avfilter_graph_create_filter(&deint, filter, "deinterlace",
                                           "mode=send_frame:parity=auto:deint=interlaced", NULL,
                                           d->graph);
    if (err >= 0)
        err = avfilter_graph_create_filter(&d->out, sink, "sink", NULL, NULL, d->graph);
    if (err >= 0)
        err = avfilter_link(d->in, 0, deint, 0);
    if (err >= 0)
        err = avfilter_link(deint, 0, d->out, 0);
    if (err >= 0)
        err = avfilter_graph_config(d->graph, NULL);
    if (err < 0)
        return monitor_fail_av(m, "deinterlace", err);
    d->w = f->width, d->h = f->height, d->format = f->format;
    d->time_base = time_base;
    d->flushed = 0;
    return 0;
}

static void deint_free_graph(deint_ctx *d)
{
    avfilter_graph_free(&d->graph);
    d->in = d->out = NULL;
}

int deint_push(deint_ctx *d, AVFrame *f, AVRational time_base, job_monitor *m)
{
    /* The filters keep pts alone: the decoder's best guess goes there. */
    if (f->best_effort_timestamp != AV_NOPTS_VALUE)
        f->pts = f->best_effort_timestamp;
    if (d->graph && (f->width != d->w || f->height != d->h || f->format != d->format)) {
        /* The graph is set up for one size and format: the picture waits
         * until the graph has given the ones it holds, then a new graph
         * takes it. */
        if (!d->held && !(d->held = av_frame_alloc()))
            return monitor_fail_av(m, "deinterlace", AVERROR(ENOMEM));
        av_frame_unref(d->held);
        av_frame_move_ref(d->held, f);
        if (d->flushed)
            return 0;
        d->flushed = 1;
        int err = av_buffersrc_add_frame_flags(d->in, NULL, 0);
        return err < 0 ? monitor_fail_av(m, "deinterlace", err) : 0;
    }
    if (!d->graph && deint_open(d, f, time_base, m) < 0) {
        av_frame_unref(f);
        return -1;
    }
    int err = av_buffersrc_add_frame_flags(d->in, f, 0);
    av_frame_unref(f);
    return err < 0 ? monitor_fail_av(m, "deinterlace", err) : 0;
}

int deint_pull(deint_ctx *d, AVFrame *f, job_monitor *m)
{
    while (d->graph) {
        int err = av_buffersink_get_frame(d->out, f);
        if (err >= 0) {
            /* The filter counts in half the input's time base (its field
             * rate's): the picture's time goes back into the decoder's. */
            if (f->pts != AV_NOPTS_VALUE)
                f->pts = av_rescale_q(f->pts, av_buffersink_get_time_base(d->out), d->time_base);
            f->best_effort_timestamp = f->pts;
            return 1;
        }
        if (err == AVERROR(EAGAIN))
            return 0;
        if (err != AVERROR_EOF)
            return monitor_fail_av(m, "deinterlace", err);
        /* The graph has given all it held: the picture of another size
         * starts the next one. */
        if (!d->held || !d->held->buf[0])
            return 0;
        deint_free_graph(d);
        if (deint_push(d, d->held, d->time_base, m) < 0)
            return -1;
    }
    return 0;
}

int deint_end(deint_ctx *d, job_monitor *m)
{
    if (!d->graph || d->flushed)
        return 0;
    d->flushed = 1;
    int err = av_buffersrc_add_frame_flags(d->in, NULL, 0);
    return err < 0 ? monitor_fail_av(m, "deinterlace", err) : 1;
}

void deint_close(deint_ctx *d)
{
    deint_free_graph(d);
    av_frame_free(&d->held);
}
