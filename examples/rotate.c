/* spindrel-rotate IN OUT [DEGREES]: turns a clip with one rotation job.
 *
 * DEGREES (default 0, which makes the clip upright) is handed to
 * spindrel_start as it is. While the job runs, one progress line is redrawn
 * on stderr when stderr is a terminal; otherwise nothing is printed but the
 * final text. Ctrl-C (SIGINT, or SIGTERM) cancels the job and releases it,
 * which deletes the partial output.
 *
 * Exit status: 0 done (the result text on stdout), 1 the job failed (the
 * error on stderr), 2 usage error, 128 + the signal number when interrupted.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <libavutil/log.h>

#include "spindrel.h"

enum {
    JOB_OPENING = SPINDREL_JOB_OPENING,
    JOB_RUNNING = SPINDREL_JOB_RUNNING,
    JOB_DONE = SPINDREL_JOB_DONE,
    JOB_FAILED = SPINDREL_JOB_FAILED
};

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
    if ((int)json_number(progress, "state") == JOB_DONE && total > done)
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
                    "  DEGREES defaults to 0, which makes the clip upright\n");
    return 2;
}

static const char *start_error(int code)
{
    switch (code) {
    case SPINDREL_START_BUSY: return "both job slots are busy";
    case SPINDREL_START_NO_THREAD: return "the library could not start a thread for the job";
    case SPINDREL_START_REFUSED: return "this build of the library cannot rotate (probe-only)";
    default: return "the job was refused";
    }
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4)
        return usage(argc < 3 ? "IN and OUT are needed" : "too many arguments");
    long degrees = 0;
    if (argc == 4) {
        char *end;
        errno = 0;
        degrees = strtol(argv[3], &end, 10);
        if (errno || end == argv[3] || *end || degrees < INT_MIN || degrees > INT_MAX)
            return usage("DEGREES must be a whole number");
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    /* FFmpeg's codecs and muxers write notes to stderr through av_log; the
     * library does not silence them for its host, so this host does, and
     * its stderr holds only its own line and messages. */
    av_log_set_level(AV_LOG_QUIET);

    int tty = isatty(STDERR_FILENO);
    double started = now_seconds();
    int id = spindrel_start(argv[1], argv[2], (int)degrees);
    if (id == SPINDREL_START_BAD_ARGUMENT)
        return usage("the library refused these arguments");
    if (id < 0) {
        fprintf(stderr, "spindrel-rotate: %s (code %d)\n", start_error(id), id);
        return 1;
    }

    int state = spindrel_status(id);
    while (!g_signal && (state == JOB_OPENING || state == JOB_RUNNING)) {
        if (tty && state == JOB_OPENING) {
            fprintf(stderr, "\r  opening %s\033[K", argv[1]);
            fflush(stderr);
        } else if (tty) {
            draw_progress(spindrel_progress(id), now_seconds() - started);
        }
        sleep_ms(100);
        state = spindrel_status(id);
    }

    if (g_signal && state != JOB_DONE) {
        spindrel_cancel(id);
        /* Let the job stop writing before the slot is released, so that the
         * partial output free deletes stays deleted. */
        for (int i = 0; i < 300; i++) {
            state = spindrel_status(id);
            if (state != JOB_OPENING && state != JOB_RUNNING)
                break;
            sleep_ms(20);
        }
        spindrel_free(id);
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
    if (state == JOB_DONE) {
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
