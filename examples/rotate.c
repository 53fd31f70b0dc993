/* spindrel-rotate: turns clips with rotation jobs.
 *
 *   spindrel-rotate IN OUT [DEGREES]
 *   spindrel-rotate [-d DEGREES] -o DIR FILE...
 *
 * The first form turns one clip with one job. DEGREES (default 0, which
 * makes the clip upright) is handed to spindrel_start as it is. While the
 * job runs, one progress line is redrawn on stderr when stderr is a
 * terminal; otherwise nothing is printed but the final text. Exit status:
 * 0 done (the result text on stdout), 1 the job failed (the error on
 * stderr), 2 usage error.
 *
 * The second form turns every FILE into DIR, two at a time in the library's
 * two job slots. Each output is named after its input: DIR/BASENAME when
 * the name ends in .mp4, .m4v, .mov or .mkv (any case), else BASENAME with
 * its extension, if any, replaced by .mkv (Matroska takes every codec a
 * copied stream may carry). An existing file is never replaced: the job
 * refuses it and that file fails. As each file ends, one line goes to
 * stdout: the library's result text with the input and output names put in
 * front, {"input":"IN","output":"OUT","state":3,"ok":true,...}, or for a
 * file that failed, {"input":"IN","output":"OUT",...,"ok":false,
 * "error":"..."}. When stderr is a terminal, one line there shows the whole
 * batch: files ended of all, the overall percent (by media duration), the
 * time left and the files being turned. A failed file does not stop the
 * rest. Exit status: 0 every file done, 1 any failed (counted on stderr),
 * 2 usage error.
 *
 * In both, Ctrl-C (SIGINT, or SIGTERM, SIGHUP, SIGPIPE) cancels every
 * running job and releases it, which deletes its partial output, and exits
 * with 128 + the signal number (130 for Ctrl-C).
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <libavutil/log.h>

#include "spindrel.h"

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
    fprintf(stderr, "\r%5.1f%%  %lld frames  %s / %s  %.2fx  %s left\033[K",
            percent, frames, done_s, total_s, speed, left_s);
    fflush(stderr);
}

static int usage(const char *why)
{
    if (why)
        fprintf(stderr, "spindrel-rotate: %s\n", why);
    fprintf(stderr, "usage: spindrel-rotate IN OUT [DEGREES]\n"
                    "       spindrel-rotate [-d DEGREES] -o DIR FILE...\n"
                    "  DEGREES defaults to 0, which makes the clip upright; the second form\n"
                    "  turns each FILE into DIR under its own name, two at a time\n");
    return 2;
}

static const char *start_error(int code)
{
    switch (code) {
    case SPINDREL_START_BAD_ARGUMENT: return "the library refused the paths (empty or too long)";
    case SPINDREL_START_BUSY: return "both job slots are busy";
    case SPINDREL_START_NO_THREAD: return "the library could not start a thread for the job";
    case SPINDREL_START_REFUSED: return "this build of the library cannot rotate (probe-only)";
    default: return "the job was refused";
    }
}

/* Reads a whole number that fits an int; 0 when text is not one. */
static int parse_degrees(const char *text, long *degrees)
{
    char *end;
    errno = 0;
    *degrees = strtol(text, &end, 10);
    return !(errno || end == text || *end || *degrees < INT_MIN || *degrees > INT_MAX);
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
 * is released, so that the partial output free deletes stays deleted. */
static void cancel_and_free(int id)
{
    spindrel_cancel(id);
    for (int i = 0; i < 1500; i++) {
        int state = spindrel_status(id);
        if (state != SPINDREL_JOB_OPENING && state != SPINDREL_JOB_RUNNING)
            break;
        sleep_ms(4);
    }
    spindrel_free(id);
}

/* How often the host looks at a job's state: a job's end is noticed within
 * this, and the next file starts in its slot at once. */
enum { POLL_MS = 5 };
/* How often the progress line is redrawn; a terminal needs no more. */
static const double REDRAW_SECONDS = 0.1;

/* ---- One file: spindrel-rotate IN OUT [DEGREES] ---------------------------- */

static int rotate_one(const char *in, const char *out, int degrees)
{
    int tty = isatty(STDERR_FILENO);
    double started = now_seconds();
    int id = spindrel_start(in, out, degrees);
    if (id == SPINDREL_START_BAD_ARGUMENT)
        return usage("the library refused these arguments");
    if (id < 0) {
        fprintf(stderr, "spindrel-rotate: %s (code %d)\n", start_error(id), id);
        return 1;
    }

    int state = spindrel_status(id);
    double drawn = -1;
    while (!g_signal && (state == SPINDREL_JOB_OPENING || state == SPINDREL_JOB_RUNNING)) {
        double now = now_seconds();
        if (tty && now - drawn >= REDRAW_SECONDS) {
            drawn = now;
            if (state == SPINDREL_JOB_OPENING) {
                fprintf(stderr, "\r  opening %s\033[K", in);
                fflush(stderr);
            } else {
                draw_progress(spindrel_progress(id), now - started);
            }
        }
        sleep_ms(POLL_MS);
        state = spindrel_status(id);
    }

    if (g_signal && state != SPINDREL_JOB_DONE) {
        cancel_and_free(id);
        if (tty)
            fputs("\r\033[K", stderr);
        fprintf(stderr, "spindrel-rotate: cancelled\n");
        return 128 + g_signal;
    }

    if (tty) {
        draw_progress(spindrel_progress(id), now_seconds() - started);
        fputc('\n', stderr);
    }
    const char *result = spindrel_result(id);
    int status = 0;
    if (state == SPINDREL_JOB_DONE) {
        printf("%s\n", result);
    } else {
        char error[600];
        json_error(result, error, sizeof error);
        fprintf(stderr, "spindrel-rotate: %s\n", error);
        status = 1;
    }
    spindrel_free(id);
    return status;
}

/* ---- Many files: spindrel-rotate [-d DEGREES] -o DIR FILE... ------------- */

enum { FILE_PENDING, FILE_RUNNING, FILE_ENDED };

struct file {
    const char *in;
    char out[PATH_MAX];   /* "" when the input names no file */
    double weight_ms;     /* its media duration, for the overall percent */
    double percent;       /* of this file, while it runs */
    int state;
};

/* The output for in: DIR/BASENAME when the basename ends in an extension
 * the engine writes, else the basename with its extension (a dot after the
 * first character) replaced by .mkv. Empty when in ends in a slash or the
 * name does not fit. */
static void output_name(const char *in, const char *dir, char *out, size_t cap)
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
    for (size_t i = 0; dot && i < sizeof kept / sizeof kept[0]; i++)
        if (!strcasecmp(dot, kept[i]))
            ext = dot;
    const char *sep = dir[strlen(dir) - 1] == '/' ? "" : "/";
    int n = snprintf(out, cap, "%s%s%.*s%s", dir, sep, (int)stem, base, ext);
    if (n < 0 || (size_t)n >= cap)
        out[0] = '\0';
}

