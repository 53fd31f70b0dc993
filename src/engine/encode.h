/*
 * The writer's video encoder and its rate control: the source's family kept
 * (HEVC through libx265, H.264 through libx264), or the host's choice; for
 * other sources H.264, or MPEG-4 Part 2 where there is no H.264 encoder, and
 * above 8 bits HEVC Main 10, or H.264 High 10 where there is no libx265.
 * CRF, bounded by the source's own video bitrate where it is known. Turned
 * frames in, packets out.
 */
#ifndef SPINDREL_ENGINE_ENCODE_H
#define SPINDREL_ENGINE_ENCODE_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "options.h"
#include "picture.h"
#include "stage.h"

struct encode_ctx {
    AVCodecContext *enc;
    SwsContext *to_enc;   /* only when the encoder does not take NV12 */
    AVRational frame_dur; /* one frame, or 0 when the rate is unknown */
    const picture_info *picture; /* set before encode_open: the HDR metadata */
    const job_options *options;  /* set before encode_open: the host's choices */
    enum AVCodecID source_codec; /* set before encode_open: the family to keep */
    int64_t source_rate;         /* set before encode_open: bit/s, 0 when unknown */
    const AVOutputFormat *ofmt;  /* set before encode_open: the container */
    int x264_8bit_only;   /* the linked libx264 refused 10 bits */
    job_monitor *fault;
};

/* The source video's bitrate in bit/s: its stream's where the container
 * says it, else the file's size over its duration less the other streams'
 * rates; 0 when neither is known (a pipe, a stream without a duration). */
int64_t encode_source_rate(const AVFormatContext *in, const AVStream *ist, int64_t file_size);

/* Chooses and opens the encoder for the pictures the video stage describes
 * in in. */
int encode_open(encode_ctx *e, const video_format *in, int global_header, job_monitor *f);

/* Sends one turned frame (NULL: flush), converted where the encoder takes
 * another layout than the frame's. */
int encode_send(encode_ctx *e, AVFrame *frame);

/* The next packet, in the encoder's time base and lasting at least one
 * frame where the rate is known: 1 with one, 0 when the encoder wants more
 * or has ended, -1 on failure. */
int encode_receive(encode_ctx *e, AVPacket *pkt);

void encode_close(encode_ctx *e);

#endif /* SPINDREL_ENGINE_ENCODE_H */
