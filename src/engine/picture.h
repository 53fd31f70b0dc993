/*
 * What the output must keep of the source's pictures beyond their pixels:
 * their bit depth, their levels (limited or full range) and, for a source
 * above 8 bits, its HDR metadata (mastering display and content light
 * level). Worked out once while the job opens; the video stage turns the
 * pictures at that depth and those levels, the encoder is told them, and the
 * output stream is tagged for the players.
 */
#ifndef SPINDREL_ENGINE_PICTURE_H
#define SPINDREL_ENGINE_PICTURE_H

#include <stddef.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "stage.h"

struct picture_info {
    int deep;                /* above 8 bits: turned as P010, encoded at 10 bits */
    int full;                /* full-range levels, kept as they are */
    enum AVColorRange range; /* the turned pictures' range tag */
    int has_mastering;
    AVMasteringDisplayMetadata mastering;
    int has_light;
    AVContentLightMetadata light;
};

/* Fills info for the video stream ist of the input in, decoded by dec. For a
 * source above 8 bits the HDR metadata comes from the stream, or, where the
 * container has none, from the first picture of a short second read of the
 * input through its own descriptor fd (a regular file; -1 for any other
 * kind), with the same demuxer and every further open refused. Metadata
 * that cannot be read is left out; nothing here fails the job. */
void picture_read(picture_info *info, int fd, const AVFormatContext *in, const AVStream *ist,
                  const AVCodecContext *dec, job_monitor *f);

/* x265's parameters for the metadata, "master-display=...:max-cll=...", or
 * "" without any. */
void picture_x265_params(const picture_info *info, char *buf, size_t size);

/* Tags the encoded video stream ost for players with the HDR metadata as
 * stream side data, which the MP4, MOV and Matroska writers put into boxes
 * of their own. (The output gives HEVC its hvc1 tag.) */
int picture_tag_stream(const picture_info *info, AVStream *ost, job_monitor *f);

#endif /* SPINDREL_ENGINE_PICTURE_H */
