/*
 * The lossless turn of an MP4-family input as an edit of its boxes
 * (boxes.cpp): its plan once the job is open, the edited copy into the
 * temporary and into place, or the matrices written into the input itself.
 */
#include "job_run.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The box edit's plan, and what the result tells of the video: its stored
 * size, as a copy's, and its frames as the index counts them. */
int job_open_boxes(job_run *r)
{
    session *s = r->s;
    box_request req = {r->facts.fd, r->facts.size, s->degrees, r->options.in_place};
    if (boxes_open(&r->boxes, &req, &r->monitor) < 0)
        return -1;
    r->edited = r->boxes.facts;
    if (r->facts.vindex >= 0) {
        const AVStream *st = r->facts.fmt->streams[r->facts.vindex];
        __atomic_store_n(&s->width, st->codecpar->width, __ATOMIC_RELAXED);
        __atomic_store_n(&s->height, st->codecpar->height, __ATOMIC_RELAXED);
        int64_t bytes = 0;
        int64_t n = input_indexed_packets(&r->in, (unsigned)r->facts.vindex, &bytes);
        r->frames = n >= 0 ? n : st->nb_frames;
    }
    return 0;
}

/* ---- The box edit ---------------------------------------------------------------- */

/* Bytes written, as the share of the media's time the progress counts. */
static void box_progress(void *opaque, int64_t done, int64_t total)
{
    job_run *r = (job_run *)opaque;
    int64_t ms = total > 0 ? (int64_t)((double)r->facts.total_ms * (double)done / (double)total) : 0;
    __atomic_store_n(&r->s->processed_ms, ms, __ATOMIC_RELAXED);
}

static void box_finish(job_run *r, int64_t size)
{
    __atomic_store_n(&r->s->processed_ms, r->facts.total_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&r->s->frames, r->frames, __ATOMIC_RELAXED);
    __atomic_store_n(&r->s->out_size_bytes, size, __ATOMIC_RELAXED);
}

/* The matrices written into the input itself, through a descriptor opened
 * for writing on the very file the job read. */
static int job_edit_in_place(job_run *r, char *published)
{
    int fd = open(session_input_path(r->s), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)
            return monitor_fail(&r->monitor, "in place: no write permission");
        return monitor_fail_av(&r->monitor, "open", AVERROR(errno));
    }
    struct stat a, b;
    int rc;
    if (fstat(fd, &a) != 0 || fstat(r->facts.fd, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino)
        rc = monitor_fail(&r->monitor, "in place: the input was replaced");
    else
        rc = boxes_write_in_place(&r->boxes, fd);
    close(fd);
    if (rc < 0)
        return -1;
    memcpy(published, r->outf->path, strlen(r->outf->path) + 1);
    box_finish(r, r->facts.size);
    return 0;
}

/* The edited copy into the temporary, then into place as every output
 * goes. */
int job_edit_boxes(job_run *r)
{
    session *s = r->s;
    job_output_file *f = r->outf;
    if (r->options.in_place) {
        __atomic_store_n(&s->state, SPINDREL_JOB_RUNNING, __ATOMIC_RELEASE);
        return job_edit_in_place(r, s->out_path);
    }
    int taken = output_file_name_taken(f);
    if (taken > 0)
        return monitor_fail(&r->monitor, "output exists");
    if (taken < 0)
        return monitor_fail_av(&r->monitor, "create", AVERROR(-taken));
    int err = output_file_create(f);
    if (err < 0)
        return monitor_fail_av(&r->monitor, "create", AVERROR(-err));
    memcpy(s->out_path, f->path, strlen(f->path) + 1);
    __atomic_store_n(&s->state, SPINDREL_JOB_RUNNING, __ATOMIC_RELEASE);
    if (boxes_write(&r->boxes, f->fd, box_progress, r) < 0)
        return -1;
    if (monitor_cancelled(&r->monitor))
        return monitor_fail(&r->monitor, "cancelled");
    const char *what = "link";
    err = output_file_link(f, &what);
    if (err == -EEXIST) {
        output_file_discard(f);
        return monitor_fail(&r->monitor, "output exists");
    }
    if (err < 0)
        return monitor_fail_av(&r->monitor, what, AVERROR(-err));
    box_finish(r, r->boxes.facts.out_size);
    return 0;
}
