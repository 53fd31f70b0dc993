/*
 * The one write path of the output and its times: the decode times kept
 * rising and before their presentation, the held-back last video packet
 * and its duration, the frame grid of a constant rate counted in
 * milliseconds.
 */
#include "output_rooms.h"

#include <limits.h>

AVRational video_frame_grid(AVRational tb, AVRational rate, int mov_family)
{
    const AVRational none = {0, 0};
    /* A frame from a thousandth of a second to a second long. */
    if (!mov_family || tb.num <= 0 || tb.den <= 0 || rate.num <= 0 || rate.den <= 0 ||
        av_cmp_q(rate, AVRational{1, 1}) < 0 || av_cmp_q(rate, AVRational{1000, 1}) > 0)
        return none;
    /* One frame in ticks of tb: den / num in lowest terms. */
    int num, den;
    if (!av_reduce(&num, &den, (int64_t)rate.den * tb.den, (int64_t)rate.num * tb.num, INT_MAX))
        return none;
    if (den == 1 || num <= den)
        return none;
    return av_inv_q(rate);
}

int64_t grid_time(AVRational step, int64_t origin, int64_t t, AVRational from, AVRational to,
                  int half_ticks, int *on_grid)
{
    *on_grid = 0;
    if (t == AV_NOPTS_VALUE || step.num <= 0 || origin == AV_NOPTS_VALUE)
        return t == AV_NOPTS_VALUE ? t : av_rescale_q(t, from, to);
    /* One frame is p/q ticks of from; t lies within h half ticks of the
     * k-th point when |k p / q - x| <= h/2, that is |2 k p - 2 x q| <= h q,
     * bounded so that nothing overflows (p and q below 2^31, x below 2^30
     * ticks). Halves count in: a point halfway between two ticks (500.5 ms
     * at 29.97 frames a second) was rounded to either. */
    int p, q;
    int64_t x = t - origin;
    if (!av_reduce(&p, &q, (int64_t)step.num * from.den, (int64_t)step.den * from.num, INT_MAX) ||
        x <= -(INT64_C(1) << 30) || x >= INT64_C(1) << 30)
        return av_rescale_q(t, from, to);
    int64_t k = av_rescale_rnd(x, q, p, AV_ROUND_NEAR_INF);
    int64_t off = 2 * k * p - 2 * x * q;
    if (off > (int64_t)half_ticks * q || off < -(int64_t)half_ticks * q)
        return av_rescale_q(t, from, to);
    *on_grid = 1;
    return av_rescale_q(origin, from, to) + av_rescale_q(k, step, to);
}

void output_grid_for(output_ctx *o, AVStream *ost, AVRational tb, AVRational rate)
{
    o->grid.step = video_frame_grid(tb, rate, o->traits.frame_grid);
    if (o->grid.step.num > 0)
        ost->time_base = o->grid.step;
}

/* A decode time after its presentation, which every muxer refuses ("Invalid
 * argument"): the reader guesses the decode times of a stream that stores
 * none (Matroska) from the reorder depth it has seen so far, and where the
 * frames are spaced unevenly and no block says how long one lasts, an
 * early guess can land past a B-frame's presentation. Both become the
 * middle one of the two and the least decode time the muxer takes next,
 * as the ffmpeg command line's copy replaces them. */
static void dts_after_pts_repair(int64_t last, AVPacket *p)
{
    if (p->dts == AV_NOPTS_VALUE || p->pts == AV_NOPTS_VALUE || p->dts <= p->pts)
        return;
    int64_t t = p->pts;
    if (last != AV_NOPTS_VALUE) {
        int64_t next = last + 1;
        int64_t lo = FFMIN3(p->pts, p->dts, next), hi = FFMAX3(p->pts, p->dts, next);
        t = p->pts + p->dts + next - lo - hi;
    }
    p->pts = p->dts = t;
}

void dts_keep_rising(int64_t *last, AVPacket *p, int strict)
{
    if (p->dts == AV_NOPTS_VALUE)
        return;
    dts_after_pts_repair(*last, p);
    if (*last != AV_NOPTS_VALUE && p->dts < *last + strict) {
        int64_t least = *last + strict;
        if (p->pts != AV_NOPTS_VALUE && p->pts >= p->dts && p->pts < least)
            p->pts = least;
        p->dts = least;
    }
    *last = p->dts;
}

/* Where the output's presentation ends, and its longest packet. */
static void note_end(output_ctx *o, const AVPacket *p)
{
    if (p->pts == AV_NOPTS_VALUE)
        return;
    AVRational tb = o->fmt->streams[p->stream_index]->time_base;
    int64_t dur = p->duration > 0 ? av_rescale_q(p->duration, tb, AVRational{1, 1000}) : 0;
    int64_t end = av_rescale_q(p->pts, tb, AVRational{1, 1000}) + dur;
    if (end > o->end_ms)
        o->end_ms = end;
    if (dur > o->longest_ms)
        o->longest_ms = dur;
}

int64_t output_duration_ms(const output_ctx *o, int64_t declared_ms)
{
    int64_t off = o->end_ms - declared_ms;
    if (declared_ms > 0 && off <= o->longest_ms + 1 && -off <= o->longest_ms + 1)
        return declared_ms;
    return o->end_ms;
}

