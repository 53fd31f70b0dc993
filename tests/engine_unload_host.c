/* A host that lets go of the library while a job runs: it loads LIB with
 * dlopen, starts a job turning IN into OUT, waits until frames are written,
 * then either unloads the library (dlclose) and checks that no thread of the
 * job is left and the process goes on, or simply returns from main with the
 * job still running. Either way the process must end normally.
 *
 *   engine_unload_host LIB IN OUT dlclose|exit */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static void nap_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void *note_tid(void *tid)
{
    *(long *)tid = syscall(SYS_gettid);
    return NULL;
}

/* Threads of the process. The first count starts and joins a thread, which
 * wakes whatever helper thread a sanitizer runtime keeps, and waits for it
 * to leave the listing (a joined thread stays until the kernel has finished
 * its exit); later counts start none, so none of their own is counted. */
static int thread_count(void)
{
    static int woken;
    if (!woken) {
        woken = 1;
        pthread_t t;
        long tid = 0;
        if (pthread_create(&t, NULL, note_tid, &tid) == 0) {
            pthread_join(t, NULL);
            char task[64];
            snprintf(task, sizeof task, "/proc/self/task/%ld", tid);
            for (int i = 0; i < 5000 && access(task, F_OK) == 0; i++)
                nap_ms(1);
        }
    }
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    for (struct dirent *e; (e = readdir(d));)
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: engine_unload_host LIB IN OUT dlclose|exit|cancel\n");
        return 2;
    }
    /* What an earlier run left (an unload ends the job, not its file). */
    unlink(argv[3]);
    int before = thread_count();
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int (*start)(const char *, const char *, int) =
        (int (*)(const char *, const char *, int))dlsym(lib, "spindrel_start");
    int (*status)(int) = (int (*)(int))dlsym(lib, "spindrel_status");
    const char *(*progress)(int) = (const char *(*)(int))dlsym(lib, "spindrel_progress");
    if (!start || !status || !progress)
        return 1;
    int id = start(argv[2], argv[3], 90);
    if (id != 0) {
        fprintf(stderr, "start: %d\n", id);
        return 1;
    }
    /* Until the job has written a frame, for at most five minutes. */
    for (int i = 0; i < 300000; i++) {
        const char *p = progress(id);
        if (status(id) == 2 && !strstr(p, "\"frames\":0}"))
            break;
        if (status(id) == 3 || status(id) == 5) {
            fprintf(stderr, "job ended before the unload: %s\n", p);
            return 1;
        }
        nap_ms(1);
    }
    printf("running: %s\n", progress(id));
    if (strcmp(argv[4], "exit") == 0)
        return 0;
    if (strcmp(argv[4], "cancel") == 0) {
        /* The job ends at once, its encoder possibly still busy on a
         * frame: the unload right after the free must wait for it. */
        void (*cancel)(int) = (void (*)(int))dlsym(lib, "spindrel_cancel");
        void (*job_free)(int) = (void (*)(int))dlsym(lib, "spindrel_free");
        if (!cancel || !job_free)
            return 1;
        cancel(id);
        while (status(id) == 1 || status(id) == 2)
            nap_ms(1);
        job_free(id);
    }
    if (dlclose(lib) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    /* A library the loader keeps (marked nodelete) was never unloaded, so
     * there is nothing to check. */
    void *still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (still) {
        printf("the loader keeps the library loaded\n");
        dlclose(still);
        return 0;
    }
    /* A joined thread can stay listed in /proc for a moment while the
     * kernel finishes its exit: the count settles within that moment, or a
     * thread of the library's outlived the unload. */
    int after = thread_count();
    for (int i = 0; i < 5000 && after != before; i++) {
        nap_ms(1);
        after = thread_count();
    }
    printf("threads before the load %d, after the unload %d\n", before, after);
    return after == before ? 0 : 3;
}
