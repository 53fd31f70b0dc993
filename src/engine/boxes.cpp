/*
 * spindrel, engine build: the lossless turn of the MP4 and MOV family as an
 * edit of the file's boxes. The display matrix a player turns the picture
 * by is 36 bytes of each track's header; everything else the source holds
 * (a second video track, Dolby Vision's dvcC and dvvC, timecode, udta and
 * meta, a fragmented file's timing, boxes no muxer knows) is kept only by
 * leaving its bytes alone, so the output is the source's bytes and these
 * few changed. The walk trusts nothing it reads: every size is checked
 * against the file and its parent before a byte of the box is used, and
 * the boxes it walks are counted and their depth bounded.
 */
#include "boxes.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#define FOURCC(a, b, c, d) \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

static uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint64_t be64(const uint8_t *p) { return ((uint64_t)be32(p) << 32) | be32(p + 4); }

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

static int refuse(box_ctx *b, const char *why)
{
    char msg[160];
    snprintf(msg, sizeof msg, "lossless turn: %s", why);
    return monitor_fail(b->monitor, msg);
}

/* All n bytes at off, or -1 (a short read is a file that shrank). */
static int read_at(int fd, int64_t off, void *buf, size_t n)
{
    uint8_t *p = (uint8_t *)buf;
    while (n > 0) {
        ssize_t got = pread(fd, p, n, (off_t)off);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return -1;
        }
        p += got;
        off += got;
        n -= (size_t)got;
    }
    return 0;
}

static int write_at(int fd, int64_t off, const void *buf, size_t n)
{
    const uint8_t *p = (const uint8_t *)buf;
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, (off_t)off);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return -1;
        }
        p += put;
        off += put;
        n -= (size_t)put;
    }
    return 0;
}

/* ---- The walk ---------------------------------------------------------------- */

/* One box header at the start of the room bytes avail: its type, its whole
 * size and its header's. 0, or the refusal's words. A size of 0 runs to
 * the end of what holds it, which only the file itself may say. */
struct box_head {
    uint32_t type;
    uint64_t size;
    unsigned header;
};

static const char *head_read(const uint8_t *p, uint64_t avail, int top, box_head *h)
{
    if (avail < 8)
        return top ? "a box runs past the end of the file" : "a box runs past its parent";
    h->size = be32(p);
    h->type = be32(p + 4);
    h->header = 8;
    if (h->size == 1) {
        if (avail < 16)
            return top ? "a box runs past the end of the file" : "a box runs past its parent";
        h->size = be64(p + 8);
        h->header = 16;
    } else if (h->size == 0) {
        if (!top)
            return "a box of size 0 inside the movie index";
        h->size = avail;
    }
    if (h->size < h->header)
        return "a box is smaller than its header";
    if (h->size > avail)
        return top ? "a box runs past the end of the file" : "a box runs past its parent";
    return NULL;
}

/* The boxes whose children the edit needs: the tracks, down to their
 * headers, handlers and chunk offsets. */
static int is_container(uint32_t type)
{
    return type == FOURCC('m', 'o', 'o', 'v') || type == FOURCC('t', 'r', 'a', 'k') ||
           type == FOURCC('m', 'd', 'i', 'a') || type == FOURCC('m', 'i', 'n', 'f') ||
           type == FOURCC('s', 't', 'b', 'l') || type == FOURCC('e', 'd', 't', 's') ||
           type == FOURCC('m', 'v', 'e', 'x');
}

struct walk_state {
    int boxes;
    int saio; /* sample auxiliary offsets: absolute, and not shifted here */
};

/* Whether the body of a meta box (a full box: version and flags, then
 * boxes) holds an item location box, whose offsets count from the file's
 * start and are not shifted here. A child that does not parse ends the
 * look: the walk bounds only what it edits. */
static int meta_has_iloc(const uint8_t *p, uint64_t n)
{
    uint64_t at = 4;
    for (int count = 0; at < n && count < BOXES_MAX_INDEX_BOXES; count++) {
        box_head h;
        if (head_read(p + at, n - at, 0, &h))
            return 0;
        if (h.type == FOURCC('i', 'l', 'o', 'c'))
            return 1;
        at += h.size;
    }
    return 0;
}

