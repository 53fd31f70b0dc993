/* A host that forks with a job in a slot: it loads LIB with dlopen, starts a
 * job turning IN into OUTDIR/parent.mp4 and waits until frames are written;
 * "closing" then cancels and frees it, so that its encoder may still be
 * closing on a thread of its own. Then it forks, with a thread of its own
 * polling the job's state (inside the library, under the slot's lock, at
 * any moment), and writes OUTDIR/forked.
 *
 * The child owns none of the parent's threads. "exit" returns from main at
 * once, through the library's unload. "job" checks what it sees of the
 * parent's job, runs a job of its own (CLIP into OUTDIR/child.mp4) to the
 * end, frees both, and returns from main.
 *
 * The parent waits for the child for at most CHILD_DEADLINE_S and kills it
 * when it is still there (exit code 4): a child that hangs fails the run
 * instead of the run hanging. A running job of the parent's then runs to
 * the end (the test feeding IN lets the rest through once OUTDIR/forked is
 * there) and is freed; a closing one is left to the unload.
 *
 *   engine_fork_host LIB IN CLIP OUTDIR running|closing exit|job */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef SPINDREL_TSAN
/* The child of this multithreaded host starts threads for its own job,
 * which ThreadSanitizer refuses by default. */
const char *__tsan_default_options(void) { return "die_after_fork=0"; }
#endif

enum { CHILD_DEADLINE_S = 180 };
enum { JOB_DEADLINE_S = 300 };

/* What the child sees of a job that was running in the parent. */
static const char kInheritedResult[] =
    "{\"state\":5,\"ok\":false,\"error\":\"the job runs in the parent process\"}";

static int (*start)(const char *, const char *, int);
static int (*start_with)(const char *, const char *, int, const char *);
static int (*status)(int);
static const char *(*progress)(int);
static const char *(*result)(int);
static void (*cancel)(int);
static void (*job_free)(int);

static void nap_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int g_polling = 1;

static void *poll_state(void *id)
{
    while (__atomic_load_n(&g_polling, __ATOMIC_ACQUIRE))
        status(*(int *)id);
    return NULL;
}

/* Waits until job id is done or failed (or its id bad); its last state. */
static int wait_end(int id)
{
    double until = now_s() + JOB_DEADLINE_S;
    int s;
    while ((s = status(id)) == 1 || s == 2) {
        if (now_s() > until)
            return s;
        nap_ms(1);
    }
    return s;
}

/* The child's checks: each failure leaves at once with its own code,
 * without the unload that the success path goes through. */
static int child_main(const char *clip, const char *outdir, int parent_job_held,
                      int own_job)
{
    if (!own_job)
        return 0;
    int first_free = 0;
    if (parent_job_held) {
        /* The parent's job goes on there; here it has ended. */
        if (status(0) != 5 || strcmp(result(0), kInheritedResult) != 0) {
            fprintf(stderr, "child: the parent's job reads %d %s\n", status(0), result(0));
            _exit(10);
        }
        if (!strstr(progress(0), "\"state\":5,")) {
            fprintf(stderr, "child: the parent's job's progress %s\n", progress(0));
            _exit(11);
        }
        first_free = 1;
    } else if (status(0) != -1) {
        fprintf(stderr, "child: the freed job reads %d\n", status(0));
        _exit(12);
    }
    char out[4096];
    snprintf(out, sizeof out, "%s/child.mp4", outdir);
    int id = start(clip, out, 90);
    if (id != first_free) {
        fprintf(stderr, "child: start %d\n", id);
        _exit(13);
    }
    if (wait_end(id) != 3) {
        fprintf(stderr, "child: own job %s\n", result(id));
        _exit(14);
    }
    job_free(id);
    if (access(out, F_OK) != 0) {
        fprintf(stderr, "child: no %s\n", out);
        _exit(15);
    }
    /* As a host's handle collected in the child would. */
    if (parent_job_held) {
        job_free(0);
        if (status(0) != -1) {
            fprintf(stderr, "child: the parent's job freed reads %d\n", status(0));
            _exit(16);
        }
    }
    printf("child: own job done\n");
    return 0;
}

