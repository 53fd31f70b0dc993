/* Measures how soon a job ends after spindrel_cancel, at each of the given
 * moments (milliseconds after the job starts running), and how long the
 * free after it takes. One line per moment:
 *   cancel at MS: ended after E ms, free F ms, frames N (of the job so far)
 * The worst of the lines is what a host waits at most. Run it narrowed to
 * the cores a loaded host gives (taskset -c 0,1) on a large 10-bit clip,
 * so that the cancel lands in the encoder's flush as well as before it.
 *
 *   cc -O2 bench/cancel_latency.c -Iinclude -Lbuild-engine -lspindrel-engine -o cancel_latency
 *   taskset -c 0,1 ./cancel_latency IN.mkv OUT.mp4 500 2000 4000 ...
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "spindrel.h"

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long frames_of(const char *result)
{
    const char *at = result ? strstr(result, "\"frames\":") : NULL;
    return at ? strtol(at + 9, NULL, 10) : -1;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s IN OUT MS...\n", argv[0]);
        return 2;
    }
    double worst = 0;
    for (int i = 3; i < argc; i++) {
        double at = atof(argv[i]);
        unlink(argv[2]);
        int id = spindrel_start(argv[1], argv[2], 90);
        if (id < 0) {
            fprintf(stderr, "start: %d\n", id);
            return 1;
        }
        while (spindrel_status(id) == SPINDREL_JOB_OPENING)
            usleep(1000);
        double t0 = now_ms();
        while (now_ms() - t0 < at && spindrel_status(id) == SPINDREL_JOB_RUNNING)
            usleep(1000);
        int state = spindrel_status(id);
        long frames = frames_of(spindrel_result(id));
        double c = now_ms();
        spindrel_cancel(id);
        while ((state = spindrel_status(id)) == SPINDREL_JOB_RUNNING ||
               state == SPINDREL_JOB_OPENING)
            usleep(200);
        double ended = now_ms() - c;
        const char *result = spindrel_result(id);
        int cancelled = result && strstr(result, "\"cancelled\"") != NULL;
        double f0 = now_ms();
        spindrel_free(id);
        double freed = now_ms() - f0;
        printf("cancel at %.0f: ended after %.1f ms, free %.1f ms, frames %ld%s\n", at, ended,
               freed, frames, cancelled ? "" : " (ended before the cancel)");
        if (cancelled && ended + freed > worst)
            worst = ended + freed;
    }
    printf("worst cancel to freed: %.1f ms\n", worst);
    return 0;
}