/* The identity, as 16.16 and 2.30 fixed point. */
static const int32_t k_identity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

static int leaf_read(box_ctx *b, const box_head *h, uint32_t parent, int64_t body, int track)
{
    const uint8_t *p = b->index + body;
    uint64_t n = h->size - h->header;
    box_track *t = track >= 0 ? &b->tracks[track] : NULL;
    if (h->type == FOURCC('m', 'v', 'h', 'd') && parent == FOURCC('m', 'o', 'o', 'v')) {
        /* The demuxer turns every track by the movie's matrix too; one
         * that is not the identity would add to what the tracks say. */
        if (n < 4)
            return refuse(b, "the movie header is too short");
        uint64_t at = 4 + (p[0] == 1 ? 28 : 16) + 16;
        if (n < at + 36)
            return refuse(b, "the movie header is too short");
        for (int i = 0; i < 9; i++)
            if ((int32_t)be32(p + at + 4 * i) != k_identity[i])
                return refuse(b, "the movie header turns the picture too");
        return 0;
    }
    if (h->type == FOURCC('m', 'v', 'e', 'x')) {
        b->facts.fragmented = 1;
        return 0;
    }
    if (!t)
        return 0;
    if (h->type == FOURCC('t', 'k', 'h', 'd') && parent == FOURCC('t', 'r', 'a', 'k')) {
        if (t->matrix_at >= 0)
            return refuse(b, "two track headers in a track");
        if (n < 4)
            return refuse(b, "a track header is too short");
        uint64_t at = 4 + (p[0] == 1 ? 32 : 20) + 16;
        if (n < at + 36 + 8)
            return refuse(b, "a track header is too short");
        t->matrix_at = body + (int64_t)at;
        for (int i = 0; i < 9; i++)
            t->matrix[i] = (int32_t)be32(p + at + 4 * i);
        return 0;
    }
    if (h->type == FOURCC('h', 'd', 'l', 'r') && parent == FOURCC('m', 'd', 'i', 'a')) {
        if (n < 12)
            return refuse(b, "a handler is too short");
        t->video = be32(p + 8) == FOURCC('v', 'i', 'd', 'e');
        return 0;
    }
    if ((h->type == FOURCC('s', 't', 'c', 'o') || h->type == FOURCC('c', 'o', '6', '4')) &&
        parent == FOURCC('s', 't', 'b', 'l')) {
        if (t->offsets_at >= 0)
            return refuse(b, "two chunk offset tables in a track");
        if (n < 8)
            return refuse(b, "a chunk offset table is too short");
        t->wide = h->type == FOURCC('c', 'o', '6', '4');
        t->offsets = be32(p + 4);
        if ((uint64_t)t->offsets * (t->wide ? 8 : 4) > n - 8)
            return refuse(b, "a chunk offset table runs past its box");
        t->offsets_at = body + 8;
        return 0;
    }
    return 0;
}

static int index_walk(box_ctx *b, int64_t at, int64_t end, uint32_t parent, int depth, int track,
                      walk_state *w)
{
    if (depth > BOXES_MAX_DEPTH)
        return refuse(b, "boxes nested too deep in the movie index");
    while (at < end) {
        if (++w->boxes > BOXES_MAX_INDEX_BOXES)
            return refuse(b, "too many boxes in the movie index");
        box_head h;
        const char *bad = head_read(b->index + at, (uint64_t)(end - at), 0, &h);
        if (bad)
            return refuse(b, bad);
        int64_t body = at + h.header, next = at + (int64_t)h.size;
        int inner = track;
        if (h.type == FOURCC('t', 'r', 'a', 'k')) {
            if (b->ntracks >= BOXES_MAX_TRACKS)
                return refuse(b, "too many tracks");
            inner = b->ntracks++;
            box_track *t = &b->tracks[inner];
            memset(t, 0, sizeof *t);
            t->matrix_at = -1;
            t->offsets_at = -1;
        }
        if (h.type == FOURCC('s', 'a', 'i', 'o'))
            w->saio = 1;
        if (h.type == FOURCC('m', 'e', 't', 'a') && meta_has_iloc(b->index + body, h.size - h.header))
            b->facts.item_offsets = 1;
        if (leaf_read(b, &h, parent, body, inner) < 0)
            return -1;
        if (is_container(h.type) && index_walk(b, body, next, h.type, depth + 1, inner, w) < 0)
            return -1;
        at = next;
    }
    return 0;
}

