/* A host as small as a host gets, for timing one job from outside: loads
 * the engine library, starts one job with its options, waits for its end
 * and prints the result. Its start-up costs what any C program's does, so
 * its wall time sits beside the ffmpeg command line's.
 *
 *   cc -O2 job_host.c -o job_host -ldl
 *   job_host LIB IN OUT DEGREES [OPTIONS]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: job_host LIB IN OUT DEGREES [OPTIONS]\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int (*start)(const char *, const char *, int, const char *) =
        (int (*)(const char *, const char *, int, const char *))dlsym(lib, "spindrel_start_with");
    int (*status)(int) = (int (*)(int))dlsym(lib, "spindrel_status");
    const char *(*result)(int) = (const char *(*)(int))dlsym(lib, "spindrel_result");
    if (!start || !status || !result) {
        fprintf(stderr, "not the engine build\n");
        return 1;
    }
    int id = start(argv[2], argv[3], atoi(argv[4]), argc > 5 ? argv[5] : NULL);
    if (id < 0) {
        fprintf(stderr, "start: %d\n", id);
        return 1;
    }
    struct timespec nap = {0, 200000};
    int s;
    while ((s = status(id)) != 3 && s != 5)
        nanosleep(&nap, NULL);
    printf("%s\n", result(id));
    return s == 3 ? 0 : 1;
}
