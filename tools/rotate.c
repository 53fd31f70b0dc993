/* spindrel-rotate: turns clips with rotation jobs.
 *
 *   spindrel-rotate [OPTION]... IN OUT [DEGREES]
 *   spindrel-rotate [OPTION]... -o DIR FILE...
 *
 * The first form turns one clip with one job. DEGREES (default 0, which
 * makes the clip upright) is a multiple of 90 handed to spindrel_start. While
 * the job runs, one progress line is redrawn on stderr when stderr is a
 * terminal; otherwise nothing is printed but the final text. Exit status:
 * 0 done (the result text on stdout, or on a terminal "turned IN -> OUT"),
 * 1 the job failed (the error on stderr, naming the input), 2 usage error.
 *
 * The second form turns every FILE into DIR, two at a time in the library's
 * two job slots. Each output is named after its input: DIR/BASENAME when
 * the name ends in .mp4, .m4v, .mov or .mkv (any case), else BASENAME with
 * its extension, if any, replaced by .mkv (Matroska takes every codec a
 * copied stream may carry); -f mp4|mov|mkv gives every output that
 * container instead. With -r a folder among the files is walked, its
 * layout kept under DIR: its regular files with a video extension (--ext
 * LIST names others), never a symbolic link, FIFO, socket or device, nor
 * DIR itself. DIR is made when it is missing and its parent is a folder.
 *
 * When stdout is not a terminal, or with --json, one line goes to stdout
 * as each file ends: the library's result text with the input and output
 * names put in front, {"input":"IN","output":"OUT","state":3,"ok":true,...},
 * for a file that failed {"input":"IN","output":"OUT",...,"ok":false,
 * "error":"..."}, for one skipped (-n) {"input":"IN","output":"OUT","ok":
 * true,"skipped":true}. On a terminal a person reads one short line a file
 * instead (turned, copied or skipped) and a closing count, "12 turned, 3
 * skipped, 1 failed". Either way each failure has its line on stderr, the
 * path that refused and what it means, and outputs that existed already end
 * with the hint of -n and -y. When stderr is a terminal, one line there
 * shows the whole batch: files ended of all, the overall percent (by media
 * duration), the time left and the files being turned. A failed file does
 * not stop the rest. --dry-run says what each file would become (its turn,
 * how, its name) and writes nothing. Exit status: 0 every file done or
 * skipped, 1 any failed, 2 usage error (one line, and try --help).
 *
 * Options stand anywhere among the files ("--" ends them): -y replaces an
 * existing output (the job writes a temporary next to it, renamed over the
 * name once complete) that the caller could write over, as ffmpeg -y: a
 * file it may write to or a symbolic link of its own, -n skips a file
 * whose output exists, -P gives each output its source's modification
 * time, --progress=json prints the progress as JSON lines on stdout, -q
 * says failures alone, -v more of each file and FFmpeg's own log. Every
 * JSON line is valid UTF-8: bytes of a name that are not UTF-8 are written
 * as \udcXX escapes.
 *
 * In both, Ctrl-C (SIGINT, or SIGTERM, SIGHUP, SIGPIPE) cancels every
 * running job and releases it, which deletes its partial output, and exits
 * with 128 + the signal number (130 for Ctrl-C); a file that had ended by
 * then still has its line printed.
 */
#define _POSIX_C_SOURCE 200809L
#define _XOPEN_SOURCE 700
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <libavutil/log.h>

#include "engine/job_option_table.h"
#include "spindrel.h"
#include "text_out.h"

static volatile sig_atomic_t g_signal;

static void on_signal(int sig)
{
    g_signal = sig;
}

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL); /* a signal cuts it short, which is what we want */
}

/* What the command line asked for, beyond the files. */
struct options {
    int overwrite;      /* -y */
    int skip_existing;  /* -n */
    int recursive;      /* -r */
    int preserve_times; /* -P */
    int json_progress;  /* --progress=json */
    int json;           /* each file's end as a JSON line: --json, or stdout not a terminal */
    int quiet;          /* -q: failures alone */
    int verbose;        /* -v: more of each file, and FFmpeg's own log */
    int dry_run;        /* --dry-run: say what would be done, write nothing */
    const char *exts;   /* --ext: the extensions a folder walk takes, else NULL */
    const char *format; /* -f: "mp4", "mov" or "mkv", else NULL */
    char job[192];      /* the job options text for spindrel_start_with, or "" */
};

/* The library's texts have fixed keys and plain numbers, so finding
 * "key": and reading the number after it is all the parsing they need. */
static double json_number(const char *text, const char *key)
{
    char pattern[48];
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    const char *at = strstr(text, pattern);
    return at ? strtod(at + strlen(pattern), NULL) : 0.0;
}

/* Copies the "error" string of a failure text into dst, undoing the only
 * escapes the library writes (backslash before a quote or a backslash). */
static void json_error(const char *text, char *dst, size_t cap)
{
    const char *at = strstr(text, "\"error\":\"");
    size_t n = 0;
    if (at) {
        for (at += 9; *at && *at != '"' && n + 1 < cap; at++) {
            if (*at == '\\' && at[1])
                at++;
            dst[n++] = *at;
        }
    }
    dst[n] = '\0';
    if (n == 0)
        snprintf(dst, cap, "%s", text);
}

/* The width of the terminal on stderr, less one column so that a line never
 * wraps and \r always returns to its start; 0 when it is not known. */
static int terminal_columns(void)
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        return ws.ws_col - 1;
    return 0;
}

/* Redraws the one progress line: cut to the terminal at whole characters. */
static void draw_line(const char *line)
{
    char cut[1024];
    int columns = terminal_columns();
    cut_to_columns(cut, sizeof cut, line, columns ? columns : (int)sizeof cut);
    fprintf(stderr, "\r%s\033[K", cut);
    fflush(stderr);
}

static void clear_line(int tty)
{
    if (tty) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
}

/* m:ss.s for media times, h:mm:ss once they pass an hour. */
static void format_clock(char *dst, size_t cap, double seconds, int tenths)
{
    if (seconds < 0)
        seconds = 0;
    long long whole = (long long)seconds;
    if (whole >= 3600)
        snprintf(dst, cap, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else if (tenths)
        snprintf(dst, cap, "%lld:%04.1f", whole / 60, seconds - (double)(whole / 60 * 60));
    else
        snprintf(dst, cap, "%lld:%02lld", whole / 60, whole % 60);
}

/* One line, redrawn in place: percent, frames, media time done of total,
 * speed as a multiple of real time and the time left at that speed. */
static void draw_progress(const char *progress, double wall)
{
    double percent = json_number(progress, "percent");
    double done = json_number(progress, "processed_ms") / 1000.0;
    double total = json_number(progress, "total_ms") / 1000.0;
    long long frames = (long long)json_number(progress, "frames");
    if ((int)json_number(progress, "state") == SPINDREL_JOB_DONE && total > done)
        done = total; /* the last frame's time is short of the duration */
    double speed = wall > 0 ? done / wall : 0;
    char done_s[32], total_s[32], left_s[32] = "--:--";
    format_clock(done_s, sizeof done_s, (double)(long long)(done * 10) / 10, 1); /* 0.96 s is not 1.0 yet */
    format_clock(total_s, sizeof total_s, total, 1);
    if (percent >= 100.0)
        format_clock(left_s, sizeof left_s, 0, 0);
    else if (speed > 0 && total > done)
        format_clock(left_s, sizeof left_s, (total - done) / speed + 0.5, 0);
    char line[256];
    snprintf(line, sizeof line, "%5.1f%%  %lld frames  %s / %s  %.2fx  %s left", percent, frames,
             done_s, total_s, speed, left_s);
    draw_line(line);
}

/* One progress line on stdout for a host that drives the tool. */
static void print_progress_json(const char *in, const char *out, const char *progress)
{
    fputs("{\"input\":", stdout);
    put_json_string(stdout, in);
    fputs(",\"output\":", stdout);
    put_json_string(stdout, out);
    fputs(",\"progress\":", stdout);
    put_json_utf8(stdout, progress);
    fputs("}\n", stdout);
    fflush(stdout);
}

static const char USAGE[] =
    "usage: spindrel-rotate IN OUT [DEGREES]\n"
    "       spindrel-rotate [-d DEGREES] -o DIR FILE...\n"
    "       spindrel-rotate --lossless --in-place FILE [DEGREES]\n"
    "  DEGREES defaults to 0, which makes the clip upright; the second form\n"
    "  turns each FILE into DIR under its own name, two at a time\n"
    "options (anywhere among the files; -- ends them):\n"
    "  -d, --degrees N          turn by N, a multiple of 90 (with -o)\n"
    "  -o, --output-dir DIR     the batch form: turn every FILE into DIR (made if missing)\n"
    "  -f, --format FORMAT      the batch's container: mp4, mov or mkv\n"
    "  -r, --recursive          walk folders among the files, keeping their layout\n"
    "  -y, --overwrite          replace an existing output once the new one is complete\n"
    "  -n, --skip-existing      leave a file whose output exists (reported as skipped)\n"
    "  -P, --preserve-times     give each output its source's modification time\n"
    "      --ext LIST           the extensions -r takes, as mp4,mov (else every video's)\n"
    "      --dry-run            say what would be turned, how and to what name; write nothing\n"
    "      --json               a JSON line per file on stdout, as when it is not a terminal\n"
    "  -q, --quiet              say failures alone (always on stderr)\n"
    "  -v, --verbose            say more of each file, and let FFmpeg's log through\n"
    "      --codec CODEC        the video's encoder: keep (the source's), h264, hevc\n"
    "      --crf N              the encoder's constant quality, 0 to 51\n"
    "      --size-ratio F       video bitrate at most F times the source's, 0.05 to 4\n"
    "      --preset NAME        the x264/x265 preset (ultrafast ... veryslow)\n"
    "      --lossless           copy every stream and write the turn as a display matrix\n"
    "      --in-place           write a lossless turn into FILE itself (MP4 and MOV)\n"
    "      --progress=json      progress as JSON lines on stdout\n"
    "  -h, --help               this text\n"
    "  -V, --version            the tool's and the library's version\n";

/* A usage mistake: one line that names it, not the whole text, which
 * --help gives. Exit status 2. */
static int usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("spindrel-rotate: ", stderr);
    vfprintf(stderr, format, args);
    fputs(" (try --help)\n", stderr);
    va_end(args);
    return 2;
}

