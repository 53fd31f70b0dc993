/*
 * Opening and reading the job's input. A named pipe would block the job
 * where no interrupt callback reaches, so the job reads it itself; files
 * and protocols take libavformat's own path, interrupted by the job's
 * failure or cancel.
 */
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../media.h"

/* In open(2) until a writer comes, and in read(2) while the writer stalls,
 * a named pipe would hold the job. It is opened without blocking and read
 * with a look at cancel every tenth of a second. */
static int pipe_read(void *opaque, uint8_t *buf, int size)
{
    input_ctx *in = (input_ctx *)opaque;
    for (;;) {
        if (fault_interrupt(in->fault))
            return AVERROR_EXIT;
        struct pollfd p = {in->fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR)
            return AVERROR(errno);
        if (n <= 0)
            continue;
        ssize_t got = read(in->fd, buf, (size_t)size);
        if (got > 0)
            return (int)got;
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EAGAIN && errno != EINTR)
            return AVERROR(errno);
    }
}

static int pipe_open(input_ctx *in, const char *path)
{
    in->fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in->fd < 0)
        return fault_av(in->fault, "open", AVERROR(errno));
    const int io_size = 32768;
    uint8_t *io_buf = (uint8_t *)av_malloc(io_size);
    if (!io_buf)
        return fault_av(in->fault, "open", AVERROR(ENOMEM));
    in->io = avio_alloc_context(io_buf, io_size, 0, in, pipe_read, NULL, NULL);
    if (!in->io) {
        av_free(io_buf);
        return fault_av(in->fault, "open", AVERROR(ENOMEM));
    }
    in->fmt->pb = in->io;
    return 0;
}

int input_open(input_ctx *in, const char *path, job_fault *f)
{
    in->fault = f;
    in->fd = -1;
    in->vindex = -1;
    in->fmt = avformat_alloc_context();
    if (!in->fmt)
        return fault_av(f, "open", AVERROR(ENOMEM));
    in->fmt->interrupt_callback.callback = fault_interrupt;
    in->fmt->interrupt_callback.opaque = f;
    struct stat sp;
    if (stat(path, &sp) == 0 && S_ISFIFO(sp.st_mode) && pipe_open(in, path) < 0) {
        avformat_free_context(in->fmt);
        in->fmt = NULL;
        return -1;
    }
    int err = avformat_open_input(&in->fmt, path, NULL, NULL);
    if (err < 0)
        return fault_av(f, "open", err); /* the context is already freed */
    err = avformat_find_stream_info(in->fmt, NULL);
    if (err < 0)
        return fault_av(f, "stream info", err);
    in->nb_streams = in->fmt->nb_streams;
    in->total_ms = in->fmt->duration == AV_NOPTS_VALUE ? 0 : in->fmt->duration / 1000;
    in->start = in->fmt->start_time == AV_NOPTS_VALUE ? 0 : in->fmt->start_time;
    return 0;
}

int input_choose_video(input_ctx *in, int degrees)
{
    /* Cover art is a picture, not the video. */
    in->vindex = media_video_stream(in->fmt, 1);
    if (in->vindex < 0)
        return fault_set(in->fault, "no video stream");
    int rotation = media_engine_rotation(in->fmt->streams[in->vindex]);
    if (rotation < 0)
        return fault_set(in->fault, "mirrored display matrix");
    if (rotation % 90 != 0)
        return fault_set(in->fault, "display rotation is not a quarter turn");
    in->turn = (rotation + degrees) % 360 / 90;
    return 0;
}

enum stream_plan stream_plan_for(int is_video, enum AVMediaType type, int turn, int takes)
{
    /* Upright video the container takes needs no new encode. */
    if (is_video)
        return turn == 0 && takes ? PLAN_COPY : PLAN_TURN;
    if (type == AVMEDIA_TYPE_AUDIO)
        return takes ? PLAN_COPY : PLAN_AAC;
    return PLAN_DROP;
}

enum stream_plan subtitle_plan_for(int text, int bitmap, int mov_family, int takes)
{
    if (bitmap)
        return takes && !mov_family ? PLAN_COPY : PLAN_DROP;
    if (text)
        return takes ? PLAN_COPY : PLAN_TEXT;
    return takes ? PLAN_COPY : PLAN_DROP;
}

enum stream_plan input_stream_plan(const input_ctx *in, unsigned i, const AVOutputFormat *ofmt,
                                   int refused)
{
    const AVCodecParameters *par = in->fmt->streams[i]->codecpar;
    int takes = !refused && avformat_query_codec(ofmt, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        const AVCodecDescriptor *d = avcodec_descriptor_get(par->codec_id);
        int props = d ? d->props : 0;
        int mov = !strcmp(ofmt->name, "mp4") || !strcmp(ofmt->name, "mov");
        return subtitle_plan_for((props & AV_CODEC_PROP_TEXT_SUB) != 0,
                                 (props & AV_CODEC_PROP_BITMAP_SUB) != 0, mov, takes);
    }
    return stream_plan_for((int)i == in->vindex, par->codec_type, in->turn, takes);
}

int input_read(input_ctx *in, AVPacket *pkt)
{
    int err = av_read_frame(in->fmt, pkt);
    if (err == AVERROR_EOF)
        return 0;
    if (err < 0)
        return fault_av(in->fault, "read", err);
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
    if (in->io) {
        av_freep(&in->io->buffer);
        avio_context_free(&in->io);
    }
    if (in->fd >= 0)
        close(in->fd);
    in->fd = -1;
}
