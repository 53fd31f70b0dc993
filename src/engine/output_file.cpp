/*
 * The job's output file: see files.h. The output's folder, held by a
 * descriptor from the start; the temporary, made exclusively in it; the
 * flush and close before the file goes into place under the requested
 * name, which nothing is allowed to have taken meanwhile; the delete of a
 * named temporary only while it is the file the job made; and the muxer's
 * read-back of the temporary through the job's descriptor.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../ffmpeg_compat.h"
#include "../session.h"

/* ---- Output --------------------------------------------------------------- */

/* 0 when path is fit for the result text, else the negative errno that
 * says why. */
static int path_unpublishable(const char *path)
{
    size_t escaped = 0;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        if (*p < 0x20)
            return -EILSEQ;
        escaped += *p == '"' || *p == '\\' ? 2 : 1;
    }
    /* The escaping cuts nothing while two bytes and the terminator fit. */
    return escaped + 2 <= SESSION_OUT_PATH_ESCAPED ? 0 : -ENAMETOOLONG;
}

int output_path_publishable(const char *path) { return path_unpublishable(path) == 0; }

void output_file_init(job_output_file *f)
{
    memset(f, 0, sizeof *f);
    f->dir_fd = -1;
    f->fd = -1;
    f->path_fd = -1;
}

/* Closes one of the record's descriptors and forgets it, forgotten first: a
 * child forked between the two never holds a number its host may reuse
 * (its free of the parent's job closes what the record names). */
static void close_held(int *fd)
{
    int held = *fd;
    *fd = -1;
    if (held >= 0)
        close(held);
}

/* The folder's absolute path: where the descriptor leads, as the kernel
 * tells, or what realpath makes of the name without /proc. */
static int folder_path(int dir_fd, const char *dir, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n > 0 && out[0] == '/') {
        out[n] = '\0';
        return 0;
    }
    char *p = realpath(dir, NULL);
    if (!p)
        return -errno;
    int fits = strlen(p) < size;
    if (fits)
        strcpy(out, p);
    free(p);
    return fits ? 0 : -ENAMETOOLONG;
}

int output_file_open_folder(job_output_file *f, const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (strlen(name) >= sizeof f->name)
        return -ENAMETOOLONG;
    if (!*name || !strcmp(name, ".") || !strcmp(name, ".."))
        return -EISDIR;
    strcpy(f->name, name);
    char dir[SESSION_PATH_MAX];
    if (!slash)
        strcpy(dir, ".");
    else if (slash == path)
        strcpy(dir, "/");
    else
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
    f->dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    /* A drop folder (mode 1733) lets others create files in it but not
     * list it: a path descriptor is all the calls at a folder need. */
    if (f->dir_fd < 0 && errno == EACCES)
        f->dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f->dir_fd < 0)
        return -errno;
    char abs[PATH_MAX];
    int err = folder_path(f->dir_fd, dir, abs, sizeof abs);
    if (err < 0)
        return err;
    int n = snprintf(f->path, sizeof f->path, "%s%s%s", abs,
                     abs[strlen(abs) - 1] == '/' ? "" : "/", f->name);
    if (n < 0 || (size_t)n >= sizeof f->path)
        return -ENAMETOOLONG;
    return path_unpublishable(f->path);
}

