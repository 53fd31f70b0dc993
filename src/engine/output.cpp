/*
 * Muxing into the temporary the job created, on the writer's thread: the
 * muxer and its traits, the output streams and what a copy keeps, the
 * header, the trailer and the link into place once finished.
 */
#include "output_rooms.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../ffmpeg_compat.h"
#include "notes.h"

extern "C" {
#include <libavutil/display.h>
}

/* The output is written through the descriptor the job created, so the file
 * written is the file made exclusively, whatever happens to the name. */
static int out_write(void *opaque, compat_avio_byte *buf, int size)
{
    int fd = *(int *)opaque;
    int done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, (size_t)(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        done += (int)n;
    }
    return size;
}

const char *output_muxer_for(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(slash ? slash + 1 : path, '.');
    if (!dot)
        return NULL;
    if (!strcasecmp(dot, ".mp4") || !strcasecmp(dot, ".m4v"))
        return "mp4";
    if (!strcasecmp(dot, ".mov"))
        return "mov";
    if (!strcasecmp(dot, ".mkv"))
        return "matroska";
    return NULL;
}

muxer_traits output_traits_for(const char *path)
{
    muxer_traits t;
    memset(&t, 0, sizeof t);
    t.name = output_muxer_for(path);
    t.mov_family = t.name && strcmp(t.name, "matroska") != 0;
    t.hvc1 = t.mov_family;
    t.fast_start = t.mov_family;
    t.text_subtitle = t.mov_family ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_SUBRIP;
    t.keyed_metadata = t.mov_family;
    t.frame_grid = t.mov_family;
    t.avc_intra_tags = t.name && !strcmp(t.name, "mov");
    t.demuxer = t.mov_family ? "mov" : "matroska";
    return t;
}

int output_open(output_ctx *o, const char *path, const muxer_traits *traits,
                const AVFormatContext *in, job_monitor *f)
{
    o->monitor = f;
    o->traits = *traits;
    o->times.first_dts = o->times.min_pts = o->times.end = AV_NOPTS_VALUE;
    o->next_vdts = AV_NOPTS_VALUE;
    for (int i = 0; i < LIMIT_STREAMS; i++)
        o->last_dts[i] = AV_NOPTS_VALUE;
    o->vcopy.index = -1;
    o->grid.step = AVRational{0, 0};
    o->grid.origin = AV_NOPTS_VALUE;
    int err = avformat_alloc_output_context2(&o->fmt, NULL, traits->name, path);
    if (err < 0)
        return monitor_fail_av(f, "output", err);
    /* Fast start's "Starting second pass", at info level on every MP4. */
    notes_lower_muxer(o->fmt);
    o->fmt->interrupt_callback.callback = monitor_interrupt;
    o->fmt->interrupt_callback.opaque = f;
    av_dict_copy(&o->fmt->metadata, in->metadata, 0);
    o->held = av_packet_alloc();
    if (!o->held)
        return monitor_fail_av(f, "open", AVERROR(ENOMEM));
    return 0;
}

int output_add_chapters(output_ctx *o, const AVFormatContext *in, int64_t start)
{
    if (in->nb_chapters == 0)
        return 0;
    AVFormatContext *s = o->fmt;
    s->chapters = (AVChapter **)av_calloc(in->nb_chapters, sizeof *s->chapters);
    if (!s->chapters)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    for (unsigned i = 0; i < in->nb_chapters; i++) {
        const AVChapter *ic = in->chapters[i];
        /* Writers refuse a chapter whose times are out of order (Matroska
         * fails its header), which would cost the whole file. */
        if (ic->time_base.num <= 0 || ic->time_base.den <= 0 || ic->start == AV_NOPTS_VALUE ||
            ic->end == AV_NOPTS_VALUE || ic->end < ic->start)
            continue;
        int64_t d = av_rescale_q(start, AV_TIME_BASE_Q, ic->time_base);
        if (ic->end - d <= 0)
            continue;
        AVChapter *oc = (AVChapter *)av_mallocz(sizeof *oc);
        if (!oc)
            return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
        /* Counted at once, so that the context frees what it holds. */
        s->chapters[s->nb_chapters++] = oc;
        oc->id = ic->id;
        oc->time_base = ic->time_base;
        oc->start = ic->start - d > 0 ? ic->start - d : 0;
        oc->end = ic->end - d;
        if (av_dict_copy(&oc->metadata, ic->metadata, 0) < 0)
            return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    }
    return 0;
}

