/*
 * spindrel, probe-only POSIX build: the whole library in one unit, in the
 * order of the system: result texts and escaping, version, probe, job slots,
 * NV12 kernels. Only the eight exports of spindrel.h leave this unit.
 */
#include "spindrel.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "c_locale.h"
#include "internals.h"
#include "media.h"
#include "slot_hooks.h"

#define SPINDREL_STR2(x) #x
#define SPINDREL_STR(x) SPINDREL_STR2(x)
/* The continuation lines are aligned by hand. */
/* clang-format off */
#define SPINDREL_VERSION_TEXT                                                  \
    SPINDREL_STR(SPINDREL_VERSION_MAJOR)                                       \
    "." SPINDREL_STR(SPINDREL_VERSION_MINOR) "." SPINDREL_STR(SPINDREL_VERSION_PATCH)
/* clang-format on */

/* ---- Result texts and escaping ------------------------------------------ */

SPINDREL_INTERNAL char g_probe_json[65536];

static const char k_bad_id[] = "{\"error\":\"bad id\"}";
static const char k_empty_path[] = "{\"ok\":false,\"error\":\"empty path\"}";
static const char k_no_stream_info[] = "{\"ok\":false,\"error\":\"no stream info\"}";

/* Makes src safe between the quotes of a JSON string. Control bytes are
 * dropped rather than escaped, so they take no room; bytes from 0x7F up pass
 * through untouched (UTF-8 is not validated). A later byte is written only
 * while two output bytes and the terminator still fit, so an escape is never
 * split and the output with its NUL never exceeds cap (at least 3). */
SPINDREL_INTERNAL void json_escape(const char *src, char *dst, size_t cap)
{
    size_t n = 0;
    for (size_t i = 0; src[i] != '\0'; i++) {
        if (i > 0 && n + 2 >= cap)
            break;
        unsigned char c = (unsigned char)src[i];
        if (c == '"' || c == '\\') {
            dst[n++] = '\\';
            dst[n++] = (char)c;
        } else if (c >= 0x20) {
            dst[n++] = (char)c;
        }
    }
    dst[n] = '\0';
}

/* ---- The host's state across a call --------------------------------------- */

/* Every export runs in the C locale on its caller's thread and gives the
 * thread back its own locale and errno on return. A host that called
 * setlocale(LC_ALL, "") would otherwise make "%.3f" print "25,000" (de_DE),
 * and FFmpeg's messages, which come from strerror and follow the thread's
 * LC_MESSAGES and LC_CTYPE, would arrive translated and in the host's
 * charset, which need not be UTF-8 (Latin-1 writes an accented e as the
 * single byte 0xE9). In the C locale the texts hold the same bytes in every
 * host, and FFmpeg's messages are plain English ASCII that a host can
 * match. */
struct host_state {
    int saved_errno;
    locale_t saved_locale; /* 0: the thread kept its own locale */
};

/* The C locale comes from c_locale.h, one object for the whole library. */

/* Called first in every export; host_leave undoes it just before the
 * export returns. Any thread that formats texts or asks FFmpeg for a
 * message can use the pair the same way. */
static host_state host_enter(void)
{
    host_state h;
    h.saved_errno = errno;
    locale_t c = c_locale();
    h.saved_locale = c ? uselocale(c) : (locale_t)0;
    return h;
}

static void host_leave(const host_state *h)
{
    if (h->saved_locale)
        uselocale(h->saved_locale);
    errno = h->saved_errno;
}

/* ---- Version ------------------------------------------------------------- */

const char *spindrel_version(void)
{
    static char v[128];
    host_state h = host_enter();
    /* "%s (probe-only POSIX, libavformat %d.%d.%d)", or without "probe-only "
     * in the engine build. */
    snprintf(v, sizeof v, SLOT_VERSION_FORMAT, SPINDREL_VERSION_TEXT, LIBAVFORMAT_VERSION_MAJOR,
             LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
    host_leave(&h);
    return v;
}

/* ---- Probe --------------------------------------------------------------- */

/* Size through stdio, a second open independent of libavformat's. Only a
 * regular file is measured; every other kind (FIFO, pipe, socket, device,
 * directory) measures 0, like the names stdio cannot open (protocols,
 * network addresses). A second open of a FIFO would wait for a writer that
 * may never come, and a pipe cannot seek. The open itself never waits
 * (O_NONBLOCK), should the name have become a FIFO after the stat; the
 * descriptor is checked again before stdio gets it. Unbuffered, the seek to
 * the end is one lseek: a buffered stream would also size its buffer with
 * fstat and read the file's last block into it. */
static long long probe_file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : NULL;
    if (!f) {
        close(fd);
        return 0;
    }
    setvbuf(f, NULL, _IONBF, 0);
    long long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    fclose(f);
    return size < 0 ? 0 : size;
}

