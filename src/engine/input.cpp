/*
 * Opening and reading the job's input: the file given, through the job's
 * own descriptor (files.cpp), and nothing else; what it declares is checked
 * against the limits before anything is decoded.
 */
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../ffmpeg_compat.h"
#include "../media.h"
#include "input_limits.h"

static int input_interrupt(void *opaque) { return monitor_interrupt(opaque); }

static int nested_refused(const input_ctx *in)
{
    return __atomic_load_n(&in->nested, __ATOMIC_ACQUIRE) != 0;
}

static int fail_nested(input_ctx *in) { return monitor_fail(in->monitor, "input opens another file"); }

static int fail_over_budget(input_ctx *in)
{
    return monitor_fail(in->monitor, "input not opened within its first " INPUT_OPEN_BUDGET_TEXT);
}

/* Opens the input through the job's own descriptor, behind the fences of
 * fenced_demuxer_open. */
static int open_alone(input_ctx *in, const char *path)
{
    job_monitor *f = in->monitor;
    int err = input_file_open(&in->file, path, input_interrupt, f);
    if (err == INPUT_FILE_DEVICE)
        return monitor_fail(f, "input is a device, not a regular file or FIFO");
    if (err < 0)
        return monitor_fail_av(f, "open", err);
    if (input_file_is_playlist(&in->file))
        return fail_nested(in);
    err = fenced_demuxer_open(&in->fmt, in->file.io, path, NULL, monitor_interrupt, f);
    if (err == FENCE_OPENS_OTHERS || nested_refused(in))
        return fail_nested(in);
    if (err == FENCE_FORMAT_UNKNOWN)
        return monitor_fail(f, "input format not recognised in its first " FENCE_PROBE_BYTES_TEXT);
    if (in->file.over_budget)
        return fail_over_budget(in);
    if (err < 0)
        return monitor_fail_av(f, "open", err);
    return 0;
}

static int picture_too_large(int w, int h)
{
    return w > LIMIT_SIDE || h > LIMIT_SIDE || (int64_t)w * h > (int64_t)LIMIT_PIXELS;
}

/* The declared sizes of the video and the audio streams, before anything is
 * decoded for them. */
