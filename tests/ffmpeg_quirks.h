/*
 * The FFmpeg releases the tests run against differ in a few ways the tests
 * must know of; each is named here with the version that changed it, so
 * that no test compares version numbers itself. For C and C++.
 */
#ifndef SPINDREL_TESTS_FFMPEG_QUIRKS_H
#define SPINDREL_TESTS_FFMPEG_QUIRKS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#include <libavformat/avformat.h>
#ifdef __cplusplus
}
#endif

/* libavformat 60.15: a stream's side data lives in its codec parameters
 * (AVStream's own list went away in 62). */
#define QUIRK_CODED_SIDE_DATA (LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100))

/* libavformat 60.16 (FFmpeg 6.1): ffprobe prints the angle of a matrix that
 * holds none (NaN) as 0; before, the conversion gave INT64_MIN. */
#define QUIRK_FFPROBE_NAN_ANGLE_IS_ZERO (LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 16, 100))

/* libavformat 58: the Matroska writer lifts an audio stream that starts
 * before zero to zero, and with it the video frames queued before the
 * audio came. From 59 the times stay. */
#define QUIRK_MKV_WRITER_MOVES_TIMES (LIBAVFORMAT_VERSION_MAJOR < 59)

/* Dolby Vision's configuration record, which older releases lack. */
#if defined(__has_include)
#if __has_include(<libavutil/dovi_meta.h>)
#define QUIRK_HAS_DOVI 1
#endif
#endif
#ifndef QUIRK_HAS_DOVI
#define QUIRK_HAS_DOVI 0
#endif

/* New stream side data of a type and size bytes on st, or NULL. */
static inline uint8_t *quirk_new_side_data(AVStream *st, enum AVPacketSideDataType type,
                                           size_t size)
{
#if QUIRK_CODED_SIDE_DATA
    AVPacketSideData *sd = av_packet_side_data_new(&st->codecpar->coded_side_data,
                                                   &st->codecpar->nb_coded_side_data, type,
                                                   size, 0);
    return sd ? sd->data : NULL;
#else
    return av_stream_new_side_data(st, type, size);
#endif
}

/* A new display matrix of size bytes on st, or NULL. */
static inline uint8_t *quirk_new_display_matrix(AVStream *st, size_t size)
{
    return quirk_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, size);
}

#endif /* SPINDREL_TESTS_FFMPEG_QUIRKS_H */
