/* Measures how late a host notices that a job has ended, from inside the
 * host: loaded with LD_PRELOAD, it stands in front of spindrel_start and
 * spindrel_status. For each job it takes the time of the start call and of
 * the first status call that answers done or failed, and subtracts the
 * job's own elapsed_ms (which the library counts from the start call to the
 * state change, cut to whole milliseconds, so each figure is up to 1 ms
 * high). At exit it prints one line to stderr:
 *   notice latency ms: n=N mean=M max=X
 *
 *   cc -shared -fPIC -O2 notice_latency.c -o notice_latency.so -ldl
 *   LD_PRELOAD=./notice_latency.so spindrel-rotate -o DIR FILE...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double started[2];
static int noticed[2] = { 1, 1 };
static double sum, worst;
static int count;

int spindrel_start(const char *in, const char *out, int degrees)
{
    static int (*real)(const char *, const char *, int);
    if (!real)
        real = (int (*)(const char *, const char *, int))dlsym(RTLD_NEXT, "spindrel_start");
    double t = now_ms();
    int id = real(in, out, degrees);
    if (id == 0 || id == 1)
        started[id] = t, noticed[id] = 0;
    return id;
}

int spindrel_status(int id)
{
    static int (*real)(int);
    static const char *(*result)(int);
    if (!real) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "spindrel_status");
        result = (const char *(*)(int))dlsym(RTLD_NEXT, "spindrel_result");
    }
    int state = real(id);
    if ((id == 0 || id == 1) && !noticed[id] && (state == 3 || state == 5)) {
        double late = now_ms() - started[id];
        const char *text = result(id);
        const char *at = strstr(text, "\"elapsed_ms\":");
        noticed[id] = 1;
        if (at) {
            late -= strtod(at + 13, NULL);
            sum += late, count++;
            if (late > worst)
                worst = late;
        }
    }
    return state;
}

__attribute__((destructor)) static void report(void)
{
    if (count)
        fprintf(stderr, "notice latency ms: n=%d mean=%.2f max=%.2f\n", count, sum / count, worst);
}
