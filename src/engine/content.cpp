/*
 * The content turn: frames decoded through the engine's own fenced input,
 * shown as the file's matrix shows them, and searched for upright faces at
 * each quarter turn. See content.h.
 */
#include "content.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "files.h"
#include "input_limits.h"
#include "decoder.h"
#include "../media.h"

#ifdef SPINDREL_CONTENT
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}
#endif

/* ---- The decision ---------------------------------------------------------- */

/* A frame votes for the turn with the most confirmed faces, when it has
 * any and no other turn has as many. The clip's answer is the turn that
 *   - at least half of the frames searched vote for (a face seen once in a
 *     long clip may be a poster or a pattern),
 *   - at least CONTENT_FRAME_MARGIN times as many frames vote for as for
 *     all the other turns together (the frames agree), and
 *   - holds at least CONTENT_FACE_MARGIN times the confirmed faces of any
 *     other turn, plus one (the evidence clearly beats every other turn).
 * Anything less answers none: a wrong turn is worse than none. */
enum { CONTENT_FRAME_MARGIN = 4, CONTENT_FACE_MARGIN = 2 };

void content_decide(const int (*faces)[4], int frames, content_answer *out)
{
    int votes[4] = {0, 0, 0, 0}, total[4] = {0, 0, 0, 0};
    for (int f = 0; f < frames; f++) {
        int best = -1;
        for (int t = 0; t < 4; t++) {
            total[t] += faces[f][t];
            if (faces[f][t] > 0 && (best < 0 || faces[f][t] > faces[f][best]))
                best = t;
        }
        for (int t = 0; best >= 0 && t < 4; t++)
            if (t != best && faces[f][t] >= faces[f][best])
                best = -1;
        if (best >= 0)
            votes[best]++;
    }
    int top = 0, all = 0;
    for (int t = 0; t < 4; t++) {
        all += votes[t];
        if (votes[t] > votes[top])
            top = t;
    }
    int tied = 0;
    for (int t = 0; t < 4; t++)
        if (t != top && votes[t] == votes[top])
            tied = 1;
    int others = all - votes[top];
    int faces_win = 1;
    for (int t = 0; t < 4; t++)
        if (t != top && total[top] < CONTENT_FACE_MARGIN * total[t] + 1)
            faces_win = 0;
    out->frames = frames;
    out->turn = -1;
    if (all == 0) {
        snprintf(out->evidence, sizeof out->evidence, "no upright face in %d frames", frames);
    } else if (tied || others * CONTENT_FRAME_MARGIN > votes[top]) {
        snprintf(out->evidence, sizeof out->evidence,
                 "faces disagree: %d of %d frames at %d, %d at other turns", votes[top], frames,
                 top * 90, others);
    } else if (!faces_win) {
        int second = top == 0 ? 1 : 0;
        for (int t = 0; t < 4; t++)
            if (t != top && total[t] > total[second])
                second = t;
        snprintf(out->evidence, sizeof out->evidence,
                 "faces at %d not clearly above %d (%d against %d)", top * 90, second * 90,
                 total[top], total[second]);
    } else if (votes[top] * 2 < frames) {
        snprintf(out->evidence, sizeof out->evidence, "faces in only %d of %d frames", votes[top],
                 frames);
    } else {
        out->turn = top * 90;
        snprintf(out->evidence, sizeof out->evidence, "faces in %d of %d frames", votes[top],
                 frames);
    }
}

#ifdef SPINDREL_CONTENT

/* ---- The frames ------------------------------------------------------------ */

