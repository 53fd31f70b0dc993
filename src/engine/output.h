/*
 * The job's output: the muxer chosen by the name's extension, its streams,
 * a temporary created exclusively and written through the job's own
 * descriptor, linked into place once finished, the one write path with the held-back last video packet, and
 * the trailer. Packets in, the file out.
 */
#ifndef SPINDREL_ENGINE_OUTPUT_H
#define SPINDREL_ENGINE_OUTPUT_H

#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "files.h"
#include "input_limits.h"
#include "stage.h"

/* The first decode time, the earliest presentation time and the latest
 * presentation end of the video written, in the output stream's base. */
struct video_times {
    int64_t first_dts;
    int64_t min_pts;
    int64_t end;
};

/* What the copied video stream has to read back as once written: the
 * source's codec, its tag and whether it carries its codec configuration
 * (an avcC, hvcC, ...: extradata). */
struct copy_expect {
    int index; /* the output stream, or -1 when the video is not copied */
    enum AVCodecID codec;
    unsigned tag;
    int configured;
};

/* The frame grid a constant-rate video is written on: one frame (0/0 for
 * none), and the first video time written, which the grid counts from. */
struct frame_grid {
    AVRational step;
    int64_t origin; /* in the packets' own base, or none yet */
};


struct output_ctx {
    AVFormatContext *fmt;
    muxer_traits traits;
    AVIOContext *io;
    job_output_file *file; /* the folder and the temporary written, the slot's */
    AVPacket *held; /* the last video packet, written once the next comes */
    video_times times;
    int64_t next_vdts; /* the video decode time after the last packet's, or none */
    int64_t last_dts[LIMIT_STREAMS]; /* per output stream, the last decode time written */
    int64_t end_ms;     /* the latest presentation end written */
    int64_t longest_ms; /* the longest packet written */
    copy_expect vcopy;
    frame_grid grid;
    int64_t index_room; /* bytes kept in front for the index, or 0: fast start rewrites */
    job_monitor *monitor;
};

/* The muxer for the output name's extension, or NULL. */
const char *output_muxer_for(const char *path);

/* The traits of the muxer for the output name (name NULL: none). */
muxer_traits output_traits_for(const char *path);

/* Sets up the output context for the muxer of traits, with the metadata of
 * input in. */
int output_open(output_ctx *o, const char *path, const muxer_traits *traits,
                const AVFormatContext *in, job_monitor *f);

/* Gives the output the chapters of input in, moved back by start (in
 * AV_TIME_BASE) as every stream is; a chapter that ends before the new
 * start, or whose times are unknown or out of order, is left out. */
int output_add_chapters(output_ctx *o, const AVFormatContext *in, int64_t start);

/* Whether the muxer wants codec headers out of band. */
int output_global_header(const output_ctx *o);

/* The muxer, for the encoders and the plan to ask what it takes. */
const AVOutputFormat *output_format(const output_ctx *o);

/* Output stream index, for a stage to tag. */
AVStream *output_stream(const output_ctx *o, int index);

/* The time base output stream index's packets are written in, once the
 * header is written. */
AVRational output_time_base(const output_ctx *o, int index);

/* A stream copied from ist (trimmed: its edit list trims its first frames):
 * its output index, or -1. *delay_fix becomes the samples (in 1/48000)
 * that the container loses from a copied Opus stream and each of its
 * packets gets back. */
int output_add_copy(output_ctx *o, const AVStream *ist, int trimmed, int *delay_fix);

/* Whether a copied packet the source's edit list trims (flagged discard:
 * decoded, never shown) stays out of the output: where the container
 * carries no edit list (Matroska) and the packet stands alone (not the
 * video, whose later frames refer to it) and ends before the start. */
int output_drops_trimmed(const output_ctx *o, const AVPacket *pkt, int video);

/* Adds ist to the header as an attachment (Matroska): a font's file, or a
 * cover's picture as it is, under its file name and type (a cover
 * without a name gets "cover" and its type's extension); nothing where
 * ist carries no data, or lacks a name or type the writer needs and
 * cannot be given one. 0, or -1 after a failure it recorded. */
int output_add_attachment(output_ctx *o, const AVStream *ist);

/* Gives output stream index (a copied video) a display matrix that turns
 * its stored pictures clockwise degrees (a quarter turn) as players show
 * them; the MP4 and MOV writers store it in the track header. */
int output_set_rotation(output_ctx *o, int index, int clockwise);

