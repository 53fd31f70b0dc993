/*
 * What every stage of a job shares beside its monitor (monitor.h): the
 * types the job hands from one stage to the next. A leaf: it knows neither
 * the slot record nor any stage.
 */
#ifndef SPINDREL_ENGINE_STAGE_H
#define SPINDREL_ENGINE_STAGE_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "monitor.h"

/* The pictures the video stage emits, as it describes them to the encoder,
 * which is opened from them (as the ffmpeg command line opens an encoder
 * from its first frame). */
struct video_format {
    int width, height;     /* stored size, turned */
    AVRational sar;        /* the container's aspect ratio where it sets one, else the
                              coded one; turned */
    AVRational time_base;  /* the input stream's: every timestamp stays exact */
    AVRational frame_rate; /* 0/0 when unknown */
    int deep;              /* above 8 bits: P010 pictures */
    enum AVColorRange range;
    enum AVColorPrimaries primaries;
    enum AVColorTransferCharacteristic trc;
    enum AVColorSpace colorspace;
};

#endif /* SPINDREL_ENGINE_STAGE_H */