static int write_packet(output_ctx *o, AVPacket *pkt)
{
    if ((unsigned)pkt->stream_index < LIMIT_STREAMS)
        dts_keep_rising(&o->last_dts[pkt->stream_index], pkt,
                        !(o->fmt->oformat->flags & AVFMT_TS_NONSTRICT));
    note_end(o, pkt);
    int err = av_interleaved_write_frame(o->fmt, pkt);
    if (err < 0)
        return monitor_fail_av(o->monitor, "write", err);
    return 0;
}

void video_times_note(video_times *t, const AVPacket *p)
{
    if (t->first_dts == AV_NOPTS_VALUE)
        t->first_dts = p->dts;
    if (p->pts == AV_NOPTS_VALUE)
        return;
    if (t->min_pts == AV_NOPTS_VALUE || p->pts < t->min_pts)
        t->min_pts = p->pts;
    if (t->end == AV_NOPTS_VALUE || p->pts + p->duration > t->end)
        t->end = p->pts + p->duration;
}

void video_dts_fill(int64_t *next, AVPacket *p, int delay)
{
    if (p->dts == AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE) {
        int64_t dts = *next;
        if (dts == AV_NOPTS_VALUE)
            dts = p->pts - (int64_t)delay * p->duration;
        p->dts = dts < p->pts ? dts : p->pts;
    }
    if (p->dts != AV_NOPTS_VALUE)
        *next = p->dts + (p->duration > 0 ? p->duration : 1);
}

/* A video packet put on the grid. Its presentation time lies within half
 * a tick of a frame where the source is constant, and a decode time
 * derived from such times (by the encoder or the reader, from rounded
 * ones) within a tick, as does a length of whole frames; a decode time
 * goes on the grid only with its presentation, and only where it stays
 * after the last one written and before its own presentation, so that the
 * order the muxer checks holds whatever the source. */
static void grid_packet(output_ctx *o, AVPacket *pkt, AVRational from, AVRational to)
{
    AVRational step = o->grid.step;
    if (o->grid.origin == AV_NOPTS_VALUE)
        o->grid.origin = pkt->pts;
    int on_grid, dts_on_grid;
    int64_t pts = grid_time(step, o->grid.origin, pkt->pts, from, to, 1, &on_grid);
    int64_t dts = pkt->dts == AV_NOPTS_VALUE ? pkt->dts : av_rescale_q(pkt->dts, from, to);
    if (on_grid && dts != AV_NOPTS_VALUE) {
        int64_t snapped = grid_time(step, o->grid.origin, pkt->dts, from, to, 2, &dts_on_grid);
        int64_t last = o->held->size > 0 ? o->held->dts : AV_NOPTS_VALUE;
        if (dts_on_grid && snapped <= pts && (last == AV_NOPTS_VALUE || snapped > last))
            dts = snapped;
        else if (dts > pts)
            dts = pts;
    }
    int whole = 0;
    int64_t duration = pkt->duration > 0 ? grid_time(step, 0, pkt->duration, from, to, 2, &whole)
                                         : av_rescale_q(pkt->duration, from, to);
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
}

int output_write(output_ctx *o, AVPacket *pkt, AVRational from, int index, int delay_fix,
                 int video, int64_t *pts)
{
    AVStream *ost = o->fmt->streams[index];
    pkt->stream_index = index;
    pkt->pos = -1;
    if (video && o->grid.step.num > 0)
        grid_packet(o, pkt, from, ost->time_base);
    else
        av_packet_rescale_ts(pkt, from, ost->time_base);
    if (delay_fix > 0) {
        int64_t d = av_rescale_q(delay_fix, AVRational{1, 48000}, ost->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += d;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts += d;
    }
    *pts = pkt->pts;
    if (!video)
        return write_packet(o, pkt);
    video_dts_fill(&o->next_vdts, pkt, ost->codecpar->video_delay);
    /* A copied stream with B-frames ends as an encoded one does. */
    video_times_note(&o->times, pkt);
    if (o->held->size > 0 && write_packet(o, o->held) < 0)
        return -1;
    av_packet_unref(o->held);
    av_packet_move_ref(o->held, pkt);
    return 0;
}

/* With B-frames the decode times run behind the presentation times by the
 * reorder delay, and where frames are spaced unevenly the gaps at the end
 * are missing from the decode times altogether: without the fix the track
 * ends before its last frames are shown (newer readers cut the clip there).
 * The last packet in decode order is made to last until the track covers
 * the whole presentation. At a constant rate that is one frame, as long as
 * every other packet, so the index says constant rate and every frame
 * (a longer last entry reads as a variable rate, a frame short). Only a
 * packet decoded further ahead of its presentation than the first one
 * (uneven spacing) is moved closer to it, so that its presentation end
 * stays within the clip's and a Matroska file, which goes by presentation
 * times, keeps its length. */
void video_last_packet_fix(const video_times *t, AVPacket *p)
{
    if (p->pts == AV_NOPTS_VALUE || p->dts == AV_NOPTS_VALUE ||
        t->first_dts == AV_NOPTS_VALUE || t->end == AV_NOPTS_VALUE)
        return;
    int64_t lead = t->min_pts - t->first_dts;
    if (lead < 0)
        lead = 0;
    if (p->pts - p->dts > lead)
        p->dts = p->pts - lead;
    int64_t need = t->end - lead - p->dts;
    if (p->duration < need)
        p->duration = need;
}

int output_finish_video(output_ctx *o)
{
    AVPacket *p = o->held;
    if (p->size <= 0)
        return 0;
    video_last_packet_fix(&o->times, p);
    int err = write_packet(o, p);
    av_packet_unref(p);
    return err;
}
