/*
 * The job's files: see files.h. A job may be handed any file by a stranger
 * and an output name in a folder others can write, so every step here (the
 * input's side; the output's is output_file.cpp) goes through a descriptor
 * the job opened itself, never through a name that someone could have
 * changed in the meantime.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "../ffmpeg_compat.h"
#include "notes.h"


/* ---- Input ---------------------------------------------------------------- */

void input_file_init(job_input_file *f)
{
    memset(f, 0, sizeof *f);
    f->fd = -1;
}

/* A regular file is read as it is; it never blocks for long. opaque points
 * at the descriptor. */
static int regular_read(void *opaque, uint8_t *buf, int size)
{
    int fd = *(const int *)opaque;
    for (;;) {
        ssize_t got = read(fd, buf, (size_t)size);
        if (got > 0)
            return (int)got;
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

int64_t descriptor_seek(void *opaque, int64_t offset, int whence)
{
    int fd = *(const int *)opaque;
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    off_t at = lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : (int64_t)at;
}

/* A FIFO (or anything else neither a regular file nor a device) would
 * block where no interrupt callback reaches: in read(2) while a writer
 * stalls. It is read without blocking, looking at the job's interrupt
 * every tenth of a second. While the demuxer opens it, it gives
 * at most INPUT_OPEN_BUDGET bytes: one fed without end (zeros, or a real
 * header and then zeros) would keep a demuxer that skips to the end of a
 * box reading for ever. */
static int stream_read(void *opaque, uint8_t *buf, int size)
{
    job_input_file *f = (job_input_file *)opaque;
    for (;;) {
        if (f->interrupt && f->interrupt(f->opaque))
            return AVERROR_EXIT;
        if (f->opening && f->read_bytes >= INPUT_OPEN_BUDGET) {
            f->over_budget = 1;
            return AVERROR(EFBIG);
        }
        struct pollfd p = {f->fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR)
            return AVERROR(errno);
        if (n <= 0)
            continue;
        ssize_t got = read(f->fd, buf, (size_t)size);
        if (got > 0) {
            f->read_bytes += got;
            return (int)got;
        }
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EAGAIN && errno != EINTR)
            return AVERROR(errno);
    }
}

int input_file_open(job_input_file *f, const char *path, files_interrupt interrupt,
                    void *opaque)
{
    f->interrupt = interrupt;
    f->opaque = opaque;
    /* A device is looked at before it is opened, since opening one may do
     * something (a tape rewinds, a watchdog starts); then the file that was
     * looked at is opened, through the path descriptor where /proc lets
     * it. */
    int looked = open(path, O_PATH | O_CLOEXEC);
    if (looked < 0)
        return AVERROR(errno);
    struct stat st;
    if (fstat(looked, &st) != 0) {
        int err = AVERROR(errno);
        close(looked);
        return err;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        close(looked);
        return INPUT_FILE_DEVICE;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", looked);
    /* Non-blocking, so that a FIFO with no writer opens at once. */
    f->fd = open(link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f->fd < 0 && errno == ENOENT)
        f->fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int open_errno = errno;
    close(looked);
    if (f->fd < 0)
        return AVERROR(open_errno);
    if (fstat(f->fd, &st) != 0)
        return AVERROR(errno);
    /* (The name itself, opened without /proc, may have become one since.) */
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return INPUT_FILE_DEVICE;
    f->regular = S_ISREG(st.st_mode);
    f->opening = !f->regular;
    f->size = f->regular ? (int64_t)st.st_size : 0;
    if (f->regular) {
        int fl = fcntl(f->fd, F_GETFL);
        if (fl >= 0)
            fcntl(f->fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    const int io_size = 32768;
    uint8_t *buf = (uint8_t *)av_malloc(io_size);
    if (!buf)
        return AVERROR(ENOMEM);
    if (f->regular)
        f->io = avio_alloc_context(buf, io_size, 0, &f->fd, regular_read, NULL, descriptor_seek);
    else
        f->io = avio_alloc_context(buf, io_size, 0, f, stream_read, NULL, NULL);
    if (!f->io) {
        av_free(buf);
        return AVERROR(ENOMEM);
    }
    return 0;
}

int input_file_is_playlist(const job_input_file *f)
{
    static const char k_tag[] = "#EXTM3U";
    char head[sizeof k_tag + 3];
    if (!f->regular)
        return 0;
    ssize_t n = pread(f->fd, head, sizeof head, 0);
    if (n <= 0)
        return 0;
    /* A byte-order mark may come first. */
    const char *p = head;
    if (n >= 3 && !memcmp(p, "\xEF\xBB\xBF", 3)) {
        p += 3;
        n -= 3;
    }
    return n >= (ssize_t)(sizeof k_tag - 1) && !memcmp(p, k_tag, sizeof k_tag - 1);
}

void input_file_close(job_input_file *f)
{
    if (f->io) {
        av_freep(&f->io->buffer);
        avio_context_free(&f->io);
    }
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

/* The job whose thread this is: nested opens are refused on the threads
 * that run a demuxer (the job's worker while it opens, its reader after),
 * and the flag says so to the job whatever the demuxer makes of the
 * refusal (some skip a segment they cannot open and go on). */
static __thread int32_t *t_nested_flag;

void nested_watch(int32_t *flag) { t_nested_flag = flag; }

int refuse_nested_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                       AVDictionary **options)
{
    (void)s;
    (void)url;
    (void)flags;
    (void)options;
    *pb = NULL;
    if (t_nested_flag)
        __atomic_store_n(t_nested_flag, 1, __ATOMIC_RELEASE);
    return AVERROR(EPERM);
}

int demuxer_opens_other_inputs(const char *name)
{
    /* Playlists, lists of files, manifests, file sequences and scripts.
     * "applehttp" is HLS's name before libavformat 58.65. */
    static const char *const k_openers[] = {"concat", "hls",  "applehttp", "dash",
                                            "imf",    "image2", "avisynth", "vapoursynth",
                                            "sdp",    "rtsp"};
    for (const char *n : k_openers)
        if (strcmp(name, n) == 0)
            return 1;
    return 0;
}

int fenced_demuxer_open(AVFormatContext **fmt, AVIOContext *io, const char *name,
                        compat_input_format *ifmt, files_interrupt interrupt, void *opaque)
{
    *fmt = avformat_alloc_context();
    if (!*fmt)
        return AVERROR(ENOMEM);
    (*fmt)->interrupt_callback.callback = interrupt;
    (*fmt)->interrupt_callback.opaque = opaque;
    (*fmt)->pb = io;
    (*fmt)->flags |= AVFMT_FLAG_CUSTOM_IO;
    (*fmt)->io_open = refuse_nested_open;
    if (!ifmt) {
        /* An input that cannot seek may be endless, and a demuxer chosen by
         * the name alone (what the probe falls back to when no format knows
         * the content: score 1 for "z.mp4" full of zeros) may then read it
         * for ever: it needs a score above the one at which libavformat
         * would read on to be sure. The probe's warning about such a guess
         * would repeat the job's error: it goes two steps down there. */
        const int seekable = (io->seekable & AVIO_SEEKABLE_NORMAL) != 0;
        notes_log_context log;
        notes_log_context_init(&log, seekable ? NOTES_ONE_STEP : 2 * NOTES_ONE_STEP);
        int score = av_probe_input_buffer2(io, &ifmt, name, &log, 0, FENCE_PROBE_BYTES);
        int refusal = score;
        if (score >= 0)
            refusal = !seekable && score <= AVPROBE_SCORE_RETRY ? FENCE_FORMAT_UNKNOWN
                      : demuxer_opens_other_inputs(ifmt->name)  ? FENCE_OPENS_OTHERS
                                                                : 0;
        if (refusal) {
            /* Not opened yet: the context is freed here, the AVIO stays the
             * caller's. */
            (*fmt)->pb = NULL;
            avformat_free_context(*fmt);
            *fmt = NULL;
            return refusal;
        }
    }
    AVDictionary *opts = NULL;
    av_dict_set(&opts, "protocol_whitelist", "none", 0);
    int err = avformat_open_input(fmt, name, ifmt, &opts);
    av_dict_free(&opts);
    /* On failure libavformat has freed the context, not the caller's AVIO. */
    return err;
}

/* ---- Positioned reads of a descriptor --------------------------------------- */

/* Reads at an offset of their own, so that whatever else reads or writes
 * through the descriptor keeps its place. */
struct positioned_read {
    int fd;
    int64_t pos;
};

static int positioned_read_read(void *opaque, uint8_t *buf, int size)
{
    positioned_read *rb = (positioned_read *)opaque;
    for (;;) {
        ssize_t got = pread(rb->fd, buf, (size_t)size, (off_t)rb->pos);
        if (got > 0) {
            rb->pos += got;
            return (int)got;
        }
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

static int64_t positioned_read_seek(void *opaque, int64_t offset, int whence)
{
    positioned_read *rb = (positioned_read *)opaque;
    struct stat st;
    if (whence & AVSEEK_SIZE)
        return fstat(rb->fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += rb->pos;
        break;
    case SEEK_END:
        if (fstat(rb->fd, &st) != 0)
            return AVERROR(errno);
        offset += st.st_size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    rb->pos = offset;
    return offset;
}

AVIOContext *positioned_read_open(int fd, int buffer_size)
{
    positioned_read *rb = (positioned_read *)av_mallocz(sizeof *rb);
    uint8_t *buf = (uint8_t *)av_malloc((size_t)buffer_size);
    AVIOContext *io = rb && buf ? avio_alloc_context(buf, buffer_size, 0, rb,
                                                     positioned_read_read, NULL,
                                                     positioned_read_seek)
                                : NULL;
    if (!io) {
        av_free(rb);
        av_free(buf);
        return NULL;
    }
    rb->fd = fd;
    return io;
}

void positioned_read_close(AVIOContext **io)
{
    if (!*io)
        return;
    av_freep(&(*io)->opaque);
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}
