/*
 * One audio stream that its codec cannot take into the output container:
 * decoded, resampled to the AAC encoder's format and cut into frames of the
 * encoder's size through a FIFO, on the writer's thread. Packets in, AAC
 * packets out.
 */
#ifndef SPINDREL_ENGINE_AUDIO_H
#define SPINDREL_ENGINE_AUDIO_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "stage.h"

struct audio_ctx {
    AVCodecContext *dec;
    AVCodecContext *enc;
    SwrContext *swr;
    AVAudioFifo *fifo;
    AVFrame *frame;   /* decoded */
    AVFrame *conv;    /* resampler output, then encoder input */
    AVFrame *swr_in;  /* no samples: the format, rate and layout swr was set up for */
    int64_t next_pts; /* in 1/sample_rate, AV_NOPTS_VALUE until the first frame */
    int flushing;     /* the input has ended: the FIFO's short tail goes too */
    int ended;        /* the encoder has been told the end */
    job_monitor *monitor;
};

/* Opens the decoder of ist and an AAC encoder for it. */
int audio_open(audio_ctx *a, const AVStream *ist, int global_header, job_monitor *f);

/* Decodes one packet (NULL: the end of the stream) into the FIFO. */
int audio_send(audio_ctx *a, const AVPacket *pkt);

/* The next AAC packet, in the encoder's time base: 1 with one, 0 when the
 * FIFO holds less than a frame (or, after the end, all is out), -1 on
 * failure. */
int audio_receive(audio_ctx *a, AVPacket *pkt);

void audio_close(audio_ctx *a);

#endif /* SPINDREL_ENGINE_AUDIO_H */