static int usage(const char *why)
{
    return usage_error("%s", why);
}

/* The start codes' texts are the ones beside the codes in spindrel.h. */
static const char *start_error(int code)
{
    switch (code) {
    case SPINDREL_START_BAD_ARGUMENT:
        return "bad arguments: a path empty, too long or holding a control byte, or degrees not a "
               "multiple of 90";
    case SPINDREL_START_BUSY: return "both job slots are busy";
    case SPINDREL_START_NO_THREAD: return "the library could not start a thread for the job";
    case SPINDREL_START_REFUSED: return "this build cannot rotate: the library is the probe-only build";
    case SPINDREL_START_BAD_OPTIONS: return "the job options are not one flat JSON object";
    case SPINDREL_START_UNKNOWN_OPTION: return "the job options name a key the library does not know";
    case SPINDREL_START_BAD_OPTION_VALUE:
        return "a job option's value is out of range, or options clash (crf with size_ratio, "
               "lossless with an encoder option)";
    default: return "the job was refused";
    }
}

/* The encoder options of the command line, each checked as the library
 * checks it so that a mistake is named before any job; 0 with the text to
 * say, or 1. */
struct job_flags {
    const char *codec, *crf, *size_ratio, *preset;
    int lossless, in_place;
};

/* A plain decimal (digits, at most one point): the text goes to the library
 * as it was typed, whatever the locale. */
static int plain_decimal(const char *t, int point_ok)
{
    int digits = 0, points = 0;
    for (; *t; t++) {
        if (*t >= '0' && *t <= '9')
            digits++;
        else if (*t == '.' && point_ok && !points++)
            continue;
        else
            return 0;
    }
    return digits > 0;
}

/* Whether name is among names; if not, "LEAD a, b or c" into why (cap
 * bytes). */
static int name_known(const char *name, const char *const *names, size_t count, const char *lead,
                      char *why, size_t cap)
{
    for (size_t i = 0; i < count; i++)
        if (!strcmp(name, names[i]))
            return 1;
    size_t at = (size_t)snprintf(why, cap, "%s", lead);
    for (size_t i = 0; i < count && at < cap; i++)
        at += (size_t)snprintf(why + at, cap - at, "%s%s", i == 0 ? " " : i + 1 < count ? ", " : " or ",
                               names[i]);
    return 0;
}

static int build_job_options(const struct job_flags *j, char *buf, size_t size, const char **why)
{
    static char names_why[160];
    if (j->codec && !name_known(j->codec, job_codec_names, sizeof job_codec_names / sizeof job_codec_names[0],
                                "--codec is", names_why, sizeof names_why)) {
        *why = names_why;
        return 0;
    }
    /* Two digits at most: atoi then reads every number that can pass. */
    if (j->crf && (!plain_decimal(j->crf, 0) || strlen(j->crf) > 2 || atoi(j->crf) > JOB_CRF_MAX)) {
        *why = "--crf is a whole number from " JOB_TEXT(JOB_CRF_MIN) " to " JOB_TEXT(JOB_CRF_MAX);
        return 0;
    }
    double ratio = 0;
    if (j->size_ratio) {
        double r = plain_decimal(j->size_ratio, 1) && strlen(j->size_ratio) < 16
                       ? strtod(j->size_ratio, NULL) : -1;
        ratio = r;
        /* strtod reads the point only in the C locale, which this tool keeps. */
        if (!(r >= JOB_SIZE_RATIO_MIN && r <= JOB_SIZE_RATIO_MAX)) {
            *why = "--size-ratio is a number from " JOB_TEXT(JOB_SIZE_RATIO_MIN) " to " JOB_TEXT(
                JOB_SIZE_RATIO_MAX);
            return 0;
        }
    }
    if (j->preset && !name_known(j->preset, job_preset_names,
                                 sizeof job_preset_names / sizeof job_preset_names[0], "--preset is",
                                 names_why, sizeof names_why)) {
        *why = names_why;
        return 0;
    }
    if (j->crf && j->size_ratio) {
        *why = "--crf and --size-ratio are two ways to say the quality: give one";
        return 0;
    }
    if (j->lossless && (j->codec || j->crf || j->size_ratio || j->preset)) {
        *why = "--lossless encodes nothing: it takes no --codec, --crf, --size-ratio or --preset";
        return 0;
    }
    if (j->in_place && !j->lossless) {
        *why = "--in-place goes with --lossless: only the display matrix is written in place";
        return 0;
    }
    size_t at = 0;
    buf[0] = '\0';
#define JOB_ADD(...)                                                                            \
    do {                                                                                        \
        int n_ = snprintf(buf + at, size - at, "%s", at ? "," : "{");                           \
        at += n_ > 0 ? (size_t)n_ : 0;                                                          \
        n_ = snprintf(buf + at, at < size ? size - at : 0, __VA_ARGS__);                        \
        at += n_ > 0 ? (size_t)n_ : 0;                                                          \
    } while (0)
    if (j->codec)
        JOB_ADD("\"codec\":\"%s\"", j->codec);
    if (j->crf)
        JOB_ADD("\"crf\":%d", atoi(j->crf));
    if (j->size_ratio)
        /* As JSON writes the number: "2." and "02.5" are not JSON. */
        JOB_ADD("\"size_ratio\":%.6g", ratio);
    if (j->preset)
        JOB_ADD("\"preset\":\"%s\"", j->preset);
    if (j->lossless)
        JOB_ADD("\"mode\":\"lossless\"");
    if (j->in_place)
        JOB_ADD("\"in_place\":true");
#undef JOB_ADD
    if (at && at + 2 <= size) {
        buf[at++] = '}';
        buf[at] = '\0';
    }
    return 1;
}

/* Reads a whole number that fits an int; 0 when text is not one. */
static int parse_degrees(const char *text, long *degrees)
{
    char *end;
    errno = 0;
    *degrees = strtol(text, &end, 10);
    return !(errno || end == text || *end || *degrees < INT_MIN || *degrees > INT_MAX);
}

