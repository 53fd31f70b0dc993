/*
 * The lossless turn of an MP4, MOV, M4V or 3GP file as an edit of its
 * boxes (ISO/IEC 14496-12), not of its packets: the file's top-level boxes
 * and its movie index (moov) are walked, bounded, and the output is the
 * source's own bytes with each video track's display matrix (36 bytes of
 * its tkhd) rewritten; an index that comes after the media is moved in
 * front of it, every chunk offset (stco, co64) shifted by its size. Every
 * other box, track and byte stays as it was. A leaf but for the monitor.
 */
#ifndef SPINDREL_ENGINE_BOXES_H
#define SPINDREL_ENGINE_BOXES_H

#include <stdint.h>

#include "monitor.h"

/* What the walk reads at most: boxes at the top level (a fragmented file
 * has two for each fragment), boxes within the index, how deep they nest,
 * the tracks, and the index's own size, which is read whole. */
#define BOXES_MAX_TOP 1048576
#define BOXES_MAX_INDEX_BOXES 65536
#define BOXES_MAX_DEPTH 8
#define BOXES_MAX_TRACKS 64
#define BOXES_MAX_INDEX_BYTES (256 << 20)

/* The edit asked for: the input (a regular file read with positioned reads,
 * so its offset stays the demuxer's), its size, the turn added to each
 * video track's own, clockwise, and whether the input itself is edited
 * (nothing may move then). */
struct box_request {
    int fd;
    int64_t size;
    int degrees;
    int in_place;
};

/* One track of the index. */
struct box_track {
    int video;          /* its handler is 'vide' */
    int64_t matrix_at;  /* the tkhd's matrix, from the index's start; -1: no tkhd */
    int32_t matrix[9];  /* as the file holds it */
    int32_t turned[9];  /* as the output holds it */
    int64_t offsets_at; /* its stco or co64 entries, from the index's start; -1: none */
    uint32_t offsets;   /* their count */
    int wide;           /* co64: 64-bit entries */
};

/* What the walk found and what the edit changes. */
struct box_facts {
    int64_t index_at, index_size; /* the moov, in the input */
    int64_t media_at;             /* the first mdat, or -1: none */
    int index_first;              /* the moov comes before the media */
    int fragmented;               /* moof boxes, or an mvex in the index */
    int item_offsets;             /* a meta box with item locations (iloc) */
    int video_tracks;
    int matrices_changed; /* video tracks whose matrix bytes differ */
    int64_t out_size;
};

struct box_ctx {
    box_request req;
    box_facts facts;
    uint8_t *index; /* the moov read whole, edited in memory for a move */
    box_track tracks[BOXES_MAX_TRACKS];
    int ntracks;
    job_monitor *monitor;
};

/* Walks the input's boxes and works out the edit: 0, or -1 with the
 * refusal recorded ("lossless turn: ..." for what the walk cannot read
 * whole or the edit cannot do, "mirrored display matrix" for a video track
 * whose matrix mirrors). Every path leaves b for boxes_close. */
int boxes_open(box_ctx *b, const box_request *req, job_monitor *f);

/* What progress a copy reports: bytes of the output written so far. */
typedef void (*boxes_progress)(void *opaque, int64_t done, int64_t total);

/* Writes the edited file into out_fd (empty, at offset 0): the source's
 * bytes by copy_file_range (a reflink where the file system makes one; a
 * read and write loop where it refuses), the index in front where it was
 * last, then the matrices. Cancel is looked at between pieces. 0, or -1
 * with the failure recorded. */
int boxes_write(box_ctx *b, int out_fd, boxes_progress progress, void *opaque);

/* Writes the matrices into the input itself, through fd (opened for
 * writing on the same file), at most 36 bytes for each video track, then
 * flushes it to the disk. 0, or -1 with the failure recorded. */
int boxes_write_in_place(box_ctx *b, int fd);

void boxes_close(box_ctx *b);

#endif /* SPINDREL_ENGINE_BOXES_H */
