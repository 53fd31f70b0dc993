/*
 * spindrel, probe-only POSIX build: the whole library in one unit, in the
 * order of the system: result texts and escaping, version, probe, job slots,
 * NV12 kernels. Only the eight exports of spindrel.h leave this unit.
 */
#include "spindrel.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#define SPINDREL_STR2(x) #x
#define SPINDREL_STR(x) SPINDREL_STR2(x)
#define SPINDREL_VERSION_TEXT                                                  \
    SPINDREL_STR(SPINDREL_VERSION_MAJOR)                                       \
    "." SPINDREL_STR(SPINDREL_VERSION_MINOR) "." SPINDREL_STR(SPINDREL_VERSION_PATCH)

/* ---- Result texts and escaping ------------------------------------------ */

static char g_probe_json[65536];

static const char k_bad_id[] = "{\"error\":\"bad id\"}";
static const char k_empty_path[] = "{\"ok\":false,\"error\":\"empty path\"}";
static const char k_no_stream_info[] = "{\"ok\":false,\"error\":\"no stream info\"}";

/* Makes src safe between the quotes of a JSON string. Control bytes are
 * dropped rather than escaped, so they take no room; bytes from 0x7F up pass
 * through untouched (UTF-8 is not validated). A later byte is written only
 * while two output bytes and the terminator still fit, so an escape is never
 * split and the output with its NUL never exceeds cap (at least 3). */
static void json_escape(const char *src, char *dst, size_t cap)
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

/* ---- Version ------------------------------------------------------------- */

const char *spindrel_version(void)
{
    static char v[128];
#ifdef SPINDREL_ENGINE
    snprintf(v, sizeof v, "%s (POSIX, libavformat %d.%d.%d)",
#else
    snprintf(v, sizeof v, "%s (probe-only POSIX, libavformat %d.%d.%d)",
#endif
             SPINDREL_VERSION_TEXT, LIBAVFORMAT_VERSION_MAJOR,
             LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
    return v;
}

/* ---- Probe --------------------------------------------------------------- */

/* The display matrix moved from the stream's side data to its codec
 * parameters' coded side data in libavformat 60.15.100; the old call is gone
 * in 62. */
static const uint8_t *stream_display_matrix(const AVStream *st)
{
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    const AVPacketSideData *sd =
        av_packet_side_data_get(st->codecpar->coded_side_data,
                                st->codecpar->nb_coded_side_data,
                                AV_PKT_DATA_DISPLAYMATRIX);
    return sd ? sd->data : NULL;
#else
    return av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, NULL);
#endif
}

/* Clockwise rotation, 0 to 359, asked for by the first video stream's display
 * matrix. Later video streams are not consulted. */
static int probe_rotation(const AVFormatContext *fmt)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        const AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const uint8_t *m = stream_display_matrix(st);
        if (!m)
            return 0;
        double a = av_display_rotation_get((const int32_t *)m);
        /* A matrix with a zero column has no angle (NaN). */
        if (!isfinite(a))
            return 0;
        int r = (int)-a;
        return (r % 360 + 360) % 360;
    }
    return 0;
}

/* Size through stdio, a second open independent of libavformat's; names that
 * stdio cannot open (protocols, network addresses) measure 0. Unbuffered,
 * the seek to the end is one lseek: a buffered stream would also size its
 * buffer with fstat and read the file's last block into it. */
static long long probe_file_size(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    setvbuf(f, NULL, _IONBF, 0);
    fseek(f, 0, SEEK_END);
    long long size = ftell(f);
    fclose(f);
    return size;
}

static const char *stream_type_name(enum AVMediaType t)
{
    if (t == AVMEDIA_TYPE_VIDEO)
        return "video";
    if (t == AVMEDIA_TYPE_AUDIO)
        return "audio";
    return "other";
}

const char *spindrel_probe(const char *path)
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
    int rotation = probe_rotation(fmt);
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

/* ---- Job slots ------------------------------------------------------------ */

#include "session.h"

#ifdef SPINDREL_ENGINE
#include "engine.h"
/* The engine's worker writes the slot while hosts query it from other
 * threads: every shared field goes through an atomic access. */
#define SLOT_LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define SLOT_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)
/* A query holds its slot's lock, so that a free and a new start of the same
 * id never change the record under it. */
#define SLOT_LOCK(id) engine_slot_lock(id)
#define SLOT_UNLOCK(id) engine_slot_unlock(id)
#else
#define SLOT_LOAD(x) (x)
#define SLOT_STORE(x, v) ((x) = (v))
#define SLOT_LOCK(id) ((void)0)
#define SLOT_UNLOCK(id) ((void)0)
#endif

static session g_sessions[2];

/* Unsigned comparison puts negative ids out of range too. */
static session *live_session(int id)
{
    if ((unsigned)id > 1u || !SLOT_LOAD(g_sessions[id].in_use))
        return NULL;
    return &g_sessions[id];
}

#ifdef SPINDREL_ENGINE
int spindrel_start(const char *in_path, const char *out_path, int degrees)
{
    return engine_job_start(g_sessions, in_path, out_path, degrees);
}
#else
int spindrel_start(const char *in_path, const char *out_path, int degrees)
{
    (void)in_path;
    (void)out_path;
    (void)degrees;
    return -6;
}
#endif

int spindrel_status(int id)
{
    SLOT_LOCK(id);
    session *s = live_session(id);
    int state = s ? SLOT_LOAD(s->state) : -1;
    SLOT_UNLOCK(id);
    return state;
}

const char *spindrel_progress(int id)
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

const char *spindrel_result(int id)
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
    char esc[2048];