/* Writes s as the inside of a JSON string: quote and backslash escaped,
 * control bytes as \u00XX, every other byte as it is (as the library
 * writes its paths). */
static void put_json_string(const char *s)
{
    putchar('"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

/* One line on stdout for a file that ended: the names, then the rest of the
 * library's result text, or the host's own failure when no job ran. */
static void print_result(const struct file *f, const char *result, const char *error)
{
    fputs("{\"input\":", stdout);
    put_json_string(f->in);
    fputs(",\"output\":", stdout);
    put_json_string(f->out);
    if (result) {
        printf(",%s\n", result + 1); /* the text is one object: "{..." */
    } else {
        fputs(",\"ok\":false,\"error\":", stdout);
        put_json_string(error);
        fputs("}\n", stdout);
    }
    fflush(stdout);
}

/* The whole batch on one line: files ended of all (and how many failed),
 * the overall percent by media duration, the time left at the pace so far,
 * then each running file with its own percent. Cut to the terminal's width,
 * so that it never wraps and \r always returns to its start. */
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
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
        ws.ws_col - 1 < (int)sizeof line)
        line[ws.ws_col - 1] = '\0';
    fprintf(stderr, "\r%s\033[K", line);
    fflush(stderr);
}

/* Each file's weight in the overall percent is its media duration; one the
 * probe cannot time weighs as much as the mean of the others. */
static void weigh(struct file *files, int n)
{
    double sum = 0;
    int known = 0;
    for (int i = 0; i < n; i++) {
        const char *text = spindrel_probe(files[i].in);
        files[i].weight_ms = strstr(text, "\"ok\":true") ? json_number(text, "duration_ms") : 0;
        if (files[i].weight_ms > 0)
            sum += files[i].weight_ms, known++;
    }
    for (int i = 0; i < n; i++)
        if (files[i].weight_ms <= 0)
            files[i].weight_ms = known ? sum / known : 1000.0;
}

