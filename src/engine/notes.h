/*
 * FFmpeg's notes about the job's own contexts. The library runs FFmpeg in
 * the host's process, and FFmpeg prints through av_log to the host's
 * stderr; the host's log level and callback are the host's and stay as it
 * set them. What a job lowers instead, context by context, through the
 * level offset libavutil adds for a context whose class names one
 * (AVClass.log_level_offset_offset), is the level of what its encoders and
 * muxers say, by one step: the notes every clean job gets (x264's settings
 * line, the AAC encoder's average quantiser, the MP4 writer's "Starting
 * second pass") fall from info to verbose, out of sight at FFmpeg's
 * default level and back for a host that asks for verbose; warnings and
 * errors still show at the default level, as infos and warnings. A leaf.
 */
#ifndef SPINDREL_ENGINE_NOTES_H
#define SPINDREL_ENGINE_NOTES_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

/* One step down: info to verbose, warning to info, error to warning. */
#define NOTES_ONE_STEP (AV_LOG_VERBOSE - AV_LOG_INFO)

/* An encoder's notes one step down, through its own log_level_offset. */
void notes_lower_codec(AVCodecContext *c);

/* A muxer's notes one step down. AVFormatContext's class names no level
 * offset: the context gets a copy of that class which names one, stored in
 * its probe_score, a field a muxer leaves unused (libavformat sets it only
 * for a demuxer, from the format probe). Everything else about the class is
 * libavformat's own, options and children alike. */
void notes_lower_muxer(AVFormatContext *s);

/* A log context of the job's own, for the calls that take any (the format
 * probe), named "spindrel" in FFmpeg's lines: level_offset is added to the
 * level of what is logged through it. */
struct notes_log_context {
    const AVClass *av_class;
    int level_offset;
};

void notes_log_context_init(notes_log_context *c, int level_offset);

#endif /* SPINDREL_ENGINE_NOTES_H */
