/*
 * The one way the job opens a decoder, its own short reads included, the
 * caps every decoder carries, and the levels of the pictures it gives.
 */
#ifndef SPINDREL_ENGINE_DECODER_H
#define SPINDREL_ENGINE_DECODER_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "monitor.h"

/* The caps every decoder the job opens carries, its own short reads
 * included: a picture that grows past the limit midway is refused by the
 * decoder (H.264 drops it as a damaged one; HEVC reports it as out of
 * memory, see decoder_refused_picture) instead of being allocated. */
void decoder_set_caps(AVCodecContext *dec);

/* Whether err from dec is its refusal of a picture beyond the caps. */
int decoder_refused_picture(const AVCodecContext *dec, int err);

/* Errors one call that drains a decoder passes over before it lets the
 * reader go on (each frame thread reports its own, so a burst is as long as
 * their count): no loop over a decoder runs unbounded. */
enum { DECODE_ERRORS_MAX = 64 };

/* Opens the decoder of stream ist into *out (set even when the opening
 * fails, so that the caller's close frees it). */
int open_decoder(job_monitor *f, const AVStream *ist, AVCodecContext **out);

/* The threads decoder_open gives a decoder: the job's share for the video
 * decoder and one for the others (DECODER_THREADS_JOB), or one for a
 * decoder that must give its first picture with its first packets. */
enum decoder_threads { DECODER_THREADS_JOB,
                       DECODER_THREADS_ONE };

/* Opens the decoder of stream ist into *out as open_decoder does, without
 * a word to the job's monitor: a negative AVERROR, AVERROR_DECODER_NOT_FOUND
 * (and *out untouched) where libavcodec has no decoder for it. */
int decoder_open(const AVStream *ist, decoder_threads threads, AVCodecContext **out);

/* 1 when a picture of format fmt tagged r holds full-range levels: the tag
 * says so, or, untagged, the format is one of the JPEG formats or gray,
 * which swscale reads as full range. */
int picture_full_range(enum AVPixelFormat fmt, enum AVColorRange r);

#endif /* SPINDREL_ENGINE_DECODER_H */