namespace {

struct reader {
    job_input_file file;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    AVFrame *held = nullptr; /* the last frame before a target, kept */
    SwsContext *sws = nullptr;
    int stream = -1;
};

void reader_close(reader *r)
{
    sws_freeContext(r->sws);
    av_frame_free(&r->held);
    av_frame_free(&r->frame);
    av_packet_free(&r->pkt);
    avcodec_free_context(&r->dec);
    avformat_close_input(&r->fmt);
    input_file_close(&r->file);
}

void fail_av(content_answer *out, const char *what, int err)
{
    char msg[128];
    av_strerror(err, msg, sizeof msg);
    out->ok = 0;
    snprintf(out->error, sizeof out->error, "%s: %s", what, msg);
}

int fail_text(content_answer *out, const char *text)
{
    out->ok = 0;
    snprintf(out->error, sizeof out->error, "%s", text);
    return -1;
}

/* The same fenced open as a job's input: the content of a file is read
 * with the same trust as its pixels are turned. */
int reader_open(reader *r, const char *path, content_answer *out)
{
    input_file_init(&r->file);
    int err = input_file_open(&r->file, path, NULL, NULL);
    if (err == INPUT_FILE_DEVICE)
        return fail_text(out, "input is a device, not a regular file or FIFO");
    if (err < 0)
        return fail_av(out, "open", err), -1;
    if (input_file_is_playlist(&r->file))
        return fail_text(out, "input names other inputs");
    err = fenced_demuxer_open(&r->fmt, r->file.io, path, NULL, NULL, NULL);
    if (err == FENCE_OPENS_OTHERS)
        return fail_text(out, "input names other inputs");
    if (err == FENCE_FORMAT_UNKNOWN)
        return fail_text(out, "input format not recognised");
    if (err < 0)
        return fail_av(out, "open", err), -1;
    err = avformat_find_stream_info(r->fmt, NULL);
    if (err < 0)
        return fail_av(out, "stream info", err), -1;
    r->stream = media_video_stream(r->fmt, 1);
    if (r->stream < 0)
        return fail_text(out, "no video stream");
    const AVStream *st = r->fmt->streams[r->stream];
    const AVCodecParameters *par = st->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->width > LIMIT_SIDE ||
        par->height > LIMIT_SIDE || (int64_t)par->width * par->height > (int64_t)LIMIT_PIXELS)
        return fail_text(out, "video size out of bounds");
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return fail_text(out, "no decoder for the video");
    r->dec = avcodec_alloc_context3(codec);
    r->pkt = av_packet_alloc();
    r->frame = av_frame_alloc();
    r->held = av_frame_alloc();
    if (!r->dec || !r->pkt || !r->frame || !r->held)
        return fail_text(out, "out of memory");
    err = avcodec_parameters_to_context(r->dec, par);
    if (err < 0)
        return fail_av(out, "decoder", err), -1;
    r->dec->pkt_timebase = st->time_base;
    decoder_set_caps(r->dec);
    /* One thread: a frame-threaded decoder would decode frames ahead of
     * each seek only to throw them away. */
    r->dec->thread_count = 1;
    err = avcodec_open2(r->dec, codec, NULL);
    if (err < 0)
        return fail_av(out, "decoder", err), -1;
    return 0;
}

/* Packets read after a seek before the frame is given up: a keyframe
 * interval of ten seconds at sixty frames, with room. */
enum { CONTENT_PACKETS_PER_FRAME = 1200 };

/* frame, scaled down to at most CONTENT_SIDE, into gray; 0 or an AVERROR. */
int reader_gray(reader *r, AVFrame *frame, cv::Mat &gray)
{
    int w = frame->width, h = frame->height;
    double scale = (double)CONTENT_SIDE / (w > h ? w : h);
    if (scale > 1.0)
        scale = 1.0;
    int sw = (int)(w * scale + 0.5), sh = (int)(h * scale + 0.5);
    sw = sw < 1 ? 1 : sw;
    sh = sh < 1 ? 1 : sh;
    r->sws = sws_getCachedContext(r->sws, w, h, (AVPixelFormat)frame->format, sw, sh,
                                  AV_PIX_FMT_GRAY8, SWS_AREA, NULL, NULL, NULL);
    if (!r->sws)
        return AVERROR(EINVAL);
    gray.create(sh, sw, CV_8UC1);
    uint8_t *dst[4] = {gray.data, NULL, NULL, NULL};
    int stride[4] = {(int)gray.step, 0, 0, 0};
    sws_scale(r->sws, frame->data, frame->linesize, 0, h, dst, stride);
    return 0;
}

/* The first frame at or after target (stream time base) into gray, or,
 * where the stream ends before it, the last one before: 0 got one, 1 none,
 * <0 an error. After a seek that failed the next frame is taken. */
int reader_frame_at(reader *r, int64_t target, int seeked, cv::Mat &gray)
{
    av_frame_unref(r->held);
    int err = 0;
    for (int n = 0; n < CONTENT_PACKETS_PER_FRAME; n++) {
        err = avcodec_receive_frame(r->dec, r->frame);
        if (err == 0) {
            int64_t ts = r->frame->best_effort_timestamp;
            if (seeked && ts != AV_NOPTS_VALUE && ts < target) {
                av_frame_unref(r->held);
                av_frame_move_ref(r->held, r->frame);
                continue;
            }
            err = reader_gray(r, r->frame, gray);
            av_frame_unref(r->frame);
            return err;
        }
        if (err == AVERROR_EOF)
            break;
        if (err != AVERROR(EAGAIN))
            return err;
        err = av_read_frame(r->fmt, r->pkt);
        if (err == AVERROR_EOF) {
            avcodec_send_packet(r->dec, NULL);
            continue;
        }
        if (err < 0)
            return err;
        if (r->pkt->stream_index == r->stream)
            avcodec_send_packet(r->dec, r->pkt);
        av_packet_unref(r->pkt);
    }
    if (r->held->data[0])
        return reader_gray(r, r->held, gray);
    return 1;
}

/* ---- The search ------------------------------------------------------------ */

struct detectors {
    cv::CascadeClassifier face, eye;
};

/* Frontal faces upright in gray, each confirmed by an eye found in the top
 * half of its box: the face cascade alone fires on the odd texture, and an
 * eye below the middle would belong to a face upside down. */