static const char *stream_type_name(enum AVMediaType t)
{
    if (t == AVMEDIA_TYPE_VIDEO)
        return "video";
    if (t == AVMEDIA_TYPE_AUDIO)
        return "audio";
    return "other";
}

static const char *probe_text(const char *path)
{
    if (!path || path[0] == '\0') {
        memcpy(g_probe_json, k_empty_path, sizeof k_empty_path);
        return g_probe_json;
    }

    AVFormatContext *fmt = NULL;
    int err = avformat_open_input(&fmt, path, NULL, NULL);
    if (err < 0) {
        /* libavformat has already freed the context. */
        char msg[128];
        char esc[256];
        av_strerror(err, msg, sizeof msg);
        json_escape(msg, esc, sizeof esc);
        snprintf(g_probe_json, sizeof g_probe_json,
                 "{\"ok\":false,\"error\":\"open: %s\"}", esc);
        return g_probe_json;
    }
    if (avformat_find_stream_info(fmt, NULL) < 0) {
        avformat_close_input(&fmt);
        memcpy(g_probe_json, k_no_stream_info, sizeof k_no_stream_info);
        return g_probe_json;
    }

    long long duration_ms =
        fmt->duration == AV_NOPTS_VALUE ? 0 : (long long)(fmt->duration / 1000);
    int rotation = media_probe_rotation(fmt);
    long long size_bytes = probe_file_size(path);
    const char *format = fmt->iformat ? fmt->iformat->name : "";

    const size_t cap = sizeof g_probe_json;
    size_t t = (size_t)snprintf(
        g_probe_json, cap,
        "{\"ok\":true,\"duration_ms\":%lld,\"format\":\"%s\",\"size_bytes\":%lld,"
        "\"rotation\":%d,\"streams\":[",
        duration_ms, format, size_bytes, rotation);

    /* An entry with its comma is far shorter than 513 bytes, so stopping once
     * fewer than 513 bytes remain always leaves room for the next entry and
     * the closing "]}". */
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        const AVCodecParameters *par = st->codecpar;
        const char *codec = avcodec_get_name(par->codec_id);
        if (!codec)
            codec = "?";
        double fps = st->avg_frame_rate.den >= 1
                         ? (double)st->avg_frame_rate.num / st->avg_frame_rate.den
                         : 0.0;
        if (i != 0)
            t += (size_t)snprintf(g_probe_json + t, cap - t, ",");
        t += (size_t)snprintf(g_probe_json + t, cap - t,
                              "{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\","
                              "\"width\":%d,\"height\":%d,\"fps\":%.3f,"
                              "\"bitrate\":%lld}",
                              i, stream_type_name(par->codec_type), codec,
                              par->width, par->height, fps,
                              (long long)par->bit_rate);
        if (t > cap - 513)
            break;
    }
    snprintf(g_probe_json + t, cap - t, "]}");

    avformat_close_input(&fmt);
    return g_probe_json;
}

const char *spindrel_probe(const char *path)
{
    host_state h = host_enter();
    const char *text = probe_text(path);
    host_leave(&h);
    return text;
}

/* ---- Job slots ------------------------------------------------------------ */

/* The slot record is session.h's; what the engine build changes about the
 * operations below is in slot_hooks.h. */
SPINDREL_INTERNAL session g_sessions[2];

/* Unsigned comparison puts negative ids out of range too. */
static session *live_session(int id)
{
    if ((unsigned)id > 1u || !SLOT_LOAD(g_sessions[id].in_use))
        return NULL;
    return &g_sessions[id];
}

int spindrel_start(const char *in_path, const char *out_path, int degrees)
{
    host_state h = host_enter();
    int id = slot_start(g_sessions, in_path, out_path, degrees);
    host_leave(&h);
    return id;
}

#if SLOT_TAKES_OPTIONS
int spindrel_start_with(const char *in_path, const char *out_path, int degrees,
                        const char *options)
{
    host_state h = host_enter();
    int id = slot_start_with(g_sessions, in_path, out_path, degrees, options);
    host_leave(&h);
    return id;
}
#endif