static int rotate_batch(char **inputs, int n, const char *dir, int degrees)
{
    struct file *files = calloc((size_t)n, sizeof *files);
    if (!files) {
        fprintf(stderr, "spindrel-rotate: out of memory\n");
        return 1;
    }
    for (int i = 0; i < n; i++) {
        files[i].in = inputs[i];
        output_name(inputs[i], dir, files[i].out, sizeof files[i].out);
    }
    int tty = isatty(STDERR_FILENO);
    if (tty)
        weigh(files, n);

    int slot_file[2] = { -1, -1 }; /* the file each job id is turning */
    int next = 0, running = 0, ended = 0, failed = 0;
    double started = now_seconds(), drawn = -1;
    while (!g_signal && ended < n) {
        int changed = 0;

        /* Keep both slots busy while files are left. */
        while (next < n && running < 2) {
            struct file *f = &files[next];
            int id = f->out[0] ? spindrel_start(f->in, f->out, degrees) : -1;
            if (id == SPINDREL_START_BUSY && running > 0)
                break; /* a slot is still held: try again once one ends */
            next++;
            changed = 1;
            if (id < 0) {
                if (tty)
                    fputs("\r\033[K", stderr);
                print_result(f, NULL, f->out[0] ? start_error(id) : "the input names no file");
                f->state = FILE_ENDED;
                ended++, failed++;
                continue;
            }
            f->state = FILE_RUNNING;
            f->percent = 0;
            slot_file[id] = (int)(f - files);
            running++;
        }

        for (int id = 0; id < 2; id++) {
            if (slot_file[id] < 0)
                continue;
            int state = spindrel_status(id);
            if (state == SPINDREL_JOB_OPENING || state == SPINDREL_JOB_RUNNING)
                continue;
            struct file *f = &files[slot_file[id]];
            if (tty)
                fputs("\r\033[K", stderr); /* the result line goes where the progress was */
            print_result(f, spindrel_result(id), NULL);
            if (state != SPINDREL_JOB_DONE)
                failed++;
            spindrel_free(id);
            f->state = FILE_ENDED;
            slot_file[id] = -1;
            running--, ended++;
            changed = 1;
        }

        double now = now_seconds();
        if (tty && (changed || now - drawn >= REDRAW_SECONDS)) {
            drawn = now;
            for (int id = 0; id < 2; id++)
                if (slot_file[id] >= 0)
                    files[slot_file[id]].percent = json_number(spindrel_progress(id), "percent");
            draw_batch(files, n, ended, failed, now - started);
        }
        if (!changed)
            sleep_ms(POLL_MS);
    }

    if (g_signal && ended < n) {
        /* Cancel both first, so that they stop together. */
        for (int id = 0; id < 2; id++)
            if (slot_file[id] >= 0)
                spindrel_cancel(id);
        for (int id = 0; id < 2; id++)
            if (slot_file[id] >= 0)
                cancel_and_free(id);
        free(files);
        if (tty)
            fputs("\r\033[K", stderr);
        fprintf(stderr, "spindrel-rotate: cancelled\n");
        return 128 + g_signal;
    }
    free(files);
    if (tty)
        fputc('\n', stderr);
    if (failed)
        fprintf(stderr, "spindrel-rotate: %d of %d files failed\n", failed, n);
    return failed ? 1 : 0;
}

int main(int argc, char **argv)
{
    /* Options only lead the batch form; the first form's DEGREES may be a
     * negative number after IN and OUT. */
    const char *dir = NULL, *degrees_text = NULL;
    int arg = 1;
    while (arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0') {
        const char *opt = argv[arg++];
        if (!strcmp(opt, "--"))
            break;
        if (strcmp(opt, "-d") && strcmp(opt, "-o")) {
            fprintf(stderr, "spindrel-rotate: unknown option %s\n", opt);
            return usage(NULL);
        }
        if (arg == argc) {
            fprintf(stderr, "spindrel-rotate: %s needs a value\n", opt);
            return usage(NULL);
        }
        if (opt[1] == 'd')
            degrees_text = argv[arg++];
        else
            dir = argv[arg++];
    }

    long degrees = 0;
    if (!dir) {
        if (degrees_text)
            return usage("-d goes with -o DIR (IN OUT takes DEGREES after OUT)");
        int left = argc - arg;
        if (left < 2 || left > 3)
            return usage(left < 2 ? "IN and OUT are needed" : "too many arguments");
        if (left == 3 && !parse_degrees(argv[arg + 2], &degrees))
            return usage("DEGREES must be a whole number");
    } else {
        if (degrees_text && !parse_degrees(degrees_text, &degrees))
            return usage("DEGREES must be a whole number");
        /* The library refuses other turns file by file; say it once. */
        if (degrees % 90 != 0)
            return usage("DEGREES must be a multiple of 90");
        if (arg == argc)
            return usage("no FILE to turn");
        struct stat st;
        if (dir[0] == '\0' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "spindrel-rotate: %s is not a directory\n", dir);
            return usage(NULL);
        }
    }

    catch_signals();
    /* FFmpeg's codecs and muxers write notes to stderr through av_log; the
     * library does not silence them for its host, so this host does, and
     * its stderr holds only its own line and messages. */
    av_log_set_level(AV_LOG_QUIET);

    if (!dir)
        return rotate_one(argv[arg], argv[arg + 1], (int)degrees);
    return rotate_batch(argv + arg, argc - arg, dir, (int)degrees);
}