/* Whether the muxer takes a copy of ist as it is: 1 or 0, by a header
 * written with that stream alone into no file (the codec query only knows
 * the container's tags; the muxer may still refuse the stream at its
 * header, as MP4 does FLAC and TrueHD, or MOV FLAC and Opus); -1 when
 * memory ran out. */
int output_copy_accepted(const output_ctx *o, const AVStream *ist);

/* A stream written by encoder enc for input stream ist: its output index,
 * or -1. */
int output_add_encoded(output_ctx *o, const AVStream *ist, const AVCodecContext *enc);

/* Keeps room in front of the media for the index of a file of at most
 * samples packets holding media_bytes, so that the index goes in front
 * without the second pass that rewrites the whole file (MP4 and MOV: the
 * writer's moov_size). The room is an upper bound of what the writer's
 * tables take; none is kept where that bound would pass a mebibyte and
 * the media itself, and the second pass writes the index instead. */
void output_reserve_index(output_ctx *o, int64_t samples, int64_t media_bytes);

/* Creates the temporary of file (whose folder is open) exclusively and
 * writes the header, unless the requested name is taken. On success the
 * absolute requested path is copied into published (SESSION_PATH_MAX bytes). */
int output_create(output_ctx *o, job_output_file *file, char *published);

/* The grid a video at rate frames a second, counted in tb, is written on
 * in an MP4 or MOV file (mov_family): one frame, where tb cannot count a
 * frame in whole ticks (Matroska's milliseconds at 30 or 29.97 frames a
 * second), else 0/0. Its times are then put back on the frame grid they
 * were rounded from, and the index reads a constant rate. */
AVRational video_frame_grid(AVRational tb, AVRational rate, int mov_family);

/* Time t of base from on the clock of base to: where it lies within
 * half_ticks halves of a tick of from of a point of the grid of frames
 * step long counted from origin (in from), that point, exactly, and
 * *on_grid becomes 1; otherwise t as it is. */
int64_t grid_time(AVRational step, int64_t origin, int64_t t, AVRational from, AVRational to,
                  int half_ticks, int *on_grid);

/* The one write path. pkt (in from, taken over) goes to output stream
 * index: shifted by delay_fix samples, and, for the video, kept back until
 * the next video packet comes, since only at the end is it known how long
 * the last one has to last. *pts is the packet's presentation time in the
 * output stream's base. */
int output_write(output_ctx *o, AVPacket *pkt, AVRational from, int index, int delay_fix,
                 int video, int64_t *pts);

/* Gives a copied video packet p without a decode time (Matroska stores
 * none; its reader guesses them only once the reorder delay has passed)
 * the one it follows at: one packet after the last, or, at the start, the
 * reorder delay of delay frames before its presentation, as the ffmpeg
 * command line counts them. *next follows the packets. Without them the
 * muxer's own guess would make the first decode steps, and with them the
 * last packet's duration, uneven. */
void video_dts_fill(int64_t *next, AVPacket *p, int delay);

/* Keeps a stream's decode times rising as the ffmpeg command line's copy
 * does: a packet decoded no later than the last one (two clips joined, the
 * second's first sound packet at the first's last time) is moved just
 * after it, by one tick where the muxer wants strictly rising times (MP4,
 * MOV), to the same time where it takes equal ones; its presentation moves
 * along where it would come before its decoding. *last follows the
 * packets. */
void dts_keep_rising(int64_t *last, AVPacket *p, int strict);

/* Notes a video packet's times in t. */
void video_times_note(video_times *t, const AVPacket *p);

/* The held-back last video packet p made to last until an MP4 track, which
 * is as long as its decode times plus the last packet's duration, covers
 * the whole presentation in t. */
void video_last_packet_fix(const video_times *t, AVPacket *p);

/* The output's length in ms as the result tells it: the input's declared
 * duration where the output ends within a packet of it, else where the
 * output really ends (a header that lies, edit lists that replay). */
int64_t output_duration_ms(const output_ctx *o, int64_t declared_ms);

/* Writes the held-back last video packet. */
int output_finish_video(output_ctx *o);

/* Whether the copied video written as par (read back from the finished
 * file) is the stream e expects: NULL, or why it would not play. */
const char *copy_check(const copy_expect *e, const AVCodecParameters *par);

/* Writes the trailer, reads the finished file's header back to check the
 * copied video in it (a file that would not play fails the job), links the finished file into place under the
 * requested name (never replacing anything: "output exists") and closes
 * it; *size becomes its size. */
int output_finish(output_ctx *o, int64_t *size);

void output_close(output_ctx *o);

#endif /* SPINDREL_ENGINE_OUTPUT_H */
