/*
 * The job's monitor: see monitor.h.
 */
#include "monitor.h"

#include <stdio.h>

extern "C" {
#include <libavutil/error.h>
}

void monitor_init(job_monitor *f, const int32_t *cancel, char *error, size_t error_cap)
{
    pthread_mutex_init(&f->lock, NULL);
    pthread_cond_init(&f->changed, NULL);
    f->failed = 0;
    f->cancel = cancel;
    f->error = error;
    f->error_cap = error_cap;
}

void monitor_destroy(job_monitor *f)
{
    pthread_cond_destroy(&f->changed);
    pthread_mutex_destroy(&f->lock);
}

int monitor_cancelled(const job_monitor *f) { return __atomic_load_n(f->cancel, __ATOMIC_ACQUIRE) != 0; }

// The acquire load pairs with the release store in monitor_fail: a caller that reads 1 without the
// lock also sees the finished error text.
int monitor_failed(const job_monitor *f) { return __atomic_load_n(&f->failed, __ATOMIC_ACQUIRE) != 0; }

int monitor_fail(job_monitor *f, const char *msg)
{
    pthread_mutex_lock(&f->lock);
    if (!f->failed) {
        snprintf(f->error, f->error_cap, "%s", msg);
        __atomic_store_n(&f->failed, 1, __ATOMIC_RELEASE);
    }
    // Sent under the lock, and for a later failure too, so a waiter that tests failed under the
    // same lock cannot miss the wake between its test and its wait.
    pthread_cond_broadcast(&f->changed);
    pthread_mutex_unlock(&f->lock);
    return -1;
}

int monitor_fail_av(job_monitor *f, const char *what, int err)
{
    // The flag decides, not err: once the job is cancelled, whatever error the call returned is
    // reported as "cancelled".
    if (monitor_cancelled(f))
        return monitor_fail(f, "cancelled");
    char msg[128];
    char text[256];
    av_strerror(err, msg, sizeof msg);
    snprintf(text, sizeof text, "%s: %s", what, msg);
    return monitor_fail(f, text);
}

int monitor_interrupt(void *monitor)
{
    const job_monitor *f = (const job_monitor *)monitor;
    // Takes no lock, as FFmpeg polls this during blocking I/O; nonzero makes it give up.
    return monitor_cancelled(f) || monitor_failed(f);
}
