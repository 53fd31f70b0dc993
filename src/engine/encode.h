/*
 * The writer's video encoder and its rate control: the source's family kept
 * (HEVC through libx265, H.264 through libx264), or the host's choice; for
 * other sources H.264, or MPEG-4 Part 2 where there is no H.264 encoder, and
 * above 8 bits HEVC Main 10, or H.264 High 10 where there is no libx265.
 * CRF, bounded on average by the source's own video bitrate where it is
 * known. Turned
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
#include "stage.h"

struct encode_feed;
struct thread_listing; /* threads.h */

/* What encode_open chose, for the job's result: the codec's name, the CRF
 * (-1 for an encoder without one), the rate factor's ceiling under the cap
 * (-1: none) and the cap itself (0: none). */
struct encode_choice {
    const char *codec;
    int crf;
    int crf_max;
    long maxrate_kbps;
    long bufsize_kbps;
};

/* What the job asks of the encoder, by value: the pictures the video stage
 * will emit, their HDR metadata, the host's choices, the source's family
 * and size, and the container. */
struct encode_request {
    video_format format;          /* the pictures handed over, in format.time_base */
    char x265_hdr[400];           /* the HDR metadata as x265's own parameters, "" for none */
    const job_options *options;   /* the host's choices */
    enum AVCodecID source_codec;  /* the family to keep */
    int64_t source_rate;          /* bit/s, 0 when unknown */
    int64_t source_largest_frame; /* bytes, 0 when unknown */
    int64_t source_duration_ms;   /* 0 when unknown */
    const AVOutputFormat *ofmt;   /* the container */
    int global_header;            /* the muxer wants codec headers out of band */
};

/* What the encoder says once open: the codec context its output stream is
 * made from (until the first frame, after which the feed owns it), the time
 * base of the packets it gives, and what it chose. */
struct encode_facts {
    const AVCodecContext *codec;
    AVRational time_base;
    encode_choice chosen;
};

struct encode_ctx {
    AVCodecContext *enc;         /* the writer's until the first frame, then the feed's */
    SwsContext *to_enc;          /* only when the encoder does not take NV12; as enc */
    encode_feed *feed;           /* the encoder's own thread, from the first frame on */
    encode_request req;          /* as encode_open was asked */
    AVRational time_base;        /* the encoder's, kept for the packets it hands back */
    AVRational sar;              /* the encoder's, given to every frame */
    AVRational frame_dur;        /* one frame, or 0 when the rate is unknown */
    int64_t last_pts;            /* the last frame's timestamp, in time_base */
    int x264_8bit_only;          /* the linked libx264 refused 10 bits */
    encode_choice chosen;        /* by encode_open */
    thread_listing *before_open; /* libx265's: until the feed takes it */
    job_monitor *monitor;
};

/* The source video's bitrate in bit/s: its stream's where the container
 * says it, else the file's size over its duration less the other streams'
 * rates; 0 when neither is known (a pipe, a stream without a duration). */
int64_t encode_source_rate(const AVFormatContext *in, const AVStream *ist, int64_t file_size);

/* The largest packet the source video's index names, in bytes (an MP4 or
 * MOV index names every one); 0 where it names no sizes. */
int64_t encode_source_largest_frame(AVStream *ist);

/* Chooses and opens the encoder for what req asks, and says what it opened
 * in *facts. */
int encode_open(encode_ctx *e, const encode_request *req, job_monitor *f, encode_facts *facts);

/* The timestamp repair of turned frames: the frame's timestamp pts (in
 * from, or AV_NOPTS_VALUE) in the encoder's time base to, after its
 * predecessor at *last, which it becomes. Timestamps pass through
 * unchanged; only a missing or repeated one is moved to just after its
 * predecessor, as the muxer needs them rising. */
int64_t encode_next_pts(int64_t *last, int64_t pts, AVRational from, AVRational to);

/* Hands one turned frame (NULL: flush) to the encoder's thread, which
 * converts it where the encoder takes another layout than the frame's and
 * sends it. The encoder's calls block (libx265 waits for a free frame
 * thread, and its close for the frames in flight, each about a frame's
 * encoding time), so they run there and the writer waits only for room,
 * looking at cancel as it waits. The frame's timestamp, in the time base
 * of the request's pictures, becomes the encoder's here. Takes the frame
 * over. */
int encode_send(encode_ctx *e, AVFrame *frame);

/* The next packet, in the encoder's time base and lasting at least one
 * frame where the rate is known: 1 with one, 0 when none is ready (after
 * the flush: when the encoder has ended), -1 on failure or cancel. After
 * the flush it waits for the encoder's next packet. */
int encode_receive(encode_ctx *e, AVPacket *pkt);

/* Ends the encoder. Its thread, if busy inside libx265 (a cancelled or
 * failed job), is not waited for: it frees the encoder and what it holds
 * itself once the call returns, counted among the encoders still closing
 * (stage.h). */
void encode_close(encode_ctx *e);

#endif /* SPINDREL_ENGINE_ENCODE_H */