/* ---- What an error means, said so a user knows what to do ---------------- */

/* Whether the regular file at path begins like an MP4/MOV file (its first
 * box a known top-level one) and its boxes hold no moov, the index a
 * recording writes last: a file cut short. Reads only box headers. */
static int mp4_index_missing(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    static const char *first_boxes[] = { "ftyp", "mdat", "wide", "free", "skip", "moov" };
    long long at = 0, size = (long long)st.st_size;
    int boxes = 0, moov = 0;
    while (at + 8 <= size && boxes < 4096) {
        unsigned char h[16];
        if (pread(fd, h, 16, at) < 8)
            break;
        unsigned long long box = (unsigned long long)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
        if (box == 1) {
            box = 0;
            for (int i = 8; i < 16; i++)
                box = box << 8 | h[i];
        } else if (box == 0) {
            box = (unsigned long long)(size - at);
        }
        if (boxes == 0) {
            int known = 0;
            for (size_t i = 0; i < sizeof first_boxes / sizeof first_boxes[0]; i++)
                known |= !memcmp(h + 4, first_boxes[i], 4);
            if (!known)
                break;
        }
        boxes++;
        if (!memcmp(h + 4, "moov", 4))
            moov = 1;
        if (box < 8)
            break;
        at += (long long)box;
    }
    close(fd);
    return boxes > 0 && !moov;
}

/* The folder part of path ("." for a bare name) into dst. */
static void folder_of(const char *path, char *dst, size_t cap)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(dst, cap, ".");
    else if (slash == path)
        snprintf(dst, cap, "/");
    else
        snprintf(dst, cap, "%.*s", (int)(slash - path), path);
}

/* The error text of a failed file, with what it means where the library's
 * words alone leave a user guessing. */
static void explain(const char *in, const char *out, const char *error, char *dst, size_t cap)
{
    char folder[PATH_MAX];
    struct stat st;
    if (!strncmp(error, "open: ", 6) && mp4_index_missing(in)) {
        snprintf(dst, cap, "%s (its MP4 index, the moov box, is missing: the file was cut short, "
                 "as when a recording does not finish)", error);
    } else if (strstr(error, "unsupported output format")) {
        snprintf(dst, cap, "%s (name the output .mp4, .m4v, .mov or .mkv)", error);
    } else if (!strncmp(error, "create: ", 8) && (folder_of(out, folder, sizeof folder),
                                                 stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))) {
        snprintf(dst, cap, "%s (the output folder %s does not exist)", error, folder);
    } else {
        snprintf(dst, cap, "%s", error);
    }
}

/* What the first bytes of a regular file say it is when that is not a
 * video (a picture, text, nothing at all), or NULL. Reads 512 bytes. */
static const char *not_a_video(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return NULL;
    if (st.st_size == 0)
        return "an empty file (0 bytes), not a video";
    unsigned char h[512];
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    ssize_t n = fd >= 0 ? pread(fd, h, sizeof h, 0) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return NULL;
    static const struct { const char *magic; size_t at, len; } pictures[] = {
        { "\xff\xd8\xff", 0, 3 }, { "\x89PNG", 0, 4 }, { "GIF8", 0, 4 }, { "WEBP", 8, 4 },
        { "II*\0", 0, 4 }, { "MM\0*", 0, 4 }, { "ftypheic", 4, 8 }, { "ftypheix", 4, 8 },
        { "ftypmif1", 4, 8 }, { "ftypavif", 4, 8 },
    };
    for (size_t i = 0; n >= 12 && i < sizeof pictures / sizeof pictures[0]; i++)
        if (!memcmp(h + pictures[i].at, pictures[i].magic, pictures[i].len))
            return "a picture, not a video (spindrel-rotate turns video clips)";
    /* Text has no control bytes but tabs and line ends; every container
     * writes some in its first bytes. */
    for (ssize_t i = 0; i < n; i++)
        if (h[i] < 0x20 && !strchr("\t\n\r\f", h[i]))
            return NULL;
    return "a text file, not a video";
}

/* The basename of path. */
static const char *base_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The line a person reads of a failed file, "SUBJECT: CAUSE", the subject
 * the path that refused: the input, or the folder that refuses the output.
 * error is the library's text, said what explain made of it. */
static void failure_for_person(const char *in, const char *out, const char *error,
                               const char *said, char *dst, size_t cap)
{
    const char *what = NULL;
    char folder[PATH_MAX];
    struct stat st;
    int open_failed = !strncmp(error, "open: ", 6) || !strcmp(error, "input opens another file");
    if (open_failed && (what = not_a_video(in)) != NULL) {
        snprintf(dst, cap, "%s: %s", in, what);
    } else if ((open_failed || !strncmp(error, "read: ", 6)) && strstr(error, "Invalid data") &&
               stat(in, &st) == 0 && S_ISFIFO(st.st_mode)) {
        snprintf(dst, cap, "%s: %s (from a pipe an MP4 or MOV opens only with its index, the "
                 "moov box, in front, as ffmpeg -movflags +faststart writes it: give the file "
                 "itself)", in, error);
    } else if (!strncmp(error, "create: ", 8) && strstr(error, "Permission denied")) {
        folder_of(out, folder, sizeof folder);
        snprintf(dst, cap, "%s: the folder refuses the output %s: %s (the input %s)", folder,
                 base_of(out), error + 8, in);
    } else if (!strcmp(error, "output exists")) {
        snprintf(dst, cap, "%s: output exists: %s (-n skips it, -y replaces it)", in, out);
    } else {
        snprintf(dst, cap, "%s: %s", in, said);
    }
}

static void catch_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    /* SIGHUP (the terminal went away) and SIGPIPE (the reader of stdout
     * left) would otherwise end the process with jobs still writing, and
     * their partial outputs would stay behind. */
    int signals[] = { SIGINT, SIGTERM, SIGHUP, SIGPIPE };
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; i++)
        sigaction(signals[i], &sa, NULL);
}

/* Asks a job to stop and waits until it has stopped writing before the slot
 * is released, so that the partial output free deletes stays deleted.
 * Returns the state it ended in (a job may finish before the cancel). */
static int cancel_and_free(int id)
{
    spindrel_cancel(id);
    int state = spindrel_status(id);
    for (int i = 0; i < 1500; i++) {
        state = spindrel_status(id);
        if (state != SPINDREL_JOB_OPENING && state != SPINDREL_JOB_RUNNING)
            break;
        sleep_ms(4);
    }
    return state;
}

/* How often the host looks at a job's state: a job's end is noticed within
 * this, and the next file starts in its slot at once. */
enum { POLL_MS = 5 };
/* How often the progress line is redrawn; a terminal needs no more. */
static const double REDRAW_SECONDS = 0.1;

/* ---- One output's place: the name, or a temporary beside it for -y ------ */

struct target {
    char out[PATH_MAX];  /* the name asked for */
    char job[PATH_MAX];  /* where the job writes: out, or a temporary for -y */
    char abs[PATH_MAX];  /* the absolute path of out, for the result text */
    struct stat source;  /* the input's times, for -P */
    int have_source;
    int refused;         /* -y: why out may not be replaced (an errno), or 0 */
};

/* Whether the caller may replace what is at out: only what it could write
 * over, as ffmpeg -y, which opens the existing file for writing. A rename
 * alone would replace another user's read-only file in a world-writable
 * folder that is not sticky. A symbolic link, which is replaced and never
 * written through, must be the caller's own (root may replace any). 0, or
 * the errno that refuses it; nothing at out is nothing to refuse. */