int spindrel_status(int id)
{
    host_state h = host_enter();
    SLOT_LOCK(id);
    session *s = live_session(id);
    int state = s ? SLOT_LOAD(s->state) : SPINDREL_STATUS_BAD_ID;
    SLOT_UNLOCK(id);
    host_leave(&h);
    return state;
}

static const char *job_progress_text(int id)
{
    SLOT_LOCK(id);
    session *s = live_session(id);
    if (!s) {
        SLOT_UNLOCK(id);
        return k_bad_id;
    }
    double divisor = SLOT_LOAD(s->total_ms) > 0 ? (double)SLOT_LOAD(s->total_ms) : 1.0;
    double percent = (double)SLOT_LOAD(s->processed_ms) * 100.0 / divisor;
    if (SLOT_LOAD(s->state) == JOB_DONE || percent > 100.0)
        percent = 100.0;
    snprintf(s->progress_json, sizeof s->progress_json,
             "{\"state\":%d,\"percent\":%.1f,\"processed_ms\":%lld,"
             "\"total_ms\":%lld,\"frames\":%lld}",
             (int)SLOT_LOAD(s->state), percent, (long long)SLOT_LOAD(s->processed_ms),
             (long long)SLOT_LOAD(s->total_ms), (long long)SLOT_LOAD(s->frames));
    SLOT_UNLOCK(id);
    return s->progress_json;
}

const char *spindrel_progress(int id)
{
    host_state h = host_enter();
    const char *text = job_progress_text(id);
    host_leave(&h);
    return text;
}

static const char *job_result_text(int id)
{
    SLOT_LOCK(id);
    session *s = live_session(id);
    if (!s) {
        SLOT_UNLOCK(id);
        return k_bad_id;
    }
    if (SLOT_LOAD(s->state) == JOB_FAILED) {
        char esc[512];
        json_escape(s->error, esc, sizeof esc);
        snprintf(s->result_json, sizeof s->result_json,
                 "{\"state\":%d,\"ok\":false,\"error\":\"%s\"}", (int)SLOT_LOAD(s->state),
                 esc);
        SLOT_UNLOCK(id);
        return s->result_json;
    }
    char esc[SESSION_OUT_PATH_ESCAPED];
    json_escape(slot_out_path(s, SLOT_LOAD(s->state)), esc, sizeof esc);
    int state = SLOT_LOAD(s->state);
    char tail[256];
    slot_result_keys(s, state, tail, sizeof tail);
    snprintf(s->result_json, sizeof s->result_json,
             "{\"state\":%d,\"ok\":%s,\"out_path\":\"%s\",\"out_size_bytes\":%lld,"
             "\"width\":%d,\"height\":%d,\"degrees\":%d,\"duration_ms\":%lld,"
             "\"frames\":%lld,\"elapsed_ms\":%lld%s}",
             state, state == JOB_DONE ? "true" : "false", esc,
             (long long)SLOT_LOAD(s->out_size_bytes), SLOT_LOAD(s->width),
             SLOT_LOAD(s->height), s->degrees, (long long)SLOT_LOAD(s->total_ms),
             (long long)SLOT_LOAD(s->frames), (long long)SLOT_LOAD(s->elapsed_ms), tail);
    SLOT_UNLOCK(id);
    return s->result_json;
}

const char *spindrel_result(int id)
{
    host_state h = host_enter();
    const char *text = job_result_text(id);
    host_leave(&h);
    return text;
}

void spindrel_cancel(int id)
{
    host_state h = host_enter();
    SLOT_LOCK(id);
    session *s = live_session(id);
    if (s)
        SLOT_STORE(s->cancel, 1);
    SLOT_UNLOCK(id);
    host_leave(&h);
}

void spindrel_free(int id)
{
    host_state h = host_enter();
    slot_free(g_sessions, id);
    host_leave(&h);
}

/* ---- NV12 kernels ---------------------------------------------------------- */

/* The probe-only build compiles the kernels here, although nothing in it
 * calls them; the engine build compiles them once, in an object of its own
 * (engine/kernels.cpp) that its video stage calls, and this unit only names
 * them. This table keeps them in either build, entry k-1 turning a picture
 * k quarter turns clockwise. */
#ifdef SPINDREL_ENGINE
#include "engine/kernels.h"
#else
#define TURN_KERNEL SPINDREL_INTERNAL
#include "turn_kernels.h"
#endif

__attribute__((used)) SPINDREL_INTERNAL const nv12_kernel _spindrel_keep[3] = {
    nv12_rotate90, nv12_rotate180, nv12_rotate270};