/* The child's end, within the deadline: 0 when it returned 0 from main. */
static int wait_child(pid_t child)
{
    double until = now_s() + CHILD_DEADLINE_S;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child)
            break;
        if (r < 0 && errno != EINTR) {
            perror("waitpid");
            return 5;
        }
        if (now_s() > until) {
            fprintf(stderr, "the child hung: killed after %d s\n", CHILD_DEADLINE_S);
            kill(child, SIGKILL);
            waitpid(child, &st, 0);
            return 4;
        }
        nap_ms(1);
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "the child ended with %s %d\n", WIFEXITED(st) ? "exit code" : "signal",
                WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
        return 5;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 7 || (strcmp(argv[5], "running") != 0 && strcmp(argv[5], "closing") != 0) ||
        (strcmp(argv[6], "exit") != 0 && strcmp(argv[6], "job") != 0)) {
        fprintf(stderr, "usage: engine_fork_host LIB IN CLIP OUTDIR running|closing exit|job\n");
        return 2;
    }
    const char *in = argv[2], *clip = argv[3], *outdir = argv[4];
    int closing = strcmp(argv[5], "closing") == 0;
    int own_job = strcmp(argv[6], "job") == 0;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    start = (int (*)(const char *, const char *, int))dlsym(lib, "spindrel_start");
    start_with = (int (*)(const char *, const char *, int, const char *))dlsym(
        lib, "spindrel_start_with");
    status = (int (*)(int))dlsym(lib, "spindrel_status");
    progress = (const char *(*)(int))dlsym(lib, "spindrel_progress");
    result = (const char *(*)(int))dlsym(lib, "spindrel_result");
    cancel = (void (*)(int))dlsym(lib, "spindrel_cancel");
    job_free = (void (*)(int))dlsym(lib, "spindrel_free");
    if (!start || !start_with || !status || !progress || !result || !cancel || !job_free)
        return 1;

    char parent_out[4096];
    snprintf(parent_out, sizeof parent_out, "%s/parent.mp4", outdir);
    /* HEVC for the job cancelled: libx265 finishes the frames in flight as
     * it closes, on the encoder's own thread, after the free has returned. */
    int id = start_with(in, parent_out, 90, closing ? "{\"codec\":\"hevc\"}" : NULL);
    if (id != 0) {
        fprintf(stderr, "start: %d\n", id);
        return 1;
    }
    double until = now_s() + JOB_DEADLINE_S;
    while (status(id) != 2 || strstr(progress(id), "\"frames\":0}")) {
        if (status(id) == 3 || status(id) == 5 || now_s() > until) {
            fprintf(stderr, "the job is not running before the fork: %s\n", result(id));
            return 1;
        }
        nap_ms(1);
    }
    if (closing) {
        cancel(id);
        wait_end(id);
        job_free(id);
    }

    pthread_t poller;
    if (pthread_create(&poller, NULL, poll_state, &id) != 0)
        return 1;
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0)
        return child_main(clip, outdir, !closing, own_job);

    char marker[4096];
    snprintf(marker, sizeof marker, "%s/forked", outdir);
    int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    int child_rc = wait_child(child);
    __atomic_store_n(&g_polling, 0, __ATOMIC_RELEASE);
    pthread_join(poller, NULL);
    if (child_rc != 0)
        return child_rc;
    printf("the child ended\n");
    if (closing)
        return 0;
    /* The parent's job was never the child's: it goes on to the end. */
    if (wait_end(id) != 3) {
        fprintf(stderr, "the parent's job after the fork: %s\n", result(id));
        return 6;
    }
    job_free(id);
    if (access(parent_out, F_OK) != 0) {
        fprintf(stderr, "no %s\n", parent_out);
        return 7;
    }
    printf("the parent's job done\n");
    return 0;
}