/* The file's own boxes: where the index and the media are. */
static int top_walk(box_ctx *b)
{
    box_facts *x = &b->facts;
    x->index_at = -1;
    x->media_at = -1;
    int64_t pos = 0, size = b->req.size;
    for (int count = 0; pos < size; count++) {
        if (count >= BOXES_MAX_TOP)
            return refuse(b, "too many boxes");
        uint8_t hd[16];
        size_t want = size - pos < 16 ? (size_t)(size - pos) : 16;
        if (read_at(b->req.fd, pos, hd, want) < 0)
            return monitor_fail_av(b->monitor, "read", AVERROR(errno));
        box_head h;
        const char *bad = head_read(hd, (uint64_t)(size - pos), 1, &h);
        if (bad)
            return refuse(b, bad);
        if (h.type == FOURCC('m', 'o', 'o', 'v')) {
            if (x->index_at >= 0)
                return refuse(b, "two movie indexes");
            x->index_at = pos;
            x->index_size = (int64_t)h.size;
        } else if (h.type == FOURCC('m', 'd', 'a', 't') && x->media_at < 0) {
            x->media_at = pos;
        } else if (h.type == FOURCC('m', 'o', 'o', 'f')) {
            x->fragmented = 1;
        } else if (h.type == FOURCC('m', 'e', 't', 'a')) {
            /* Its item locations are looked at in its first mebibyte. */
            uint64_t n = h.size - h.header < (1 << 20) ? h.size - h.header : (1 << 20);
            uint8_t *body = (uint8_t *)malloc((size_t)n + 1);
            if (!body)
                return monitor_fail_av(b->monitor, "read", AVERROR(ENOMEM));
            int err = read_at(b->req.fd, pos + h.header, body, (size_t)n) < 0 ? errno : 0;
            if (!err && meta_has_iloc(body, n))
                x->item_offsets = 1;
            free(body);
            if (err)
                return monitor_fail_av(b->monitor, "read", AVERROR(err));
        }
        pos += (int64_t)h.size;
    }
    if (x->index_at < 0)
        return refuse(b, "no movie index (moov)");
    if (x->index_size > BOXES_MAX_INDEX_BYTES)
        return refuse(b, "the movie index is too large");
    x->index_first = x->media_at < 0 || x->index_at < x->media_at;
    return 0;
}

/* ---- The edit ------------------------------------------------------------------ */

/* The track's matrix for the turn: its own rotation, read as the engine
 * reads a stream's (media.h), plus the host's degrees, written as the
 * muxer would write that rotation. */
static int track_turn(box_ctx *b, box_track *t)
{
    double angle = av_display_rotation_get(t->matrix);
    int mirrored = (double)t->matrix[0] * t->matrix[4] - (double)t->matrix[1] * t->matrix[3] < 0;
    if (mirrored)
        return monitor_fail(b->monitor, "mirrored display matrix");
    int own = isfinite(angle) ? (int)lround(-angle) : 0;
    own = (own % 360 + 360) % 360;
    if (own % 90 != 0)
        return monitor_fail(b->monitor, "display rotation is not a quarter turn");
    int shown = (own + b->req.degrees) % 360;
    /* The setter takes the angle clockwise, as output_set_rotation gives
     * it. */
    av_display_rotation_set(t->turned, (double)shown);
    if (memcmp(t->turned, t->matrix, sizeof t->matrix) != 0)
        b->facts.matrices_changed++;
    return 0;
}