#ifdef SPINDREL_ENGINE
    /* While the job opens (state 1) its worker may still be writing out_path;
     * the path is published with the move to state 2. */
    json_escape(SLOT_LOAD(s->state) != 1 ? s->out_path : "", esc, sizeof esc);
#else
    json_escape(s->out_path, esc, sizeof esc);
#endif
    int state = SLOT_LOAD(s->state);
    snprintf(s->result_json, sizeof s->result_json,
             "{\"state\":%d,\"ok\":%s,\"out_path\":\"%s\",\"out_size_bytes\":%lld,"
             "\"width\":%d,\"height\":%d,\"degrees\":%d,\"duration_ms\":%lld,"
             "\"frames\":%lld,\"elapsed_ms\":%lld}",
             state, state == JOB_DONE ? "true" : "false", esc,
             (long long)SLOT_LOAD(s->out_size_bytes), SLOT_LOAD(s->width),
             SLOT_LOAD(s->height), s->degrees, (long long)SLOT_LOAD(s->total_ms),
             (long long)SLOT_LOAD(s->frames), (long long)SLOT_LOAD(s->elapsed_ms));
    SLOT_UNLOCK(id);
    return s->result_json;
}

void spindrel_cancel(int id)
{
    SLOT_LOCK(id);
    session *s = live_session(id);
    if (s)
        SLOT_STORE(s->cancel, 1);
    SLOT_UNLOCK(id);
}

/* Only a job that finished successfully keeps its output file. In the engine
 * build the worker has stopped before anything here is touched, and out_path
 * names a file only once the job has created it. */
void spindrel_free(int id)
{
    session *s = live_session(id);
    if (!s)
        return;
#ifdef SPINDREL_ENGINE
    if (!engine_job_stop(id))
        return;
#endif
    SLOT_LOCK(id);
    SLOT_STORE(s->cancel, 1);
    if (s->job_handle)
        s->job_handle = NULL;
    if (SLOT_LOAD(s->state) != JOB_DONE)
        remove(s->out_path);
    SLOT_STORE(s->in_use, 0);
    SLOT_UNLOCK(id);
#ifdef SPINDREL_ENGINE
    engine_job_release(id);
#endif
}

/* ---- NV12 kernels ---------------------------------------------------------- */

/* Luma is W x H bytes; chroma follows at offset W*H as h rows of w two-byte
 * pairs (w = W/2, h = H/2), so an odd last column or row has no chroma.
 * Offsets are formed in size_t so that pictures past 2^31 pixels do not
 * overflow. */

static size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

/* Quarter turn of a plane of cols x rows elements of N bytes (1: luma byte,
 * 2: chroma pair, moved whole). Clockwise, element (x, y) goes to row x,
 * column rows-1-y of the turned plane; counter-clockwise to row cols-1-x,
 * column y. A row-order walk writes one element per destination row and
 * misses the cache on every store; walking the plane in 64 x 64 tiles keeps
 * the tile's source rows and destination rows in L1 (16 KiB at most). Each
 * element is still moved once, on its own. */
template <size_t N, bool clockwise>
static void plane_quarter_turn(const uint8_t *src, uint8_t *dst, size_t cols, size_t rows)
{
    const size_t tile = 64;
    for (size_t y0 = 0; y0 < rows; y0 += tile) {
        const size_t y1 = min_size(y0 + tile, rows);
        for (size_t x0 = 0; x0 < cols; x0 += tile) {
            const size_t x1 = min_size(x0 + tile, cols);
            for (size_t x = x0; x < x1; x++) {
                uint8_t *d = dst + (clockwise ? x : cols - 1 - x) * rows * N;
                const uint8_t *s = src + x * N;
#pragma GCC unroll 8
                for (size_t y = y0; y < y1; y++)
                    memcpy(d + (clockwise ? rows - 1 - y : y) * N, s + y * cols * N, N);
            }
        }
    }
}

/* Half turn of a plane of count elements of N bytes: the last element comes
 * first. */
template <size_t N>
static void plane_half_turn(const uint8_t *src, uint8_t *dst, size_t count)
{
#pragma GCC unroll 8
    for (size_t i = 0; i < count; i++)
        memcpy(dst + (count - 1 - i) * N, src + i * N, N);
}

static void nv12_rotate90(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    plane_quarter_turn<1, true>(src, dst, W, H);
    if (width >= 2 && height >= 2)
        plane_quarter_turn<2, true>(src + W * H, dst + W * H, W / 2, H / 2);
}

static void nv12_rotate180(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    plane_half_turn<1>(src, dst, W * H);
    if (width >= 2 && height >= 2)
        plane_half_turn<2>(src + W * H, dst + W * H, (W / 2) * (H / 2));
}

static void nv12_rotate270(const uint8_t *src, uint8_t *dst, int width, int height)
{
    if (height <= 0)
        return;
    const size_t W = width > 0 ? (size_t)width : 0, H = (size_t)height;
    plane_quarter_turn<1, false>(src, dst, W, H);
    if (width >= 2 && height >= 2)
        plane_quarter_turn<2, false>(src + W * H, dst + W * H, W / 2, H / 2);
}

/* The job engine of the full build calls the kernels; this build keeps them
 * through this table, entry k-1 turning a picture k quarter turns clockwise. */
typedef void (*nv12_kernel)(const uint8_t *, uint8_t *, int, int);
__attribute__((used)) static const nv12_kernel _spindrel_keep[3] = {
    nv12_rotate90, nv12_rotate180, nv12_rotate270};

#ifdef SPINDREL_ENGINE
/* The engine turns pictures with these kernels, reached through the table. */
const nv12_kernel *engine_kernels(void) { return _spindrel_keep; }
#endif
