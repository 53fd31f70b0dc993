/*
 * Text subtitles the container cannot take as they are (SubRip into MP4,
 * mov_text into Matroska): decoded and encoded again as the container's
 * text codec, on the writer's thread. Packets in, packets out.
 */
#ifndef SPINDREL_ENGINE_SUBTITLE_H
#define SPINDREL_ENGINE_SUBTITLE_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "stage.h"

struct subtitle_ctx {
    AVCodecContext *dec;
    AVCodecContext *enc; /* time base 1/1000 */
    uint8_t *buf;        /* one encoded cue */
    job_monitor *monitor;
};

/* Opens the decoder of ist and an encoder of codec to for cues shown over
 * a picture of width x height. */
int subtitle_open(subtitle_ctx *t, const AVStream *ist, enum AVCodecID to, int width,
                  int height, int global_header, job_monitor *f);

/* Converts one packet: 1 with out set (in the encoder's time base), 0 when
 * it holds no cue (an empty one, a damaged one, one without a time), -1 on
 * failure. */
int subtitle_convert(subtitle_ctx *t, AVPacket *in, AVPacket *out);

void subtitle_close(subtitle_ctx *t);

#endif /* SPINDREL_ENGINE_SUBTITLE_H */