static int replace_refused(const char *out)
{
    struct stat st;
    if (lstat(out, &st) != 0)
        return 0;
    if (S_ISLNK(st.st_mode))
        return st.st_uid == geteuid() || geteuid() == 0 ? 0 : EACCES;
    return faccessat(AT_FDCWD, out, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

/* Fills t for out. With overwrite and an existing out, the job writes a
 * hidden temporary in the same folder (same extension, so the same
 * container), which replace_output renames over the name once complete. */
static void target_init(struct target *t, const char *in, const char *out, int overwrite)
{
    static unsigned serial;
    memset(t, 0, sizeof *t);
    snprintf(t->out, sizeof t->out, "%s", out);
    snprintf(t->job, sizeof t->job, "%s", out);
    t->have_source = stat(in, &t->source) == 0;
    char folder[PATH_MAX], real[PATH_MAX];
    folder_of(out, folder, sizeof folder);
    const char *slash = strrchr(out, '/');
    const char *base = slash ? slash + 1 : out;
    int fits = 0;
    if (realpath(folder, real)) {
        int n = snprintf(t->abs, sizeof t->abs, "%s%s%s", real, strcmp(real, "/") ? "/" : "", base);
        fits = n > 0 && (size_t)n < sizeof t->abs;
    }
    if (!fits)
        snprintf(t->abs, sizeof t->abs, "%s", out);
    struct stat st;
    if (!overwrite || lstat(out, &st) != 0)
        return;
    t->refused = replace_refused(out);
    const char *dot = strrchr(base + 1, '.');
    int n = snprintf(t->job, sizeof t->job, "%.*s.%.*s.spindrel-%ld-%u%s", (int)(base - out), out,
                     (int)(dot ? dot - base : (long)strlen(base)), base, (long)getpid(), serial++,
                     dot ? dot : "");
    if (n < 0 || (size_t)n >= sizeof t->job)
        snprintf(t->job, sizeof t->job, "%s", out); /* the job then refuses it */
}

/* After a job is done: the temporary renamed over the name (rename replaces
 * a symbolic link there rather than following it, and the name never shows
 * a partial file), then the source's times for -P. What is at the name is
 * looked at again first, as it may have changed while the job ran. 0, or -1
 * with errno. */
static int finish_output(const struct target *t, int preserve_times)
{
    int refused = 0;
    if (strcmp(t->job, t->out) &&
        ((refused = replace_refused(t->out)) != 0 || rename(t->job, t->out) != 0)) {
        int err = refused ? refused : errno;
        unlink(t->job);
        errno = err;
        return -1;
    }
    if (preserve_times && t->have_source) {
        struct timespec times[2] = { t->source.st_atim, t->source.st_mtim };
        utimensat(AT_FDCWD, t->out, times, AT_SYMLINK_NOFOLLOW);
    }
    return 0;
}

/* Writes a result text with the temporary's name (when -y used one) put
 * back to the output's: the library reports the file it wrote. */
static void put_result(const struct target *t, const char *result)
{
    const char *key = "\"out_path\":\"";
    const char *at = strcmp(t->job, t->out) ? strstr(result, key) : NULL;
    if (!at) {
        put_json_utf8(stdout, result);
        return;
    }
    at += strlen(key);
    const char *end = at;
    while (*end && *end != '"')
        end += (*end == '\\' && end[1]) ? 2 : 1;
    char before[4096];
    snprintf(before, sizeof before, "%.*s", (int)(at - 1 - result), result);
    put_json_utf8(stdout, before);
    put_json_string(stdout, t->abs);
    put_json_utf8(stdout, *end ? end + 1 : end);
}

/* ---- One file: spindrel-rotate IN OUT [DEGREES] ---------------------------- */

/* ---- What a run says of each file: a JSON line for a program, a short
 * line for a person; a failure always on stderr ---------------------------- */

/* What a run did, for its closing count. */
struct tally {
    int turned, skipped, failed;
    int exists; /* failed because the output exists: the rerun hint */
};

/* Copies the string at "key": of a library text into dst ("" when the key
 * is missing or not a string). The library's codec names need no unescape. */
static void json_text(const char *text, const char *key, char *dst, size_t cap)
{
    char pattern[48];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    const char *at = strstr(text, pattern);
    const char *end = at ? strchr(at + strlen(pattern), '"') : NULL;
    if (end)
        snprintf(dst, cap, "%.*s", (int)(end - at - strlen(pattern)), at + strlen(pattern));
    else if (cap)
        dst[0] = '\0';
}

/* Bytes as a person reads them: 812 B, 14.8 kB, 3.1 MB, 1.20 GB. */
static void format_size(char *dst, size_t cap, double bytes)
{
    if (bytes < 1000)
        snprintf(dst, cap, "%.0f B", bytes);
    else if (bytes < 1e6)
        snprintf(dst, cap, "%.1f kB", bytes / 1e3);
    else if (bytes < 1e9)
        snprintf(dst, cap, "%.1f MB", bytes / 1e6);
    else
        snprintf(dst, cap, "%.2f GB", bytes / 1e9);
}

/* A file that has no video stream: the job copies it whole. */
static int result_is_sound_only(const char *result)
{
    return strstr(result, "\"video_codec\":null") != NULL;
}

/* A file done: for a person "turned IN -> OUT", with -v its video codec,
 * frames, size and time; a file of
 * sound alone is copied, and one asked to turn is told so on stderr in
 * either form, as nothing was turned. */
static void say_done(const char *in, const char *out, const char *result, int degrees,
                     const struct options *opt)
{
    int sound_only = result_is_sound_only(result);
    if (opt->json) {
        if (sound_only && degrees % 360)
            fprintf(stderr, "spindrel-rotate: %s: no video stream to turn: copied as it is\n", in);
        return;
    }
    if (opt->quiet)
        return;
    printf("%s %s -> %s", sound_only ? "copied " : "turned ", in, out);
    if (sound_only)
        fputs(" (no video stream to turn)", stdout);
    if (opt->verbose) {
        char codec[32], size[32];
        json_text(result, "video_codec", codec, sizeof codec);
        format_size(size, sizeof size, json_number(result, "out_size_bytes"));
        if (!sound_only)
            printf("  %s, %lld frames,", codec, (long long)json_number(result, "frames"));
        printf(" %s in %.1f s", size, json_number(result, "elapsed_ms") / 1000.0);
    }
    fputc('\n', stdout);
    fflush(stdout);
}

static void say_skipped(const char *in, const char *out, const struct options *opt)
{
    if (opt->json) {
        fputs("{\"input\":", stdout);
        put_json_string(stdout, in);
        fputs(",\"output\":", stdout);
        put_json_string(stdout, out);
        fputs(",\"ok\":true,\"skipped\":true}\n", stdout);
    } else if (!opt->quiet) {
        printf("skipped %s (%s exists)\n", in, out);
    }
    fflush(stdout);
}

/* A failure's line on stderr, which is printed whatever the form. */
static void say_failed(const char *line)
{
    fflush(stdout); /* a person sees the lines in the order they came */
    fprintf(stderr, "spindrel-rotate: %s\n", line);
}

/* The batch's last lines: the count (on stdout for a person; for a program
 * on stderr, and only when a file failed, so that a clean run is silent
 * there; none with -q), then how to rerun over outputs that exist. */
static void say_count(const struct tally *t, const struct options *opt)
{
    char count[160];
    snprintf(count, sizeof count, "%d %s, %d skipped, %d failed%s", t->turned,
             opt->dry_run ? "to turn" : "turned", t->skipped, t->failed,
             opt->dry_run ? " (a dry run: nothing written)" : "");
    if (!opt->json && !opt->quiet) {
        printf("%s\n", count);
        fflush(stdout);
    } else if (t->failed && !opt->quiet) {
        fprintf(stderr, "spindrel-rotate: %s\n", count);
    }
    if (t->exists)
        fprintf(stderr, "spindrel-rotate: %d output%s existed already: run again with -n to "
                "skip %s or -y to replace %s\n", t->exists, t->exists == 1 ? "" : "s",
                t->exists == 1 ? "it" : "them", t->exists == 1 ? "it" : "them");
}

/* --dry-run: what the job would do to in, from the probe's reading of it
 * (the file's own rotation, then DEGREES, as the job adds them), and to
 * what name. 0, or -1 with the probe's error in error when in does not open. */
static int say_would_turn(const char *in, const char *out, int degrees, const struct options *opt,
                          char *error, size_t cap)
{
    const char *text = spindrel_probe(in);
    if (!strstr(text, "\"ok\":true")) {
        json_error(text, error, cap);
        return -1;
    }
    int video = strstr(text, "\"type\":\"video\"") != NULL;
    int turn = video ? (((int)json_number(text, "rotation") + degrees) % 360 + 360) % 360 : 0;
    int lossless = strstr(opt->job, "\"lossless\"") != NULL;
    const char *how = !video       ? "no video stream: copied as it is"
                      : turn == 0  ? "upright already: its streams copied"
                      : lossless   ? "by the display matrix, its streams copied"
                                   : "clockwise, the video encoded again";
    if (opt->json) {
        fputs("{\"input\":", stdout);
        put_json_string(stdout, in);
        fputs(",\"output\":", stdout);
        put_json_string(stdout, out);
        printf(",\"dry_run\":true,\"turn\":%d,\"video\":%s,\"lossless\":%s}\n", turn,
               video ? "true" : "false", lossless ? "true" : "false");
    } else if (!opt->quiet) {
        if (video && turn)
            printf("would turn %s -> %s: %d degrees %s\n", in, out, turn, how);
        else
            printf("would copy %s -> %s: %s\n", in, out, how);
    }
    fflush(stdout);
    return 0;
}

static int rotate_one(const char *in, const char *out, int degrees, const struct options *opt)
{
    int tty = isatty(STDERR_FILENO) && !opt->quiet;
    struct stat st;
    if (!*in || !*out)
        return usage("IN and OUT must not be empty");
    /* cp's IN DIR/: this tool names each output in a folder only with -o. */
    if (out[strlen(out) - 1] == '/' || (stat(out, &st) == 0 && S_ISDIR(st.st_mode)))
        return usage_error("%s is a folder: to turn files into a folder, give it with -o "
                           "(spindrel-rotate -o %s %s)", out, out, in);
    if (opt->skip_existing && lstat(out, &st) == 0) {
        say_skipped(in, out, opt);
        return 0;
    }
    const char *what = not_a_video(in);
    if (what && strstr(what, "picture")) {
        fprintf(stderr, "spindrel-rotate: %s: %s\n", in, what);
        return 1;
    }
    char folder[PATH_MAX];
    folder_of(out, folder, sizeof folder);
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "spindrel-rotate: %s: the output folder %s does not exist\n", in, folder);
        return 1;
    }
    struct target t;
    target_init(&t, in, out, opt->overwrite);
    if (t.refused) {
        fprintf(stderr, "spindrel-rotate: %s: replacing %s: %s\n", in, out, strerror(t.refused));
        return 1;
    }
    if (opt->dry_run) {
        char error[600];
        if (!opt->overwrite && lstat(out, &st) == 0) {
            fprintf(stderr, "spindrel-rotate: %s: output exists: %s (-n skips it, -y replaces "
                    "it)\n", in, out);
            return 1;
        }
        if (say_would_turn(in, out, degrees, opt, error, sizeof error) != 0) {
            char said[PATH_MAX + 800], line[2 * PATH_MAX + 1200];
            explain(in, t.job, error, said, sizeof said);
            failure_for_person(in, t.job, error, said, line, sizeof line);
            say_failed(line);
            return 1;
        }
        return 0;
    }
    double started = now_seconds();
    int id = spindrel_start_with(in, t.job, degrees, opt->job);
    if (id == SPINDREL_START_BAD_ARGUMENT)
        return usage(start_error(id));
    if (id < 0) {
        fprintf(stderr, "spindrel-rotate: %s: %s (code %d)\n", in, start_error(id), id);
        return 1;
    }

    int state = spindrel_status(id);
    double drawn = -1;
    char last[512] = "";
    while (!g_signal && (state == SPINDREL_JOB_OPENING || state == SPINDREL_JOB_RUNNING)) {
        double now = now_seconds();
        if (now - drawn >= REDRAW_SECONDS) {
            drawn = now;
            const char *progress = spindrel_progress(id);
            if (opt->json_progress && strcmp(progress, last)) {
                snprintf(last, sizeof last, "%s", progress);
                print_progress_json(in, out, progress);
            }
            if (tty && state == SPINDREL_JOB_OPENING) {
                char line[PATH_MAX + 16];
                snprintf(line, sizeof line, "  opening %s", in);
                draw_line(line);
            } else if (tty) {
                draw_progress(progress, now - started);
            }
        }
        sleep_ms(POLL_MS);
        state = spindrel_status(id);
    }

    if (g_signal && state != SPINDREL_JOB_DONE) {
        state = cancel_and_free(id);
        if (state != SPINDREL_JOB_DONE) {
            spindrel_free(id);
            clear_line(tty);
            fprintf(stderr, "spindrel-rotate: cancelled\n");
            return 128 + g_signal;
        }
    }

    const char *result = spindrel_result(id);
    int status = 0;
    if (state == SPINDREL_JOB_DONE) {
        if (opt->json_progress)
            print_progress_json(in, out, spindrel_progress(id));
        if (tty) {
            draw_progress(spindrel_progress(id), now_seconds() - started);
            fputc('\n', stderr);
        }
        if (finish_output(&t, opt->preserve_times) != 0) {
            clear_line(tty);
            fprintf(stderr, "spindrel-rotate: %s: replacing %s: %s\n", in, out, strerror(errno));
            status = 1;
        } else {
            if (opt->json) {
                put_result(&t, result);
                fputc('\n', stdout);
            }
            say_done(in, out, result, degrees, opt);
        }
    } else {
        char error[600], said[PATH_MAX + 800], line[2 * PATH_MAX + 1200];
        json_error(result, error, sizeof error);
        explain(in, t.job, error, said, sizeof said);
        failure_for_person(in, t.job, error, said, line, sizeof line);
        clear_line(tty); /* no stale progress above the error */
        say_failed(line);
        status = 1;
    }
    spindrel_free(id);
    return g_signal && status ? 128 + g_signal : status;
}

