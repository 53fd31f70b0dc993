/*
 * The reader's video stage: the decoder, the picture brought into the
 * kernels' packed NV12 layout, the turn, and the timestamps of turned
 * frames. Packets in, turned frames out.
 */
#ifndef SPINDREL_ENGINE_VIDEO_H
#define SPINDREL_ENGINE_VIDEO_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "deinterlace.h"
#include "stage.h"

struct video_ctx {
    AVCodecContext *dec;
    SwsContext *to_nv12;
    AVBufferPool *pool;   /* turned NV12 pictures handed to the encoder */
    uint8_t *packed;      /* the decoded picture as packed NV12 (P010), W x H */
    AVFrame *frame;       /* decoded */
    int turn;             /* quarter turns clockwise, 0 to 3 */
    int flip;             /* the picture is read upside down before the turn */
    deint_ctx deint;      /* woven fields made pictures, before the conversion */
    int W, H;             /* even stored size of the input picture */
    int OW, OH;           /* stored size of the output picture */
    int deep;             /* the source is above 8 bits: P010, 16 bits a sample */
    int full;             /* full-range levels, kept as they are */
    enum AVColorRange range; /* the turned pictures' range tag */
    int sws_format, sws_w, sws_h, sws_src_full; /* what to_nv12 was last set up for */
    job_monitor *monitor;
};

/* Opens the decoder of ist and works out the sizes of a picture turned by
 * turn quarter turns. */
int video_open(video_ctx *v, const AVStream *ist, int turn, job_monitor *f);

/* A source whose display matrix mirrors: its picture is flipped left to
 * right before the turn given to video_open. The stage reads the picture
 * upside down as it converts it, which is the same flip followed by a half
 * turn, and turns it half a turn further. */
void video_set_mirror(video_ctx *v);

/* The depth and levels the pictures are turned at (see picture.h): NV12
 * or, for a source above 8 bits, P010; full-range levels kept full. Before
 * video_start; without it the pictures are 8-bit, their levels as
 * swscale reads them. */
void video_set_picture(video_ctx *v, int deep, int full, enum AVColorRange range);

/* What the stage will emit for stream ist of input fmt, once its depth and
 * levels are set. */
void video_describe(const video_ctx *v, const AVFormatContext *fmt, const AVStream *ist,
                    video_format *out);

/* Makes room for the pictures once their depth and levels are set. The
 * turned frames keep the stream's own timestamps (video_describe's time
 * base). */
int video_start(video_ctx *v);

/* Feeds one packet (NULL: flush) to the decoder. A packet the decoder
 * refuses is skipped, as a player would; only running out of memory fails
 * the job. */
int video_send(video_ctx *v, const AVPacket *pkt);

/* The next turned frame: 1 with *out set, 0 when the decoder wants more
 * input or has ended, -1 on failure. A damaged picture is dropped, the next
 * one may do. */
int video_receive(video_ctx *v, AVFrame **out);

void video_close(video_ctx *v);

#endif /* SPINDREL_ENGINE_VIDEO_H */