int output_global_header(const output_ctx *o)
{
    return (o->fmt->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

const AVOutputFormat *output_format(const output_ctx *o) { return o->fmt->oformat; }

AVStream *output_stream(const output_ctx *o, int index) { return o->fmt->streams[index]; }

AVRational output_time_base(const output_ctx *o, int index)
{
    return o->fmt->streams[index]->time_base;
}

/* Stream metadata goes along, except a rotate tag: the output's pixels are
 * stored upright. */
static void copy_stream_info(AVStream *ost, const AVStream *ist)
{
    const AVDictionaryEntry *e = NULL;
    while ((e = av_dict_get(ist->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (strcmp(e->key, "rotate") != 0)
            av_dict_set(&ost->metadata, e->key, e->value, 0);
    ost->disposition = ist->disposition;
}

/* The tag a stream of par's codec is written with in ofmt, as the ffmpeg
 * command line chooses it: the stream's own where the container's table
 * gives it to the same codec (hvc1 and hev1, ProRes's apcn and apch) or
 * knows no tag for the codec at all, since a tag can also say a profile or
 * how the parameter sets are stored; otherwise the muxer's own choice.
 * HEVC in MP4 and MOV without a tag of its own is hvc1, the one Apple's
 * players take (the muxer would write hev1). */
static unsigned output_codec_tag(const AVOutputFormat *ofmt, const AVCodecParameters *par,
                                 int hvc1)
{
    unsigned tag = par->codec_tag;
    if (tag) {
        unsigned known = 0;
        if (!ofmt->codec_tag || av_codec_get_id(ofmt->codec_tag, tag) == par->codec_id ||
            !av_codec_get_tag2(ofmt->codec_tag, par->codec_id, &known))
            return tag;
    }
    if (par->codec_id == AV_CODEC_ID_HEVC && hvc1)
        return MKTAG('h', 'v', 'c', '1');
    return 0;
}

/* The output stream ost as a copy of ist for ofmt: its codec parameters
 * without a display matrix, the tag the container keeps, and what the
 * input container alone knew of the stream (its aspect ratio, a DVD rip's
 * say; its frame rate, which a MOV timecode track is counted in; the usual
 * layout for channels it did not name). */
static int copy_stream_setup(AVStream *ost, const AVStream *ist, const AVOutputFormat *ofmt,
                             const muxer_traits *traits)
{
    int err = avcodec_parameters_copy(ost->codecpar, ist->codecpar);
    if (err < 0)
        return err;
    compat_drop_display_matrix(ost->codecpar);
    ost->codecpar->codec_tag = output_codec_tag(ofmt, ist->codecpar, traits->hvc1);
    ost->time_base = ist->time_base;
    /* The QuickTime writer picks an AVC-Intra tag (ai12, ai1p, aivx, ...)
     * for 10-bit H.264 by its pixel format, size and frame rate alone,
     * over any tag it is given, and then writes no avcC: a camera's 10-bit
     * 4:2:2 H.264 would not decode. A copy's pixel format tells the writer
     * nothing else, so a stream that carries its configuration does not
     * show it one; an AVC-Intra source keeps its own tag, which the writer
     * falls back to. */
    if (traits->avc_intra_tags && ist->codecpar->codec_id == AV_CODEC_ID_H264 &&
        ist->codecpar->extradata_size > 0)
        ost->codecpar->format = AV_PIX_FMT_NONE;
    if (ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        AVRational sar = av_guess_sample_aspect_ratio(NULL, (AVStream *)ist, NULL);
        if (sar.num > 0 && sar.den > 0) {
            /* Stream and codec layer agree, or the muxer refuses the pair. */
            ost->sample_aspect_ratio = sar;
            ost->codecpar->sample_aspect_ratio = sar;
        }
        ost->avg_frame_rate = ist->avg_frame_rate;
        ost->r_frame_rate = ist->r_frame_rate;
    } else if (ist->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        compat_par_default_layout(ost->codecpar);
    }
    return 0;
}

int output_add_copy(output_ctx *o, const AVStream *ist, int trimmed, int *delay_fix)
{
    *delay_fix = 0;
    AVStream *ost = avformat_new_stream(o->fmt, NULL);
    if (!ost)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    int err = copy_stream_setup(ost, ist, o->fmt->oformat, &o->traits);
    if (err < 0)
        return monitor_fail_av(o->monitor, "output", err);
#if COMPAT_MKV_OPUS_DELAY_LOST
    /* Without the fix every copy would pull the audio a few milliseconds
     * ahead of the video. */
    if (ist->codecpar->codec_id == AV_CODEC_ID_OPUS && ist->codecpar->initial_padding > 0 &&
        !strcmp(o->fmt->oformat->name, "matroska"))
        *delay_fix = ist->codecpar->initial_padding;
#endif
    copy_stream_info(ost, ist);
    /* Of a trimmed start, a copy without an edit list keeps only the sound
     * packet that reaches the start (output_drops_trimmed), whose negative
     * time already places it. Where the MP4 reader declares the whole trim
     * as the sound's padding, Matroska would write it as the codec delay
     * and a player would cut that much again from the sound kept, starting
     * it late: what stays before the start is the part of that one packet. */
    if (trimmed && !o->traits.mov_family && ist->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        int pad = ist->codecpar->initial_padding, frame = ist->codecpar->frame_size;
        ost->codecpar->initial_padding = pad > 0 && frame > 0 ? (pad - 1) % frame + 1 : 0;
    }
    if (ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(ist->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        output_grid_for(o, ost, ist->time_base, av_guess_frame_rate(NULL, (AVStream *)ist, NULL));
        o->vcopy.index = ost->index;
        o->vcopy.codec = ist->codecpar->codec_id;
        o->vcopy.tag = ist->codecpar->codec_tag;
        o->vcopy.configured = ist->codecpar->extradata_size > 0;
    }
    return ost->index;
}

int output_drops_trimmed(const output_ctx *o, const AVPacket *pkt, int video)
{
    /* The MP4 and MOV family carries the trim in its edit list, except
     * where the writer would then declare the trimmed sound's length too. */
    if ((o->traits.mov_family && !COMPAT_MOV_LENGTH_COUNTS_TRIMMED) || video ||
        !(pkt->flags & AV_PKT_FLAG_DISCARD) ||
        pkt->pts == AV_NOPTS_VALUE || pkt->duration <= 0)
        return 0;
    /* A packet that ends at the start stays: AAC's encoder delay is one,
     * which the command line's copy keeps too (and a decoder primes itself
     * on). */
    return pkt->pts + pkt->duration < 0;
}

int output_add_attachment(output_ctx *o, const AVStream *ist)
{
    int cover = ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const uint8_t *data = cover ? ist->attached_pic.data : ist->codecpar->extradata;
    int size = cover ? ist->attached_pic.size : ist->codecpar->extradata_size;
    enum AVCodecID id = ist->codecpar->codec_id;
    const char *name = id == AV_CODEC_ID_PNG     ? "cover.png"
                       : id == AV_CODEC_ID_MJPEG ? "cover.jpg"
                                                 : NULL;
    /* The writer fails its header for an attachment without a name and a
     * type: one it could not name is left out, not the whole file. */
    int named = av_dict_get(ist->metadata, "filename", NULL, 0) != NULL;
    int typed = av_dict_get(ist->metadata, "mimetype", NULL, 0) != NULL;
    if (!data || size <= 0 || ((!named || !typed) && !name))
        return 0;
    AVStream *ost = avformat_new_stream(o->fmt, NULL);
    if (!ost)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    AVCodecParameters *par = ost->codecpar;
    par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    par->codec_id = id;
    par->extradata = (uint8_t *)av_mallocz((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!par->extradata)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    memcpy(par->extradata, data, (size_t)size);
    par->extradata_size = size;
    copy_stream_info(ost, ist);
    /* A cover is an attachment as any other. */
    ost->disposition = 0;
    if (!named && av_dict_set(&ost->metadata, "filename", name, 0) < 0)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    if (!typed && av_dict_set(&ost->metadata, "mimetype",
                              id == AV_CODEC_ID_PNG ? "image/png" : "image/jpeg", 0) < 0)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    return 0;
}

/* Where a header written for a trial goes: nowhere, with a position and a
 * size, so that the muxer sees a seekable file. */
struct null_sink {
    int64_t pos, size;
};

static int null_write(void *opaque, compat_avio_byte *buf, int size)
{
    (void)buf;
    null_sink *n = (null_sink *)opaque;
    n->pos += size;
    if (n->pos > n->size)
        n->size = n->pos;
    return size;
}

static int64_t null_seek(void *opaque, int64_t offset, int whence)
{
    null_sink *n = (null_sink *)opaque;
    if (whence & AVSEEK_SIZE)
        return n->size;
    whence &= ~AVSEEK_FORCE;
    int64_t at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? n->pos + offset
                                                                  : n->size + offset;
    if (at < 0)
        return AVERROR(EINVAL);
    n->pos = at;
    return at;
}

int output_copy_accepted(const output_ctx *o, const AVStream *ist)
{
    AVFormatContext *t = NULL;
    AVIOContext *io = NULL;
    null_sink sink = {0, 0};
    int rc = -1;
    int err = avformat_alloc_output_context2(&t, o->fmt->oformat, NULL, NULL);
    if (err >= 0) {
        notes_lower_muxer(t);
        AVStream *st = avformat_new_stream(t, NULL);
        const int io_size = 4096;
        uint8_t *buf = (uint8_t *)av_malloc(io_size);
        if (buf)
            io = avio_alloc_context(buf, io_size, 1, &sink, NULL, null_write, null_seek);
        if (!io)
            av_free(buf);
        err = st && io ? copy_stream_setup(st, ist, o->fmt->oformat, &o->traits)
                       : AVERROR(ENOMEM);
    }
    if (err >= 0) {
        t->pb = io;
        /* The refusal is the muxer's answer, not the job's failure; only
         * running out of memory is. */
        err = avformat_write_header(t, NULL);
        rc = err >= 0;
        if (err >= 0)
            av_write_trailer(t);
        else if (err != AVERROR(ENOMEM))
            err = 0;
    }
    if (t) {
        t->pb = NULL;
        avformat_free_context(t);
    }
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    if (err < 0)
        return monitor_fail_av(o->monitor, "output", err);
    return rc;
}

int output_add_encoded(output_ctx *o, const AVStream *ist, const AVCodecContext *enc)
{
    AVStream *ost = avformat_new_stream(o->fmt, NULL);
    if (!ost)
        return monitor_fail_av(o->monitor, "output", AVERROR(ENOMEM));
    int err = avcodec_parameters_from_context(ost->codecpar, enc);
    if (err < 0)
        return monitor_fail_av(o->monitor, "output", err);
    ost->codecpar->codec_tag = output_codec_tag(o->fmt->oformat, ost->codecpar, o->traits.hvc1);
    ost->time_base = enc->time_base;
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
        ost->sample_aspect_ratio = enc->sample_aspect_ratio;
        ost->avg_frame_rate = ist->avg_frame_rate;
        output_grid_for(o, ost, enc->time_base, enc->framerate);
    }
    copy_stream_info(ost, ist);
    /* Matroska says VP9's alpha by this tag; a new encode carries none. */
    av_dict_set(&ost->metadata, "alpha_mode", NULL, 0);
    return ost->index;
}

/* Whether the file's metadata holds keys in reverse-DNS form, as phones
 * write them (com.apple.quicktime.location.ISO6709, .make, .model,
 * .creationdate; com.android.version): the MP4 and MOV writers keep those
 * only in QuickTime's keyed metadata (mdta), and drop them otherwise. */
static int metadata_has_keyed(const AVDictionary *metadata)
{
    const AVDictionaryEntry *e = NULL;
    while ((e = av_dict_get(metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (strchr(e->key, '.'))
            return 1;
    return 0;
}

/* Keyed metadata, for a source with keys only it holds. The keyed form
 * writes every entry as it is, so the reader's account of the source's
 * own file type box goes: the writer writes its own, which a key of the
 * same name would contradict. */
static void keyed_metadata_options(AVFormatContext *fmt, AVDictionary **opts)
{
    av_dict_set(opts, "movflags", "+use_metadata_tags", AV_DICT_APPEND);
    av_dict_set(&fmt->metadata, "major_brand", NULL, 0);
    av_dict_set(&fmt->metadata, "minor_version", NULL, 0);
    av_dict_set(&fmt->metadata, "compatible_brands", NULL, 0);
}

/* A track's title (a Matroska track's name: "Director's commentary") is
 * kept by the MP4 and MOV writers only as the track's handler name, which
 * players list the tracks by. */
static int titles_as_handler_names(AVFormatContext *fmt)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        AVStream *st = fmt->streams[i];
        const AVDictionaryEntry *title = av_dict_get(st->metadata, "title", NULL, 0);
        if (!title || !title->value[0] || av_dict_get(st->metadata, "handler_name", NULL, 0))
            continue;
        if (av_dict_set(&st->metadata, "handler_name", title->value, 0) < 0)
            return AVERROR(ENOMEM);
    }
    return 0;
}

/* Whether the output's video is full range. The QuickTime writer says a
 * picture's range and colours in a colr box only when asked (up to FFmpeg
 * 5.1); a player that sees none takes a JPEG-levels picture (MJPEG, gray)
 * as limited and shows it washed out. */
static int video_full_range(const AVFormatContext *fmt)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
            st->codecpar->color_range == AVCOL_RANGE_JPEG)
            return 1;
    }
    return 0;
}

/* The output's writes go out in pieces this large: a copy writes a file
 * of hundreds of megabytes in a few hundred calls rather than thousands. */
#define OUTPUT_IO_SIZE (1 << 20)

int output_create(output_ctx *o, job_output_file *file, char *published)
{
    o->file = file;
    int taken = output_file_name_taken(file);
    if (taken > 0)
        return monitor_fail(o->monitor, "output exists");
    if (taken < 0)
        return monitor_fail_av(o->monitor, "create", AVERROR(-taken));
    int err = output_file_create(file);
    if (err < 0)
        return monitor_fail_av(o->monitor, "create", AVERROR(-err));
    memcpy(published, file->path, strlen(file->path) + 1);

    const int io_size = OUTPUT_IO_SIZE;
    uint8_t *io_buf = (uint8_t *)av_malloc(io_size);
    if (!io_buf)
        return monitor_fail_av(o->monitor, "write", AVERROR(ENOMEM));
    o->io = avio_alloc_context(io_buf, io_size, 1, &file->fd, NULL, out_write, descriptor_seek);
    if (!o->io) {
        av_free(io_buf);
        return monitor_fail_av(o->monitor, "write", AVERROR(ENOMEM));
    }
    o->fmt->pb = o->io;

    /* The fast-start pass reads the file back through the job's own
     * descriptor. */
    output_file_attach(o->fmt, file);
    AVDictionary *opts = NULL;
    index_options(o, &opts);
    if (o->traits.keyed_metadata && metadata_has_keyed(o->fmt->metadata))
        keyed_metadata_options(o->fmt, &opts);
    if (o->traits.mov_family && video_full_range(o->fmt))
        av_dict_set(&opts, "movflags", "+write_colr", AV_DICT_APPEND);
    if (o->traits.mov_family && (err = titles_as_handler_names(o->fmt)) < 0) {
        av_dict_free(&opts);
        return monitor_fail_av(o->monitor, "write", err);
    }
    err = avformat_write_header(o->fmt, &opts);
    av_dict_free(&opts);
    if (err < 0)
        return monitor_fail_av(o->monitor, "write", err);
    return 0;
}

int output_finish(output_ctx *o, int64_t *size)
{
    int err = av_write_trailer(o->fmt);
    if (err < 0)
        return monitor_fail_av(o->monitor, "write", err);
    avio_flush(o->io);
    if (o->io->error < 0)
        return monitor_fail_av(o->monitor, "write", o->io->error);
    if (monitor_cancelled(o->monitor))
        return monitor_fail(o->monitor, "cancelled");
    if (output_check_copy(o) < 0)
        return -1;
    struct stat st;
    if (fstat(o->file->fd, &st) == 0)
        *size = (int64_t)st.st_size;
    /* Only now does the file show under the requested name, and only where
     * nothing has taken the name in the meantime. */
    const char *what = "link";
    err = output_file_link(o->file, &what);
    if (err == -EEXIST) {
        output_file_discard(o->file);
        return monitor_fail(o->monitor, "output exists");
    }
    if (err < 0)
        return monitor_fail_av(o->monitor, what, AVERROR(-err));
    return 0;
}

void output_close(output_ctx *o)
{
    av_packet_free(&o->held);
    if (o->fmt) {
        o->fmt->pb = NULL;
        avformat_free_context(o->fmt);
        o->fmt = NULL;
    }
    if (o->io) {
        av_freep(&o->io->buffer);
        avio_context_free(&o->io);
    }
    /* The temporary's descriptor; the file stays for the free to judge. */
    if (o->file && o->file->fd >= 0) {
        close(o->file->fd);
        o->file->fd = -1;
    }
}

int output_set_rotation(output_ctx *o, int index, int clockwise)
{
    /* An upright track needs no matrix: the writer's default is the
     * identity. */
    if (clockwise % 360 == 0)
        return 0;
    int32_t m[9];
    /* The setter takes the angle clockwise, though the getter reads it
     * back counter-clockwise. */
    av_display_rotation_set(m, (double)clockwise);
    int err = compat_set_display_matrix(o->fmt->streams[index], m);
    if (err < 0)
        return monitor_fail_av(o->monitor, "output", err);
    return 0;
}