/* Every chunk offset checked against the file, and, where the index moves
 * in front of the media, shifted by its size: the bytes from the first
 * mdat up to the index move by that much, those after it not at all. */
static int offsets_shift(box_ctx *b, box_track *t, int move)
{
    const box_facts *x = &b->facts;
    int64_t index_end = x->index_at + x->index_size;
    for (uint32_t i = 0; i < t->offsets; i++) {
        uint8_t *e = b->index + t->offsets_at + (int64_t)i * (t->wide ? 8 : 4);
        uint64_t v = t->wide ? be64(e) : be32(e);
        if (v >= (uint64_t)b->req.size)
            return refuse(b, "a chunk offset points past the end of the file");
        if ((int64_t)v >= x->index_at && (int64_t)v < index_end)
            return refuse(b, "a chunk offset points into the movie index");
        if (!move || (int64_t)v < x->media_at || (int64_t)v >= x->index_at)
            continue;
        v += (uint64_t)x->index_size;
        if (t->wide) {
            put_be64(e, v);
        } else {
            if (v > UINT32_MAX)
                return refuse(b, "a 32-bit chunk offset would pass 4 GiB once the index moves");
            put_be32(e, (uint32_t)v);
        }
    }
    return 0;
}

int boxes_open(box_ctx *b, const box_request *req, job_monitor *f)
{
    memset(b, 0, sizeof *b);
    b->req = *req;
    b->monitor = f;
    b->req.degrees = (req->degrees % 360 + 360) % 360;
    if (top_walk(b) < 0)
        return -1;
    box_facts *x = &b->facts;
    b->index = (uint8_t *)malloc((size_t)x->index_size);
    if (!b->index)
        return monitor_fail_av(f, "read", AVERROR(ENOMEM));
    if (read_at(req->fd, x->index_at, b->index, (size_t)x->index_size) < 0)
        return monitor_fail_av(f, "read", AVERROR(errno));
    box_head h;
    const char *bad = head_read(b->index, (uint64_t)x->index_size, 1, &h);
    if (bad)
        return refuse(b, bad);
    walk_state w = {0, 0};
    if (index_walk(b, h.header, x->index_size, FOURCC('m', 'o', 'o', 'v'), 1, -1, &w) < 0)
        return -1;

    int move = !x->index_first && !req->in_place;
    /* A fragment's offsets count from its own moof, or from where its
     * header says: moving the index would move what they count from. */
    if (move && x->fragmented)
        return refuse(b, "a fragmented file with its index after the media");
    if (move && w.saio)
        return refuse(b, "sample auxiliary offsets (saio) would move with the media");
    if (move && x->item_offsets)
        return refuse(b, "item locations (iloc) would move with the media");
    for (int i = 0; i < b->ntracks; i++) {
        box_track *t = &b->tracks[i];
        if (t->video) {
            if (t->matrix_at < 0)
                return refuse(b, "a video track without a track header");
            x->video_tracks++;
            if (track_turn(b, t) < 0)
                return -1;
        }
        if (t->offsets_at >= 0 && offsets_shift(b, t, move) < 0)
            return -1;
    }
    /* The matrices go into the index in memory too: a moved index is
     * written from it. */
    for (int i = 0; i < b->ntracks; i++) {
        const box_track *t = &b->tracks[i];
        if (t->video)
            for (int k = 0; k < 9; k++)
                put_be32(b->index + t->matrix_at + 4 * k, (uint32_t)t->turned[k]);
    }
    x->out_size = req->size;
    return 0;
}

/* ---- Writing ------------------------------------------------------------------- */

struct copy_state {
    box_ctx *b;
    int out_fd;
    int64_t out_at; /* where the next byte of the output goes */
    int64_t done;
    int by_range; /* copy_file_range still taken */
    boxes_progress progress;
    void *opaque;
};

/* What copy_file_range answers where it will not copy between these two
 * files (another file system, one that lacks it, an old kernel): the same
 * bytes go through a read and write loop instead. */
static int range_refused(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == EPERM || err == ETXTBSY;
}

#define COPY_PIECE (64 << 20)
#define LOOP_PIECE (1 << 20)

