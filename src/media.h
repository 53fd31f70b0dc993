/*
 * What the probe and the engine both read from a media file's streams: the
 * display matrix as an angle plus whether it mirrors, and the video stream
 * to use. Static inline, so that the probe stays one unit; the two readings
 * of the same matrix differ on purpose and both are pinned by the tests.
 */
#ifndef SPINDREL_MEDIA_H
#define SPINDREL_MEDIA_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "ffmpeg_compat.h"

/* A stream's display matrix, read once. */
struct display_reading {
    int present;  /* the stream has a matrix of at least the size asked for */
    double angle; /* counter-clockwise degrees as av_display_rotation_get reads
                   * them; NaN for a matrix with a zero column */
    int mirrored; /* the matrix turns left into right (negative determinant) */
};

/* Reads the display matrix of st when it holds at least min_size bytes. */
static inline display_reading display_matrix_read(const AVStream *st, size_t min_size)
{
    display_reading d = {0, 0.0, 0};
    size_t size = 0;
    const int32_t *m = (const int32_t *)compat_display_matrix(st, &size);
    if (!m || size < min_size)
        return d;
    d.present = 1;
    d.angle = av_display_rotation_get(m);
    d.mirrored = (double)m[0] * m[4] - (double)m[1] * m[3] < 0;
    return d;
}

/* The first video stream, or -1. With skip_attached, cover art (an attached
 * picture) is passed over: it is a picture, not the video. */
static inline int media_video_stream(const AVFormatContext *fmt, int skip_attached)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        if (skip_attached && (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        return (int)i;
    }
    return -1;
}

/* The probe's reading: the clockwise rotation, 0 to 359, of the first video
 * stream, attached picture or not; later video streams are not consulted.
 * The negated angle is truncated toward zero and mirroring is not looked at;
 * a matrix without an angle reads 0. */
static inline int media_probe_rotation(const AVFormatContext *fmt)
{
    int v = media_video_stream(fmt, 0);
    if (v < 0)
        return 0;
    display_reading d = display_matrix_read(fmt->streams[v], 0);
    if (!d.present || !isfinite(d.angle))
        return 0;
    int r = (int)-d.angle;
    return (r % 360 + 360) % 360;
}

/* The engine's reading of its video stream: the clockwise rotation, 0 to
 * 359, the negated angle rounded to the nearest degree. When the matrix
 * mirrors (*mirrored set) the picture is shown flipped left to right and
 * then turned by the rotation returned: the angle av_display_rotation_get
 * reads of such a matrix is that of the picture flipped top to bottom,
 * half a turn away. A matrix shorter than its nine entries counts as none, and
 * a matrix without an angle reads 0, unmirrored. */
static inline int media_engine_rotation(const AVStream *st, int *mirrored)
{
    *mirrored = 0;
    display_reading d = display_matrix_read(st, 9 * sizeof(int32_t));
    if (!d.present || !isfinite(d.angle))
        return 0;
    *mirrored = d.mirrored;
    int r = (int)lround(-d.angle) + (d.mirrored ? 180 : 0);
    return (r % 360 + 360) % 360;
}

#endif /* SPINDREL_MEDIA_H */