int output_file_name_taken(const job_output_file *f)
{
    struct stat st;
    if (fstatat(f->dir_fd, f->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return 1;
    return errno == ENOENT ? 0 : -errno;
}

int output_file_is(const job_output_file *f, int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(f->dir_fd, f->name, &b, 0) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#ifdef SPINDREL_FILES_TEST_HOOKS
int files_test_refuse;
void (*files_test_before_placing)(void);
static int refused(int what, int err)
{
    if (!(files_test_refuse & what))
        return 0;
    errno = err;
    return 1;
}
static void before_placing(void)
{
    if (files_test_before_placing)
        files_test_before_placing();
}
#else
static inline int refused(int, int) { return 0; }
static inline void before_placing(void) {}
#endif

/* Six characters of [A-Za-z0-9] that no one can guess ahead of the job. */
static void random_suffix(char out[7])
{
    static const char k_chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[6];
    if (getrandom(raw, sizeof raw, GRND_NONBLOCK) != (ssize_t)sizeof raw) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        uint64_t x = (uint64_t)t.tv_nsec * 6364136223846793005ull ^ (uint64_t)getpid() << 32 ^
                     (uint64_t)(uintptr_t)out;
        for (int i = 0; i < 6; i++, x >>= 8)
            raw[i] = (unsigned char)x;
    }
    for (int i = 0; i < 6; i++)
        out[i] = k_chars[raw[i] % (sizeof k_chars - 1)];
    out[6] = '\0';
}

/* A path descriptor of the temporary, so that it can be linked into place
 * once its own descriptor is closed: through /proc, the very file, else by
 * its name while that is still the job's file (none when it is not). */
static void open_path_descriptor(job_output_file *f)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", f->fd);
    f->path_fd = open(link, O_PATH | O_CLOEXEC);
    if (f->path_fd < 0)
        f->path_fd = openat(f->dir_fd, f->temp, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (f->path_fd >= 0 &&
        (fstat(f->path_fd, &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino))
        close_held(&f->path_fd);
}

static void output_file_close_temporary(job_output_file *f);

/* The temporary without a name (O_TMPFILE), where the folder's file system
 * makes one and /proc lets it be linked by its descriptor at the end: no
 * one can reach it meanwhile, and a failed, cancelled or killed job leaves
 * nothing to delete. 0 with it open, else -1 (the named form then). */
static int create_unnamed(job_output_file *f)
{
    /* A file system without hard links could never give it a name. */
    if (refused(FILES_REFUSE_UNNAMED | FILES_REFUSE_LINK, EOPNOTSUPP))
        return -1;
    f->fd = openat(f->dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (f->fd < 0)
        return -1;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", f->fd);
    struct stat st;
    f->path_fd = open(link, O_PATH | O_CLOEXEC);
    if (f->path_fd < 0 || fstat(f->fd, &st) != 0) {
        output_file_close_temporary(f);
        return -1;
    }
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->temp[0] = '\0';
    return 0;
}

int output_file_create(job_output_file *f)
{
    if (create_unnamed(f) == 0)
        return 0;
    /* ".NAME.spindrel-XXXXXX.part": hidden, tells what made it, and ends in
     * no extension a player would pick up. A very long name is cut so that
     * the temporary still fits a name's 255 bytes. */
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[7];
        random_suffix(suffix);
        snprintf(f->temp, sizeof f->temp, ".%.*s.spindrel-%s.part", 200, f->name, suffix);
        f->fd = openat(f->dir_fd, f->temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
        if (f->fd >= 0) {
            struct stat st;
            if (fstat(f->fd, &st) != 0) {
                int err = -errno;
                output_file_discard(f);
                return err;
            }
            f->dev = st.st_dev;
            f->ino = st.st_ino;
            open_path_descriptor(f);
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    int err = -errno;
    f->temp[0] = '\0';
    return err;
}

/* Whether name in the folder is, right now, the temporary the job made. */
static int still_ours(const job_output_file *f, const char *name)
{
    struct stat st;
    return fstatat(f->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == f->dev && st.st_ino == f->ino;
}

/* Links the job's own file, by its descriptor, under the requested name:
 * whatever has been done to the temporary's name, it is this file that
 * goes into place, and linkat never replaces a name that exists. 0, a
 * negative errno, or -EOPNOTSUPP where no link by descriptor can be made. */
static int link_by_descriptor(const job_output_file *f)
{
    if (f->path_fd < 0)
        return -EOPNOTSUPP;
    if (refused(FILES_REFUSE_LINK, EPERM))
        return -errno;
    before_placing();
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", f->path_fd);
    if (access(link, F_OK) == 0)
        return linkat(AT_FDCWD, link, f->dir_fd, f->name, AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
    /* Without /proc, where the process may (it needs CAP_DAC_READ_SEARCH,
     * and fails ENOENT without). */
    if (linkat(f->path_fd, "", f->dir_fd, f->name, AT_EMPTY_PATH) == 0)
        return 0;
    return errno == ENOENT ? -EOPNOTSUPP : -errno;
}

/* Where a file system refuses hard links altogether. */
static int links_refused(int err)
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV;
}

/* The name of the requested name's lock, beside it: ".NAME.spindrel-lock",
 * the name cut as the temporary's is, and where it is cut the whole name's
 * hash after it, so that two long names alike in their first 200 bytes
 * still have locks of their own. */
static void lock_name(const char *name, char out[256])
{
    size_t length = strlen(name);
    if (length <= 200) {
        snprintf(out, 256, ".%s.spindrel-lock", name);
        return;
    }
    uint64_t hash = 14695981039346656037ull; /* FNV-1a */
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        hash = (hash ^ *p) * 1099511628211ull;
    snprintf(out, 256, ".%.200s.spindrel-%016llx.lock", name, (unsigned long long)hash);
}

/* Takes the requested name's lock, the one every job takes before it looks
 * at the name and renames its file onto it. 0 with *lock_fd its descriptor,
 * or with *lock_fd -1 where none can be had (a lock file the job may not
 * open or create, a file system without flock): the look and the rename
 * then go unlocked. -EEXIST while another job holds it: that job is putting
 * its own file at the name. A lock file whose job was killed is taken over
 * as it is. */
static int lock_requested_name(const job_output_file *f, int *lock_fd)
{
    char lock[256];
    lock_name(f->name, lock);
    *lock_fd = -1;
    /* Without O_CREAT first: in a sticky folder another user's lock file
     * refuses an O_CREAT open (protected_regular) but not a plain one; read
     * only where it may not be written, which flock on a local file system
     * takes all the same. O_NONBLOCK for a FIFO someone left there. */
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = openat(f->dir_fd, lock, O_RDWR | flags);
        if (fd < 0 && errno == EACCES)
            fd = openat(f->dir_fd, lock, O_RDONLY | flags);
        if (fd < 0 && errno == ENOENT)
            fd = openat(f->dir_fd, lock, O_RDWR | O_CREAT | O_EXCL | flags, 0644);
        if (fd < 0) {
            if (errno == ENOENT || errno == EEXIST)
                continue; /* removed or made in between */
            return 0;
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            return 0;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            return err == EWOULDBLOCK ? -EEXIST : 0;
        }
        /* The job that held it before removes it before it lets go: held
         * now, it must still be the lock file's name. */
        if (fstatat(f->dir_fd, lock, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            *lock_fd = fd;
            return 0;
        }
        close(fd);
    }
    /* Jobs that lock the name over and over, each putting its file there. */
    return -EEXIST;
}

/* Removes the lock file, still held, so that none is left, then lets go. */
static void unlock_requested_name(const job_output_file *f, int lock_fd)
{
    if (lock_fd < 0)
        return;
    char lock[256];
    lock_name(f->name, lock);
    struct stat held, named;
    if (fstat(lock_fd, &held) == 0 &&
        fstatat(f->dir_fd, lock, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        unlinkat(f->dir_fd, lock, 0);
    close(lock_fd);
}

/* Where no rename refuses to replace (FUSE without it: exFAT through FUSE)
 * the job looks at the name and renames its file onto it under the name's
 * lock, so that no two jobs do so at once. Nothing but the finished file
 * ever has the name: a job killed at any moment leaves it as it was (and
 * at most the lock file, which the next job to the name takes over). What
 * another program makes at the name between the look and the rename is
 * replaced: no call that such a file system offers can refuse it there. 0,
 * -EEXIST or a negative errno. */
static int move_after_looking(job_output_file *f)
{
    int lock_fd;
    int rc = lock_requested_name(f, &lock_fd);
    if (rc < 0)
        return rc;
    int taken = output_file_name_taken(f);
    if (taken > 0) {
        rc = -EEXIST;
    } else if (taken < 0) {
        rc = taken;
    } else {
        before_placing();
        if (renameat(f->dir_fd, f->temp, f->dir_fd, f->name) != 0)
            rc = -errno;
    }
    unlock_requested_name(f, lock_fd);
    return rc;
}

/* Moves the temporary into place by its name, the one handle left, never
 * replacing anything; what then has the requested name must be the job's
 * file, or the job fails ("output exists"). Whoever could have swapped the
 * temporary's name in between may write the folder, and could as well have
 * put that at the requested name. 0 or a negative errno. */
static int move_by_name(job_output_file *f)
{
    int rc = 0;
    if (refused(FILES_REFUSE_NOREPLACE, EINVAL)) {
        rc = -errno;
    } else {
        before_placing();
        if (renameat2(f->dir_fd, f->temp, f->dir_fd, f->name, RENAME_NOREPLACE) != 0)
            rc = -errno;
    }
    if (rc == -EINVAL || rc == -ENOSYS || rc == -EOPNOTSUPP)
        rc = move_after_looking(f);
    if (rc != 0)
        return rc;
    f->temp[0] = '\0';
    return still_ours(f, f->name) ? 0 : -EEXIST;
}

/* A flush the file system does not offer is no failure. */
static int flush_failed(int fd)
{
    return fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS && errno != EROFS &&
           errno != EBADF;
}

int output_file_link(job_output_file *f, const char **what)
{
    /* On the disk before it has a name, so that after a power loss the name
     * shows the whole file or nothing; and closed, since a close may report
     * what the writes could not (a quota, a network file system's
     * write-back). Either failing fails the job with nothing at the name. */
    *what = "write";
    if (refused(FILES_FAIL_FLUSH, EIO) || flush_failed(f->fd))
        return -errno;
    int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0 && errno != EINTR)
        return -errno;
    *what = "link";
    int rc = link_by_descriptor(f);
    if (rc == 0) {
        if (f->temp[0] && still_ours(f, f->temp))
            unlinkat(f->dir_fd, f->temp, 0);
        f->temp[0] = '\0';
    } else if (links_refused(-rc) && f->temp[0]) {
        /* (One without a name has no other way in: the job fails.) */
        rc = move_by_name(f);
    }
    if (rc < 0)
        return rc;
    f->linked = 1;
    /* The name itself on the disk too. A folder the job may not read (a
     * drop folder) cannot be flushed by it. */
    if (flush_failed(f->dir_fd)) {
        *what = "write";
        int err = -errno;
        if (still_ours(f, f->name))
            unlinkat(f->dir_fd, f->name, 0);
        f->linked = 0;
        return err;
    }
    return 0;
}

void output_file_discard(job_output_file *f)
{
    if (f->dir_fd >= 0 && f->temp[0] && still_ours(f, f->temp))
        unlinkat(f->dir_fd, f->temp, 0);
    f->temp[0] = '\0';
    output_file_close(f);
}

/* Closes the temporary's descriptors: an unnamed one is gone with them. */
static void output_file_close_temporary(job_output_file *f)
{
    close_held(&f->fd);
    close_held(&f->path_fd);
}

void output_file_close(job_output_file *f)
{
    output_file_close_temporary(f);
    close_held(&f->dir_fd);
}

/* ---- The muxer's read-back -------------------------------------------------- */

static int output_io_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                          AVDictionary **options)
{
    (void)url;
    (void)options;
    *pb = NULL;
    job_output_file *f = (job_output_file *)s->opaque;
    if (!f || f->fd < 0 || (flags & AVIO_FLAG_WRITE))
        return AVERROR(EPERM);
    /* Reads at an offset of their own, so that the muxer's writes through
     * the other AVIO keep their place. */
    *pb = positioned_read_open(f->fd, 65536);
    return *pb ? 0 : AVERROR(ENOMEM);
}

#if COMPAT_IO_CLOSE2
static int output_io_close2(AVFormatContext *s, AVIOContext *pb)
{
    (void)s;
    positioned_read_close(&pb);
    return 0;
}
#else
static void output_io_close(AVFormatContext *s, AVIOContext *pb)
{
    (void)s;
    positioned_read_close(&pb);
}
#endif

void output_file_attach(AVFormatContext *out, job_output_file *f)
{
    out->opaque = f;
    out->io_open = output_io_open;
#if COMPAT_IO_CLOSE2
    out->io_close2 = output_io_close2;
#else
    out->io_close = output_io_close;
#endif
}
