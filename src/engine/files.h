/*
 * The files a job touches, and nothing else: the input read through the
 * job's own descriptor, with every further open a demuxer asks for refused;
 * the output written to a temporary in the output's folder, reached through
 * a descriptor of that folder opened at start, and linked into place under
 * the requested name only once it is finished. Nothing here is exported.
 */
#ifndef SPINDREL_ENGINE_FILES_H
#define SPINDREL_ENGINE_FILES_H

#include <stdint.h>
#include <sys/types.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "../ffmpeg_compat.h"
#include "../session.h"

/* ---- Input ---------------------------------------------------------------- */

/* Callback the input's reads poll while they wait: nonzero stops them. */
typedef int (*files_interrupt)(void *opaque);

/* What a FIFO gives the demuxer while it opens (probe, header and stream
 * information), at most: a clip's header and first seconds are far less,
 * even with a long film's index or a Matroska file's fonts in front. */
#define INPUT_OPEN_BUDGET ((int64_t)256 << 20)
#define INPUT_OPEN_BUDGET_TEXT "256 MiB"

/* The input, read through a descriptor of its own. */
struct job_input_file {
    int fd;            /* -1 until opened */
    int regular;       /* a regular file: seekable, read as it is */
    int64_t size;      /* a regular file's size when it was opened, else 0 */
    int opening;       /* a FIFO the demuxer is opening: its reads are bounded */
    int64_t read_bytes; /* what a FIFO gave so far */
    int over_budget;   /* a FIFO's reads stopped at INPUT_OPEN_BUDGET */
    AVIOContext *io;
    files_interrupt interrupt;
    void *opaque;
};

/* What input_file_open returns for a character or block device, which it
 * never opens: one may give bytes without end (/dev/zero) or do something
 * as it opens. */
enum { INPUT_FILE_DEVICE = 1 };

void input_file_init(job_input_file *f);
/* Opens path (a name, never a URL: "file:x" is the file so named) without
 * blocking, even on a FIFO with no writer, and makes the AVIO the demuxer
 * reads. Returns 0, INPUT_FILE_DEVICE, or an AVERROR. */
int input_file_open(job_input_file *f, const char *path, files_interrupt interrupt,
                    void *opaque);
void input_file_close(job_input_file *f);

/* Whether the input, a regular file, is an HLS playlist by its first line,
 * whatever its name: libavformat 61 and later no longer read one named
 * like a video as a playlist (it then fails as damaged media), earlier ones
 * do, and the job says the same of it on every version. */
int input_file_is_playlist(const job_input_file *f);

/* Watches the calling thread's nested opens for the job whose flag this is:
 * refuse_nested_open sets *flag to 1. NULL stops watching. */
void nested_watch(int32_t *flag);
/* The input context's io_open: every further input a demuxer would open
 * (playlist segments, concat entries, image sequence files, references) is
 * refused, and the watching job learns of it. */
int refuse_nested_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                       AVDictionary **options);
/* Whether a demuxer of this name reads further inputs named in the file
 * (these refuse even where their nested contexts would not inherit
 * refuse_nested_open). */
int demuxer_opens_other_inputs(const char *name);

/* What fenced_demuxer_open returns for a probed format that reads further
 * inputs named in the file, and for an input that cannot seek whose first
 * FENCE_PROBE_BYTES no format knows by their content. */
enum { FENCE_OPENS_OTHERS = 1, FENCE_FORMAT_UNKNOWN = 2 };
#define FENCE_PROBE_BYTES (1 << 20)
#define FENCE_PROBE_BYTES_TEXT "MiB"

/* Opens a demuxer reading io (the caller's: never freed here) and nothing
 * else, behind three fences: a probed format that names further inputs
 * (playlists, concat lists, file sequences) is refused by name
 * (FENCE_OPENS_OTHERS); every further open a demuxer asks for is refused by
 * the context's io_open; and the protocol whitelist, which nested contexts
 * inherit, names no protocol at all, for a nested context that does not
 * inherit io_open (the concat demuxer's does not in libavformat 59). ifmt is
 * the format, or NULL to probe for it; name is what the demuxer is told the
 * input is called. Returns 0 with *fmt open, or an AVERROR with *fmt NULL. */
int fenced_demuxer_open(AVFormatContext **fmt, AVIOContext *io, const char *name,
                        compat_input_format *ifmt, files_interrupt interrupt, void *opaque);