int upright_faces(detectors &d, const cv::Mat &gray)
{
    std::vector<cv::Rect> faces;
    int side = gray.cols < gray.rows ? gray.cols : gray.rows;
    int least = side / 16 > 24 ? side / 16 : 24;
    d.face.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(least, least));
    int confirmed = 0;
    for (const cv::Rect &f : faces) {
        cv::Rect top(f.x, f.y, f.width, f.height / 2);
        std::vector<cv::Rect> eyes;
        int eye = f.width / 8 > 8 ? f.width / 8 : 8;
        d.eye.detectMultiScale(gray(top), eyes, 1.1, 3, 0, cv::Size(eye, eye),
                               cv::Size(f.width / 2, f.height / 2));
        if (!eyes.empty())
            confirmed++;
    }
    return confirmed;
}

/* The picture as shown: flipped left to right for a mirroring matrix, then
 * turned clockwise by the matrix's rotation. */
void as_displayed(cv::Mat &gray, int rotation, int mirrored)
{
    if (mirrored)
        cv::flip(gray, gray, 1);
    if (rotation == 90)
        cv::rotate(gray, gray, cv::ROTATE_90_CLOCKWISE);
    else if (rotation == 180)
        cv::rotate(gray, gray, cv::ROTATE_180);
    else if (rotation == 270)
        cv::rotate(gray, gray, cv::ROTATE_90_COUNTERCLOCKWISE);
}

void search(reader &r, detectors &d, content_answer *out)
{
    const AVStream *st = r.fmt->streams[r.stream];
    int mirrored = 0;
    /* A matrix off the quarter turns is read at the nearest one. */
    int rotation = (media_engine_rotation(st, &mirrored) + 45) / 90 % 4 * 90;
    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int64_t span = st->duration;
    if (span == AV_NOPTS_VALUE || span <= 0)
        span = r.fmt->duration > 0 ? av_rescale_q(r.fmt->duration, AV_TIME_BASE_Q, st->time_base)
                                   : 0;
    int faces[CONTENT_FRAMES][4];
    int frames = 0;
    for (int i = 0; i < CONTENT_FRAMES; i++) {
        int64_t target = start + span * i / CONTENT_FRAMES;
        int seeked = span > 0 && av_seek_frame(r.fmt, r.stream, target, AVSEEK_FLAG_BACKWARD) >= 0;
        if (seeked)
            avcodec_flush_buffers(r.dec);
        cv::Mat gray;
        int got = reader_frame_at(&r, target, seeked, gray);
        if (got != 0)
            break;
        as_displayed(gray, rotation, mirrored);
        for (int t = 0; t < 4; t++) {
            cv::Mat turned;
            if (t == 0)
                turned = gray;
            else
                cv::rotate(gray, turned,
                           t == 1 ? cv::ROTATE_90_CLOCKWISE
                                  : t == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            faces[frames][t] = upright_faces(d, turned);
        }
        frames++;
    }
    if (frames == 0) {
        fail_text(out, "no frame decoded");
        return;
    }
    content_decide(faces, frames, out);
}

} // namespace

void content_turn_of(const char *path, content_answer *out)
{
    memset(out, 0, sizeof *out);
    out->ok = 1;
    out->turn = -1;
    if (!path || !*path) {
        fail_text(out, "empty path");
        return;
    }
    /* OpenCV's loops run on the calling thread: a pool of its own would
     * outlive the call, and the library may be unloaded after it. */
    cv::setNumThreads(0);
    detectors d;
    try {
        if (!d.face.load(SPINDREL_FACE_CASCADE) || !d.eye.load(SPINDREL_EYE_CASCADE)) {
            fail_text(out, "face cascades not found: " SPINDREL_FACE_CASCADE);
            return;
        }
        reader r;
        if (reader_open(&r, path, out) == 0)
            search(r, d, out);
        reader_close(&r);
    } catch (const cv::Exception &e) {
        fail_text(out, "OpenCV failed");
    } catch (...) {
        fail_text(out, "out of memory");
    }
}

#else

void content_turn_of(const char *path, content_answer *out)
{
    (void)path;
    memset(out, 0, sizeof *out);
    out->turn = -1;
    snprintf(out->error, sizeof out->error, "content turn not built (OpenCV not found)");
}

#endif

/* ---- The text -------------------------------------------------------------- */

/* Quotes and backslashes escaped, control bytes dropped: the texts here are
 * the library's own words and FFmpeg's messages. */
static void escape_into(const char *src, char *dst, size_t cap)
{
    size_t n = 0;
    for (; *src && n + 3 < cap; src++) {
        unsigned char c = (unsigned char)*src;
        if (c < 0x20)
            continue;
        if (c == '"' || c == '\\')
            dst[n++] = '\\';
        dst[n++] = (char)c;
    }
    dst[n] = '\0';
}

void content_text(const char *path, char *buf, size_t size)
{
    content_answer a;
    content_turn_of(path, &a);
    char text[512];
    if (!a.ok) {
        escape_into(a.error, text, sizeof text);
        snprintf(buf, size, "{\"ok\":false,\"error\":\"%s\"}", text);
        return;
    }
    escape_into(a.evidence, text, sizeof text);
    char turn[16] = "null";
    if (a.turn >= 0)
        snprintf(turn, sizeof turn, "%d", a.turn);
    snprintf(buf, size, "{\"ok\":true,\"content_turn\":%s,\"content_evidence\":\"%s\",\"frames\":%d}",
             turn, text, a.frames);
}