/* ---- Many files: spindrel-rotate [-d DEGREES] -o DIR FILE... ------------- */

enum { FILE_PENDING, FILE_RUNNING, FILE_ENDED };

struct file {
    char *in;
    char *rel;            /* the folder under DIR (-r), "" for DIR itself */
    char out[PATH_MAX];   /* "" when the input names no file */
    const char *problem;  /* why no job is started for it, or NULL */
    struct target target;
    double weight_ms;     /* its media duration, for the overall percent */
    double percent;       /* of this file, while it runs */
    int state;
};

struct file_list {
    struct file *files;
    int n, cap;
};

static struct file *add_file(struct file_list *list, const char *in, const char *rel)
{
    if (list->n == list->cap) {
        int cap = list->cap ? list->cap * 2 : 64;
        struct file *grown = realloc(list->files, (size_t)cap * sizeof *grown);
        if (!grown)
            return NULL;
        list->files = grown, list->cap = cap;
    }
    struct file *f = &list->files[list->n];
    memset(f, 0, sizeof *f);
    f->in = strdup(in);
    f->rel = strdup(rel);
    if (!f->in || !f->rel) {
        free(f->in), free(f->rel);
        return NULL;
    }
    list->n++;
    return f;
}

/* The extensions a folder walk takes as video files. */
static int looks_like_video(const char *name)
{
    static const char *exts[] = { ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".3gp", ".mts",
                                  ".m2ts", ".ts", ".mpg", ".mpeg", ".wmv", ".flv", ".ogv" };
    const char *dot = strrchr(name, '.');
    for (size_t i = 0; dot && i < sizeof exts / sizeof exts[0]; i++)
        if (!strcasecmp(dot, exts[i]))
            return 1;
    return 0;
}

/* --ext LIST: the extensions, with or without their dot, comma between
 * them, any case; without it the walk takes the video extensions above. */
static int walk_takes(const char *name, const char *exts)
{
    if (!exts)
        return looks_like_video(name);
    const char *dot = strrchr(name, '.');
    if (!dot || dot == name)
        return 0;
    for (const char *at = exts; *at;) {
        size_t len = strcspn(at, ",");
        const char *ext = *at == '.' ? at + 1 : at;
        size_t ext_len = len - (size_t)(ext - at);
        if (ext_len && strlen(dot + 1) == ext_len && !strncasecmp(dot + 1, ext, ext_len))
            return 1;
        at += len + (at[len] == ',');
    }
    return 0;
}