/* An AVIO that reads descriptor fd with positioned reads at an offset of its
 * own, seekable, so that whatever else reads or writes through fd keeps its
 * place; NULL when memory ran out. positioned_read_close frees it. */
AVIOContext *positioned_read_open(int fd, int buffer_size);
void positioned_read_close(AVIOContext **io);

/* The seek callback of an AVIO over a descriptor; opaque points at it. */
int64_t descriptor_seek(void *opaque, int64_t offset, int whence);

/* ---- Output --------------------------------------------------------------- */

/* The output: its folder, held from the start, the temporary the job writes
 * and the name it goes to at the end. */
struct job_output_file {
    int dir_fd;          /* -1 until the folder is open */
    int fd;              /* the temporary, read and write; -1 before or after */
    int path_fd;         /* the temporary as a path (O_PATH): it names the file
                          * once fd is closed, -1 where it cannot be had */
    char name[256];      /* the requested name within the folder */
    char temp[256];      /* the temporary's name; "" until created, and for one
                          * made without a name */
    dev_t dev;           /* the temporary the job created */
    ino_t ino;
    int linked;          /* the finished file is in place under name */
    char path[SESSION_PATH_MAX]; /* the absolute requested path, resolved at start */
};

/* Whether the result text can name path exactly: no control byte
 * (0x01-0x1F, which its escaping drops) and an escaped form that fits. */
int output_path_publishable(const char *path);

void output_file_init(job_output_file *f);
/* Opens the folder of path and resolves the absolute path. Returns 0, or a
 * negative errno: -ENAMETOOLONG when the absolute path does not fit, or its
 * escaped form the result text; -EILSEQ when it holds a control byte (the
 * folder's own name, reached through a link or the working folder). */
int output_file_open_folder(job_output_file *f, const char *path);
/* What lies at the requested name now: 0 nothing, 1 something (a file, a
 * link, anything), or a negative errno. */
int output_file_name_taken(const job_output_file *f);
/* Whether the requested name leads to the file open at fd. */
int output_file_is(const job_output_file *f, int fd);
/* Creates the temporary: without a name where the folder's file system
 * allows (O_TMPFILE), else exclusively under a hidden name. Returns 0 or a
 * negative errno. */
int output_file_create(job_output_file *f);
/* Puts the finished temporary into place under the requested name without
 * replacing anything: first flushed to the disk and closed, then linked
 * (or, where the file system refuses hard links, moved), then the folder
 * flushed. Returns 0, -EEXIST when the name is taken, or another negative
 * errno, with *what "write" (a flush or close failed: nothing is at the
 * name) or "link". */
int output_file_link(job_output_file *f, const char **what);
/* Deletes a named temporary through the folder, only while that name is still
 * the file the job created; closes every descriptor. */
void output_file_discard(job_output_file *f);
/* Closes every descriptor, deleting nothing. */
void output_file_close(job_output_file *f);

/* What the white-box tests (built with SPINDREL_FILES_TEST_HOOKS) make the
 * file system refuse, as those without hard links do: FILES_REFUSE_LINK
 * fails linkat with EPERM (FAT, exFAT, many network shares),
 * FILES_REFUSE_NOREPLACE fails renameat2's RENAME_NOREPLACE with EINVAL
 * (FUSE file systems without it, exFAT through FUSE); FILES_FAIL_FLUSH
 * fails the temporary's fsync with EIO (a disk or a network file system's
 * write-back failing); FILES_REFUSE_UNNAMED fails O_TMPFILE with EOPNOTSUPP
 * (exFAT, FUSE and some network file systems), FILES_REFUSE_LINK too. */
enum {
    FILES_REFUSE_LINK = 1,
    FILES_REFUSE_NOREPLACE = 2,
    FILES_FAIL_FLUSH = 4,
    FILES_REFUSE_UNNAMED = 8
};
#ifdef SPINDREL_FILES_TEST_HOOKS
extern int files_test_refuse;
/* Called, where set, just before the call that gives the finished file the
 * requested name (the link, the rename), all before it done (where the name
 * is looked at first, the look, under the name's lock): a test stops or
 * kills the job there. */
extern void (*files_test_before_placing)(void);
#endif

/* For the output context: the muxer's second open of its own output (the
 * MP4 and MOV fast-start pass reads the file back) gets a read AVIO on the
 * job's own descriptor, whatever the name; every other open is refused.
 * opaque of the context must point at the job_output_file. */
void output_file_attach(AVFormatContext *out, job_output_file *f);

#endif /* SPINDREL_ENGINE_FILES_H */