/* Bytes [at, at + len) of the input to the output's next place. */
static int copy_span(copy_state *c, int64_t at, int64_t len)
{
    box_ctx *b = c->b;
    uint8_t *buf = NULL;
    int rc = 0;
    while (len > 0) {
        if (monitor_cancelled(b->monitor)) {
            rc = monitor_fail(b->monitor, "cancelled");
            break;
        }
        int64_t piece = len < COPY_PIECE ? len : COPY_PIECE;
        int64_t moved = -1;
        if (c->by_range) {
            loff_t in_off = at, out_off = c->out_at;
            ssize_t n = copy_file_range(b->req.fd, &in_off, c->out_fd, &out_off, (size_t)piece, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && range_refused(errno))
                c->by_range = 0;
            else if (n < 0) {
                rc = monitor_fail_av(b->monitor, "write", AVERROR(errno));
                break;
            } else if (n == 0) {
                rc = refuse(b, "the input shrank while it was copied");
                break;
            } else {
                moved = n;
            }
        }
        if (!c->by_range) {
            if (!buf && !(buf = (uint8_t *)malloc(LOOP_PIECE))) {
                rc = monitor_fail_av(b->monitor, "write", AVERROR(ENOMEM));
                break;
            }
            size_t n = (size_t)(piece < LOOP_PIECE ? piece : LOOP_PIECE);
            if (read_at(b->req.fd, at, buf, n) < 0) {
                rc = monitor_fail_av(b->monitor, "read", AVERROR(errno));
                break;
            }
            if (write_at(c->out_fd, c->out_at, buf, n) < 0) {
                rc = monitor_fail_av(b->monitor, "write", AVERROR(errno));
                break;
            }
            moved = (int64_t)n;
        }
        at += moved;
        len -= moved;
        c->out_at += moved;
        c->done += moved;
        if (c->progress)
            c->progress(c->opaque, c->done, b->facts.out_size);
    }
    free(buf);
    return rc;
}

static int write_matrices(box_ctx *b, int fd, int64_t index_at)
{
    for (int i = 0; i < b->ntracks; i++) {
        const box_track *t = &b->tracks[i];
        if (!t->video || memcmp(t->turned, t->matrix, sizeof t->matrix) == 0)
            continue;
        uint8_t m[36];
        for (int k = 0; k < 9; k++)
            put_be32(m + 4 * k, (uint32_t)t->turned[k]);
        if (write_at(fd, index_at + t->matrix_at, m, sizeof m) < 0)
            return monitor_fail_av(b->monitor, "write", AVERROR(errno));
    }
    return 0;
}

int boxes_write(box_ctx *b, int out_fd, boxes_progress progress, void *opaque)
{
    const box_facts *x = &b->facts;
    copy_state c = {b, out_fd, 0, 0, 1, progress, opaque};
    if (x->index_first) {
        if (copy_span(&c, 0, b->req.size) < 0)
            return -1;
        return write_matrices(b, out_fd, x->index_at);
    }
    /* What comes before the media stays in front (ftyp, free room), then
     * the index, then the rest as it was, less the index. */
    int64_t index_end = x->index_at + x->index_size;
    if (copy_span(&c, 0, x->media_at) < 0)
        return -1;
    if (write_at(out_fd, c.out_at, b->index, (size_t)x->index_size) < 0)
        return monitor_fail_av(b->monitor, "write", AVERROR(errno));
    c.out_at += x->index_size;
    c.done += x->index_size;
    if (copy_span(&c, x->media_at, x->index_at - x->media_at) < 0 ||
        copy_span(&c, index_end, b->req.size - index_end) < 0)
        return -1;
    return 0;
}

int boxes_write_in_place(box_ctx *b, int fd)
{
    if (write_matrices(b, fd, b->facts.index_at) < 0)
        return -1;
    if (fsync(fd) != 0)
        return monitor_fail_av(b->monitor, "write", AVERROR(errno));
    return 0;
}

void boxes_close(box_ctx *b)
{
    free(b->index);
    b->index = NULL;
}