static int by_name(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The output folder's identity, which a folder walk never enters: a DIR
 * inside the tree would otherwise hand the tool its own outputs on every
 * rerun (out/out/a.mp4, turned again). */
struct folder_id {
    dev_t dev;
    ino_t ino;
    int known;
};

/* Adds the video files below folder (rel its place under DIR), in name
 * order. Only regular files are taken: every symbolic link is passed over,
 * to a file as to a folder (a link may lead out of the tree, and one inside
 * it would turn its clip twice), and so are FIFOs, sockets and devices (a
 * FIFO's job would wait for a writer that never comes); hidden names (the
 * temporaries of -y among them) and the output folder too. A folder below
 * the first is opened without following a link, so one swapped in for it
 * after its lstat leads nowhere. */
static int walk(struct file_list *list, const char *folder, const char *rel, int depth,
                const struct folder_id *output, const char *exts)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth ? O_NOFOLLOW : 0));
    struct stat self;
    if (fd >= 0 && fstat(fd, &self) == 0 && output->known && self.st_dev == output->dev &&
        self.st_ino == output->ino) {
        close(fd);
        return 0;
    }
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return 0; /* an unreadable folder adds nothing; the rest goes on */
    }
    char **names = NULL;
    size_t count = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        if (count == cap) {
            cap = cap ? cap * 2 : 32;
            char **grown = realloc(names, cap * sizeof *grown);
            if (!grown)
                break;
            names = grown;
        }
        if (!(names[count] = strdup(e->d_name)))
            break;
        count++;
    }
    closedir(d);
    qsort(names, count, sizeof *names, by_name);
    int rc = 0;
    for (size_t i = 0; i < count; i++) {
        char path[PATH_MAX], sub[PATH_MAX];
        struct stat st;
        int n = snprintf(path, sizeof path, "%s%s%s", folder,
                         folder[strlen(folder) - 1] == '/' ? "" : "/", names[i]);
        int m = snprintf(sub, sizeof sub, "%s%s%s", rel, *rel ? "/" : "", names[i]);
        if (n > 0 && (size_t)n < sizeof path && m > 0 && (size_t)m < sizeof sub &&
            lstat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode) && depth < 64)
                rc |= walk(list, path, sub, depth + 1, output, exts);
            else if (S_ISREG(st.st_mode) && walk_takes(names[i], exts) &&
                     !add_file(list, path, rel))
                rc = -1;
        }
        free(names[i]);
    }
    free(names);
    return rc;
}

/* The output for in: DIR/REL/BASENAME when the basename ends in an
 * extension the engine writes, else the basename with its extension (a dot
 * after the first character) replaced by .mkv; format, when given, names
 * the extension of every output. Empty when in ends in a slash or the name
 * does not fit. */
static void output_name(const char *in, const char *dir, const char *rel, const char *format,
                        char *out, size_t cap)
{
    static const char *kept[] = { ".mp4", ".m4v", ".mov", ".mkv" };
    const char *slash = strrchr(in, '/');
    const char *base = slash ? slash + 1 : in;
    out[0] = '\0';
    if (*base == '\0')
        return;
    const char *dot = strrchr(base + 1, '.');
    size_t stem = dot ? (size_t)(dot - base) : strlen(base);
    const char *ext = ".mkv";
    char chosen[8];
    if (format) {
        snprintf(chosen, sizeof chosen, ".%s", format);
        ext = chosen;
    } else {
        for (size_t i = 0; dot && i < sizeof kept / sizeof kept[0]; i++)
            if (!strcasecmp(dot, kept[i]))
                ext = dot;
    }
    const char *sep = dir[strlen(dir) - 1] == '/' ? "" : "/";
    int n = snprintf(out, cap, "%s%s%s%s%.*s%s", dir, sep, rel, *rel ? "/" : "", (int)stem, base,
                     ext);
    if (n < 0 || (size_t)n >= cap)
        out[0] = '\0';
}

/* Makes the folders of a -r file's output under DIR, as far as they are
 * missing. */
static void make_folders(const char *dir, const char *rel)
{
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, rel);
    if (n < 0 || (size_t)n >= sizeof path)
        return;
    for (char *p = path + strlen(dir) + 1; *p; p++) {
        if (*p == '/') {
            *p = '\0';
            mkdir(path, 0777);
            *p = '/';
        }
    }
    mkdir(path, 0777);
}

/* One line on stdout for a file done: the names, then the rest of the
 * library's result text. */
static void print_result(const struct file *f, const char *result)
{
    fputs("{\"input\":", stdout);
    put_json_string(stdout, f->in);
    fputs(",\"output\":", stdout);
    put_json_string(stdout, f->out);
    fputc(',', stdout);
    put_result(&f->target, result + 1); /* the text is one object: "{..." */
    fputc('\n', stdout);
    fflush(stdout);
}

/* The whole batch on one line: files ended of all (and how many failed),
 * the overall percent by media duration, the time left at the pace so far,
 * then each running file with its own percent. */
static void draw_batch(const struct file *files, int n, int ended, int failed, double wall)
{
    double total = 0, done = 0;
    for (int i = 0; i < n; i++) {
        total += files[i].weight_ms;
        if (files[i].state == FILE_ENDED)
            done += files[i].weight_ms;
        else if (files[i].state == FILE_RUNNING)
            done += files[i].weight_ms * files[i].percent / 100.0;
    }
    double fraction = total > 0 ? done / total : 0;
    char left[32] = "--:--";
    if (ended == n)
        format_clock(left, sizeof left, 0, 0);
    else if (fraction > 0.001)
        format_clock(left, sizeof left, wall * (1 - fraction) / fraction + 0.5, 0);

    char line[1024];
    int len = snprintf(line, sizeof line, "%d/%d done", ended, n);
    if (failed)
        len += snprintf(line + len, sizeof line - len, " (%d failed)", failed);
    len += snprintf(line + len, sizeof line - len, "  %5.1f%%  %s left", 100.0 * fraction, left);
    for (int i = 0; i < n && len < (int)sizeof line; i++) {
        if (files[i].state != FILE_RUNNING)
            continue;
        const char *slash = strrchr(files[i].in, '/');
        len += snprintf(line + len, sizeof line - len, "  %s %.0f%%",
                        slash ? slash + 1 : files[i].in, files[i].percent);
    }
    draw_line(line);
}

/* Each file's weight in the overall percent is its media duration; one the
 * probe cannot time weighs as much as the mean of the others. Only regular
 * files are probed: a FIFO or a device is read by its job alone. */