static int check_declared(input_ctx *in)
{
    /* Each kept stream costs the job a decoder or an encoder, or both. */
    if (in->fmt->nb_streams > LIMIT_STREAMS)
        return monitor_fail(in->monitor, "too many streams");
    int vindex = media_video_stream(in->fmt, 1);
    for (unsigned i = 0; i < in->fmt->nb_streams; i++) {
        const AVCodecParameters *p = in->fmt->streams[i]->codecpar;
        if ((int)i == vindex && picture_too_large(p->width, p->height))
            return monitor_fail(in->monitor, "picture too large");
        if (p->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        if (p->sample_rate != 0 &&
            (p->sample_rate < LIMIT_MIN_RATE || p->sample_rate > LIMIT_MAX_RATE))
            return monitor_fail(in->monitor, "audio sample rate out of range");
        if (compat_par_channels(p) > LIMIT_CHANNELS)
            return monitor_fail(in->monitor, "too many audio channels");
    }
    return 0;
}

/* Reads the streams' information with decoders that refuse pictures beyond
 * the limit, so that a lying header costs nothing even here. */
static int find_stream_info_bounded(input_ctx *in)
{
    unsigned n = in->fmt->nb_streams;
    AVDictionary **opts = n ? (AVDictionary **)av_calloc(n, sizeof *opts) : NULL;
    if (n && !opts)
        return monitor_fail_av(in->monitor, "stream info", AVERROR(ENOMEM));
    for (unsigned i = 0; i < n; i++)
        av_dict_set_int(&opts[i], "max_pixels", LIMIT_PIXELS, 0);
    int err = avformat_find_stream_info(in->fmt, opts);
    for (unsigned i = 0; i < n; i++)
        av_dict_free(&opts[i]);
    av_free(opts);
    if (nested_refused(in))
        return fail_nested(in);
    if (in->file.over_budget)
        return fail_over_budget(in);
    if (err < 0)
        return monitor_fail_av(in->monitor, "stream info", err);
    return 0;
}

void input_init(input_ctx *in) { input_file_init(&in->file); }

/* What the job may know of the input: see input_facts. */
static void facts_of(const input_ctx *in, input_facts *facts)
{
    facts->fmt = in->fmt;
    facts->nb_streams = in->nb_streams;
    facts->vindex = in->vindex;
    facts->rotation = in->rotation;
    facts->mirrored = in->mirrored;
    facts->total_ms = in->total_ms;
    facts->start = in->start;
    facts->fd = in->file.fd;
    facts->regular = in->file.regular;
    facts->size = in->file.size;
}

int input_open(input_ctx *in, const char *path, job_monitor *f, input_facts *facts)
{
    in->monitor = f;
    in->vindex = -1;
    input_file_init(&in->file);
    nested_watch(&in->nested);
    /* What the container declares, then what the codecs' headers do. */
    if (open_alone(in, path) < 0 || check_declared(in) < 0 || find_stream_info_bounded(in) < 0 ||
        check_declared(in) < 0)
        return -1;
    /* Open: from here a FIFO gives what it is fed. */
    in->file.opening = 0;
    in->nb_streams = in->fmt->nb_streams;
    in->total_ms = in->fmt->duration == AV_NOPTS_VALUE ? 0 : in->fmt->duration / 1000;
    in->start = in->fmt->start_time == AV_NOPTS_VALUE ? 0 : in->fmt->start_time;
    /* A file holds each of its packets once: edit lists can make the
     * demuxer play them again and again (an MP4 of 435 KB that replays its
     * 2 s 10,000 times), so a regular file gives at most twice its size in
     * packets, and then ends. A FIFO or a device gives what it is fed. */
    struct stat st;
    if (in->file.regular && fstat(in->file.fd, &st) == 0)
        in->byte_budget = 2 * (int64_t)st.st_size + 65536;
    facts_of(in, facts);
    return 0;
}

static int choose_video(input_ctx *in);

int input_choose_video(input_ctx *in, input_facts *facts)
{
    int rc = choose_video(in);
    facts_of(in, facts);
    return rc;
}

static int choose_video(input_ctx *in)
{
    /* Cover art is a picture, not the video. */
    in->vindex = media_video_stream(in->fmt, 1);
    if (in->vindex < 0) {
        /* Sound alone (an album track, a podcast, its cover with it) has
         * nothing to turn: it is copied whole, as a batch over a folder of
         * clips wants it, not refused. */
        for (unsigned i = 0; i < in->fmt->nb_streams; i++)
            if (in->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                in->rotation = 0;
                return 0;
            }
        return monitor_fail(in->monitor, "no video stream");
    }
    int rotation = media_engine_rotation(in->fmt->streams[in->vindex], &in->mirrored);
    if (rotation % 90 != 0)
        return monitor_fail(in->monitor, "display rotation is not a quarter turn");
    in->rotation = rotation;
    return 0;
}

int64_t input_indexed_packets(const input_ctx *in, unsigned i, int64_t *bytes)
{
    if (strncmp(in->fmt->iformat->name, "mov,", 4) != 0)
        return -1;
    AVStream *st = in->fmt->streams[i];
    int n = compat_index_count(st);
    if (n <= 0 || st->duration == AV_NOPTS_VALUE || st->duration <= 0)
        return -1;
    /* A complete index reaches the end of the stream; a fragmented file's
     * holds only the fragments read so far. */
    int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    const AVIndexEntry *last = compat_index_entry(st, n - 1);
    if (!last || last->timestamp < start + st->duration - st->duration / 10)
        return -1;
    /* Edit lists that play the same samples again and again count them
     * again and again: an index that holds more than the file does is no
     * count of what the job will write. */
    struct stat fs;
    if (!in->file.regular || fstat(in->file.fd, &fs) != 0)
        return -1;
    /* A sample of 0 bytes costs the file nothing but its row in the sample
     * table, and gives no packet: an index may declare millions of them.
     * Only the samples that hold bytes reach the output. */
    int64_t held = 0, packets = 0;
    for (int k = 0; k < n; k++) {
        int size = compat_index_entry(st, k)->size;
        held += size;
        packets += size > 0;
    }
    if (held > (int64_t)fs.st_size)
        return -1;
    *bytes = held;
    return packets;
}

int input_read(input_ctx *in, AVPacket *pkt)
{
    /* The reader's thread watches its demuxer's nested opens too. */
    nested_watch(&in->nested);
    if (in->byte_budget > 0 && in->bytes_read > in->byte_budget)
        return 0;
    int err = av_read_frame(in->fmt, pkt);
    if (nested_refused(in))
        return fail_nested(in);
    if (err == AVERROR_EOF)
        return 0;
    if (err < 0)
        return monitor_fail_av(in->monitor, "read", err);
    in->bytes_read += pkt->size;
    /* The output starts at 0, as the ffmpeg command line's does: a
     * broadcast recording's clock may stand at hours. Every stream moves
     * alike, so their offsets stay. */
    if (in->start != 0 && pkt->stream_index >= 0 &&
        (unsigned)pkt->stream_index < in->fmt->nb_streams) {
        AVRational tb = in->fmt->streams[pkt->stream_index]->time_base;
        int64_t d = av_rescale_q(in->start, AV_TIME_BASE_Q, tb);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts -= d;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts -= d;
    }
    return 1;
}

void input_close(input_ctx *in)
{
    avformat_close_input(&in->fmt);
    input_file_close(&in->file);
    nested_watch(NULL);
}
