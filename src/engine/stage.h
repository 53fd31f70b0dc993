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

/* What the output's container asks of the job, read once from the output's
 * name. */
struct muxer_traits {
    const char *name; /* the muxer: "mp4", "mov" or "matroska"; NULL: none */
    int mov_family;   /* MP4 or MOV: codec tags of their own, no bitmap subtitles */
    int hvc1;         /* HEVC goes as hvc1, the tag Apple's players take */
    int fast_start;   /* the index goes in front, so players can start at once */
    enum AVCodecID text_subtitle; /* what text subtitles become: mov_text or SubRip */
    int keyed_metadata; /* reverse-DNS keys kept only as keyed metadata (mdta) */
    int frame_grid;     /* the index reads a rate from the times: a millisecond clock
                           goes back on the frame grid */
    int avc_intra_tags; /* the writer may tag 10-bit H.264 AVC-Intra by its format */
    const char *demuxer; /* what reads the finished file back */
};

/* What the input stage says of the input once it is open, handed to the
 * job by value: the job reads the streams through fmt (the input stage's,
 * never changed by the job) and nothing else of the input's context. */
struct input_facts {
    const AVFormatContext *fmt; /* the streams, their parameters, the chapters */
    unsigned nb_streams;        /* streams known at open; later ones are left out */
    int vindex;                 /* the video stream, or -1: sound alone */
    int rotation;               /* the video's display rotation, clockwise: 0, 90, 180 or 270 */
    int mirrored;               /* the picture is shown flipped left to right before the rotation */
    int64_t total_ms;           /* 0 when the container does not say */
    int64_t start;              /* in AV_TIME_BASE; every packet read is moved back by it */
    int fd;                     /* the job's own descriptor of the input */
    int regular;                /* a regular file: seekable, read as it is */
    int64_t size;               /* a regular file's size when it was opened, else 0 */
};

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