static void weigh(struct file *files, int n)
{
    double sum = 0;
    int known = 0;
    for (int i = 0; i < n; i++) {
        struct stat st;
        files[i].weight_ms = 0;
        if (files[i].problem || stat(files[i].in, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const char *text = spindrel_probe(files[i].in);
        files[i].weight_ms = strstr(text, "\"ok\":true") ? json_number(text, "duration_ms") : 0;
        if (files[i].weight_ms > 0)
            sum += files[i].weight_ms, known++;
    }
    for (int i = 0; i < n; i++)
        if (files[i].weight_ms <= 0)
            files[i].weight_ms = known ? sum / known : 1000.0;
}

/* A file of the batch that failed: its JSON line for a program (state, when
 * a job ran, else -1; error what explain made of the library's text, or the
 * host's own), its line on stderr always. */
static void report_failure(const struct file *f, int state, const char *library_error,
                           const char *error, struct tally *tally, const struct options *opt)
{
    if (opt->json) {
        fputs("{\"input\":", stdout);
        put_json_string(stdout, f->in);
        fputs(",\"output\":", stdout);
        put_json_string(stdout, f->out);
        if (state >= 0)
            printf(",\"state\":%d", state);
        fputs(",\"ok\":false,\"error\":", stdout);
        put_json_string(stdout, error);
        fputs("}\n", stdout);
        fflush(stdout);
    }
    char line[2 * PATH_MAX + 1200];
    /* A dry run sets up no target: the output is then the name asked for. */
    failure_for_person(f->in, *f->target.job ? f->target.job : f->out,
                       library_error ? library_error : error, error, line, sizeof line);
    say_failed(line);
    tally->failed++;
    tally->exists += !strcmp(library_error ? library_error : error, "output exists");
}

/* A job of the batch that ended: its line, the output put in place. */
static void end_file(struct file *f, int id, int state, int degrees, struct tally *tally,
                     const struct options *opt)
{
    const char *result = spindrel_result(id);
    if (state == SPINDREL_JOB_DONE && finish_output(&f->target, opt->preserve_times) != 0) {
        char error[PATH_MAX + 64];
        snprintf(error, sizeof error, "replacing %s: %s", f->out, strerror(errno));
        report_failure(f, -1, NULL, error, tally, opt);
    } else if (state != SPINDREL_JOB_DONE) {
        char error[600], said[PATH_MAX + 800];
        json_error(result, error, sizeof error);
        explain(f->in, f->target.job, error, said, sizeof said);
        report_failure(f, state, error, said, tally, opt);
    } else {
        if (opt->json)
            print_result(f, result);
        say_done(f->in, f->out, result, degrees, opt);
        tally->turned++;
    }
    spindrel_free(id);
    f->state = FILE_ENDED;
}

static int rotate_batch(char **inputs, int count, const char *dir, int degrees,
                        const struct options *opt)
{
    struct file_list list = { NULL, 0, 0 };
    struct folder_id output = { 0, 0, 0 };
    struct stat dir_st;
    if (stat(dir, &dir_st) == 0)
        output = (struct folder_id){ dir_st.st_dev, dir_st.st_ino, 1 };
    int oom = 0;
    for (int i = 0; i < count && !oom; i++) {
        struct stat st;
        if (opt->recursive && stat(inputs[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            oom = walk(&list, inputs[i], "", 0, &output, opt->exts) < 0;
            continue;
        }
        struct file *f = add_file(&list, inputs[i], "");
        if (!f) {
            oom = 1;
        } else if (stat(inputs[i], &st) == 0 && S_ISDIR(st.st_mode)) {
            f->problem = "is a folder (-r turns the files in it)";
        } else {
            const char *what = not_a_video(inputs[i]);
            if (what && strstr(what, "picture"))
                f->problem = what; /* a JPEG may open as a clip of one frame */
        }
    }
    if (oom) {
        fprintf(stderr, "spindrel-rotate: out of memory\n");
        return 1;
    }
    struct file *files = list.files;
    int n = list.n;
    for (int i = 0; i < n; i++) {
        output_name(files[i].in, dir, files[i].rel, opt->format, files[i].out, sizeof files[i].out);
        if (!files[i].out[0] && !files[i].problem)
            files[i].problem = "the input names no file";
    }
    int tty = isatty(STDERR_FILENO) && !opt->quiet;
    if (tty)
        weigh(files, n);
    struct tally tally = { 0, 0, 0, 0 };

    int slot_file[2] = { -1, -1 }; /* the file each job id is turning */
    int next = 0, running = 0, ended = 0;
    double started = now_seconds(), drawn = -1;
    char last[2][512] = { "", "" };
    while (!g_signal && ended < n) {
        int changed = 0;

        /* Keep both slots busy while files are left. */
        while (next < n && running < 2) {
            struct file *f = &files[next];
            struct stat st;
            int id = -1;
            if (!f->problem && opt->skip_existing && lstat(f->out, &st) == 0) {
                clear_line(tty);
                say_skipped(f->in, f->out, opt);
                f->state = FILE_ENDED;
                tally.skipped++;
                next++, ended++, changed = 1;
                continue;
            }
            if (!f->problem && opt->dry_run) {
                char error[600];
                clear_line(tty);
                if (!opt->overwrite && lstat(f->out, &st) == 0)
                    f->problem = "output exists"; /* what the job would say */
                else if (say_would_turn(f->in, f->out, degrees, opt, error, sizeof error) == 0)
                    tally.turned++;
                else {
                    char said[PATH_MAX + 800];
                    explain(f->in, f->out, error, said, sizeof said);
                    clear_line(tty);
                    report_failure(f, -1, error, said, &tally, opt);
                }
                if (!f->problem) {
                    f->state = FILE_ENDED;
                    next++, ended++, changed = 1;
                    continue;
                }
            }
            if (!f->problem) {
                if (*f->rel)
                    make_folders(dir, f->rel);
                target_init(&f->target, f->in, f->out, opt->overwrite);
                if (!f->target.refused)
                    id = spindrel_start_with(f->in, f->target.job, degrees, opt->job);
            }
            if (id == SPINDREL_START_BUSY && running > 0)
                break; /* a slot is still held: try again once one ends */
            next++;
            changed = 1;
            if (id < 0) {
                char refused[PATH_MAX + 64];
                const char *why = f->problem ? f->problem : start_error(id);
                if (!f->problem && f->target.refused) {
                    snprintf(refused, sizeof refused, "replacing %s: %s", f->out,
                             strerror(f->target.refused));
                    why = refused;
                }
                clear_line(tty);
                report_failure(f, -1, f->problem ? NULL : why, why, &tally, opt);
                f->state = FILE_ENDED;
                ended++;
                continue;
            }
            f->state = FILE_RUNNING;
            f->percent = 0;
            slot_file[id] = (int)(f - files);
            last[id][0] = '\0';
            running++;
        }

        for (int id = 0; id < 2; id++) {
            if (slot_file[id] < 0)
                continue;
            int state = spindrel_status(id);
            if (state == SPINDREL_JOB_OPENING || state == SPINDREL_JOB_RUNNING)
                continue;
            struct file *f = &files[slot_file[id]];
            clear_line(tty); /* the result line goes where the progress was */
            if (opt->json_progress)
                print_progress_json(f->in, f->out, spindrel_progress(id));
            end_file(f, id, state, degrees, &tally, opt);
            slot_file[id] = -1;
            running--, ended++;
            changed = 1;
        }

        double now = now_seconds();
        if ((tty || opt->json_progress) && (changed || now - drawn >= REDRAW_SECONDS)) {
            drawn = now;
            for (int id = 0; id < 2; id++) {
                if (slot_file[id] < 0)
                    continue;
                struct file *f = &files[slot_file[id]];
                const char *progress = spindrel_progress(id);
                f->percent = json_number(progress, "percent");
                if (opt->json_progress && strcmp(progress, last[id])) {
                    snprintf(last[id], sizeof last[id], "%s", progress);
                    print_progress_json(f->in, f->out, progress);
                }
            }
            if (tty)
                draw_batch(files, n, ended, tally.failed, now - started);
        }
        if (!changed)
            sleep_ms(POLL_MS);
    }

    int status = tally.failed ? 1 : 0;
    if (g_signal && ended < n) {
        /* Cancel both first, so that they stop together; a file that ends
         * done meanwhile keeps its output and still gets its line. */
        for (int id = 0; id < 2; id++)
            if (slot_file[id] >= 0)
                spindrel_cancel(id);
        clear_line(tty);
        for (int id = 0; id < 2; id++) {
            if (slot_file[id] < 0)
                continue;
            int state = cancel_and_free(id);
            if (state == SPINDREL_JOB_DONE)
                end_file(&files[slot_file[id]], id, state, degrees, &tally, opt);
            else
                spindrel_free(id);
        }
        fprintf(stderr, "spindrel-rotate: cancelled\n");
        status = 128 + g_signal;
    } else {
        /* For a person the lines above and the count say it all; for a
         * program the last state of the batch line stays. */
        if (tty && opt->json)
            fputc('\n', stderr);
        else
            clear_line(tty);
        say_count(&tally, opt);
    }
    for (int i = 0; i < n; i++)
        free(files[i].in), free(files[i].rel);
    free(files);
    return status;
}

/* ---- The command line ----------------------------------------------------- */

/* -o DIR: made when it is missing and its parent is a folder, as a person
 * naming a new folder expects (a dry run makes nothing). 0, else the exit
 * status with the line said. */
static int make_output_folder(const char *dir, int dry_run)
{
    struct stat st;
    if (dir[0] == '\0')
        return usage("the output folder is an empty name");
    if (stat(dir, &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : usage_error("%s is not a folder", dir);
    int missing = errno == ENOENT;
    char trimmed[PATH_MAX], parent[PATH_MAX];
    snprintf(trimmed, sizeof trimmed, "%s", dir);
    for (size_t n = strlen(trimmed); n > 1 && trimmed[n - 1] == '/'; n--)
        trimmed[n - 1] = '\0';
    folder_of(trimmed, parent, sizeof parent);
    if (!missing || stat(parent, &st) != 0 || !S_ISDIR(st.st_mode))
        return usage_error("the output folder %s does not exist, nor its parent %s", dir, parent);
    if (dry_run || mkdir(trimmed, 0777) == 0)
        return 0;
    fprintf(stderr, "spindrel-rotate: %s: cannot make the output folder: %s\n", parent,
            strerror(errno));
    return 1;
}


/* Whether arg is an option: a dash and more, but not a negative number
 * (the first form's DEGREES may be one). */
static int is_option(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

int main(int argc, char **argv)
{
    const char *dir = NULL, *degrees_text = NULL;
    struct options opt;
    memset(&opt, 0, sizeof opt);
    int json_asked = 0;
    struct job_flags jobf;
    memset(&jobf, 0, sizeof jobf);
    /* The operands, in order, with the options taken out: gathered at the
     * front of argv, where every slot written has been read already. */
    char **operands = argv + 1;
    int count = 0, options_end = 0;
    for (int arg = 1; arg < argc; arg++) {
        const char *a = argv[arg];
        if (options_end || !is_option(a)) {
            operands[count++] = argv[arg];
            continue;
        }
        if (!strcmp(a, "--")) {
            options_end = 1;
            continue;
        }
        const char *value = NULL;
        char letter = 0;
        if (a[1] == '-') {
            /* The encoder's options: long only, each with a value but
             * --in-place and --lossless. */
            static const char *const encoder_longs[] = {"codec", "crf", "size-ratio", "preset",
                                                        "in-place", "lossless"};
            const char *eqj = strchr(a, '=');
            size_t lenj = eqj ? (size_t)(eqj - a - 2) : strlen(a + 2);
            int which = -1;
            for (int i = 0; i < 6; i++)
                if (strlen(encoder_longs[i]) == lenj && !strncmp(a + 2, encoder_longs[i], lenj))
                    which = i;
            if (which >= 4) {
                if (eqj) {
                    return usage_error("--%s takes no value", encoder_longs[which]);
                }
                *(which == 4 ? &jobf.in_place : &jobf.lossless) = 1;
                continue;
            }
            if (which >= 0) {
                const char *v = eqj ? eqj + 1 : (arg + 1 < argc ? argv[++arg] : NULL);
                if (!v) {
                    return usage_error("--%s needs a value", encoder_longs[which]);
                }
                const char **slot[] = {&jobf.codec, &jobf.crf, &jobf.size_ratio, &jobf.preset};
                *slot[which] = v;
                continue;
            }
            static const struct { const char *name; char letter; } longs[] = {
                { "degrees", 'd' }, { "output-dir", 'o' }, { "format", 'f' }, { "overwrite", 'y' },
                { "skip-existing", 'n' }, { "recursive", 'r' }, { "preserve-times", 'P' },
                { "help", 'h' }, { "version", 'V' }, { "progress", 'j' }, { "quiet", 'q' },
                { "verbose", 'v' }, { "json", 'J' }, { "dry-run", 'N' }, { "ext", 'e' },
            };
            const char *eq = strchr(a, '=');
            size_t len = eq ? (size_t)(eq - a - 2) : strlen(a + 2);
            for (size_t i = 0; i < sizeof longs / sizeof longs[0]; i++)
                if (strlen(longs[i].name) == len && !strncmp(a + 2, longs[i].name, len))
                    letter = longs[i].letter;
            if (!letter) {
                return usage_error("unknown option %s", a);
            }
            if (eq)
                value = eq + 1;
            if (letter == 'j') {
                if (!value || strcmp(value, "json")) {
                    return usage_error("--progress takes =json");
                }
                opt.json_progress = 1;
                continue;
            }
            /* Long only: no letter of their own on the command line. */
            if (letter == 'J' || letter == 'N') {
                if (eq)
                    return usage_error("--%s takes no value", letter == 'J' ? "json" : "dry-run");
                if (letter == 'J')
                    json_asked = 1;
                else
                    opt.dry_run = 1;
                continue;
            }
            if (letter == 'e') {
                opt.exts = eq ? eq + 1 : (arg + 1 < argc ? argv[++arg] : NULL);
                if (!opt.exts || !*opt.exts)
                    return usage_error("--ext needs a list of extensions (--ext mp4,mov)");
                continue;
            }
            if (eq && !strchr("dof", letter)) {
                return usage_error("%.*s takes no value", (int)(eq - a), a);
            }
            a = NULL;
        }
        /* Short options, several flags in one word (-rnP), a value after
         * the letter or in the next word; a long one is handled alike. */
        for (const char *p = a ? a + 1 : &letter; *p; p++) {
            char c = *p;
            if (strchr("dof", c)) {
                if (!value)
                    value = a && p[1] ? p + 1 : (arg + 1 < argc ? argv[++arg] : NULL);
                if (!value) {
                    return usage_error("-%c needs a value", c);
                }
                if (c == 'd')
                    degrees_text = value;
                else if (c == 'o')
                    dir = value;
                else
                    opt.format = value;
                break;
            }
            switch (c) {
            case 'y': opt.overwrite = 1; break;
            case 'n': opt.skip_existing = 1; break;
            case 'r': opt.recursive = 1; break;
            case 'P': opt.preserve_times = 1; break;
            case 'q': opt.quiet = 1; break;
            case 'v': opt.verbose = 1; break;
            case 'h': fputs(USAGE, stdout); return 0;
            case 'V': printf("spindrel-rotate %s\n", spindrel_version()); return 0;
            default:
                return usage_error("unknown option -%c", c);
            }
            if (!a)
                break;
        }
    }

    long degrees = 0;
    const char *job_why = NULL;
    if (!build_job_options(&jobf, opt.job, sizeof opt.job, &job_why))
        return usage(job_why);
    if (opt.overwrite && opt.skip_existing)
        return usage("-y and -n ask for opposite things");
    if (opt.quiet && opt.verbose)
        return usage("-q and -v ask for opposite things");
    if (opt.exts && !opt.recursive)
        return usage("--ext chooses the files of a folder walk: it goes with -r");
    /* A program reads JSON lines; a person at a terminal reads a line a file. */
    opt.json = json_asked || opt.json_progress || !isatty(STDOUT_FILENO);
    if (opt.format && strcmp(opt.format, "mp4") && strcmp(opt.format, "mov") &&
        strcmp(opt.format, "mkv"))
        return usage("FORMAT is mp4, mov or mkv");
    /* In place the one FILE is both the input and the output (the words
     * of --lossless and --in-place, taken out, leave room for the copy). */
    if (jobf.in_place) {
        if (dir || opt.overwrite || opt.skip_existing)
            return usage("--in-place turns one FILE: no -o, -y or -n");
        if (count < 1 || count > 2)
            return usage(count < 1 ? "FILE is needed" : "too many arguments");
        if (count == 2)
            operands[2] = operands[1];
        operands[1] = operands[0];
        count++;
    }
    if (!dir) {
        if (degrees_text)
            return usage("-d goes with -o DIR (IN OUT takes DEGREES after OUT)");
        if (opt.recursive || opt.format)
            return usage("-r and -f go with -o DIR");
        if (count < 2 || count > 3)
            return usage(count < 2 ? "IN and OUT are needed" : "too many arguments");
        if (count == 3 && !parse_degrees(operands[2], &degrees))
            return usage("DEGREES must be a whole number");
    } else {
        if (degrees_text && !parse_degrees(degrees_text, &degrees))
            return usage("DEGREES must be a whole number");
        if (count == 0)
            return usage("no FILE to turn");
        int made = make_output_folder(dir, opt.dry_run);
        if (made != 0)
            return made;
    }
    /* The library refuses other turns; both forms say so the same way. */
    if (degrees % 90 != 0)
        return usage("DEGREES must be a multiple of 90");

    catch_signals();
    /* FFmpeg's codecs and muxers write notes to stderr through av_log; the
     * library does not silence them for its host, so this host does, and
     * its stderr holds only its own line and messages; -v lets them through. */
    if (!opt.verbose)
        av_log_set_level(AV_LOG_QUIET);

    return dir ? rotate_batch(operands, count, dir, (int)degrees, &opt)
               : rotate_one(operands[0], operands[1], (int)degrees, &opt);
}
