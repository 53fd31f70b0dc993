/*
 * Choosing, opening and feeding the video encoder, on the writer's thread.
 */
#include "encode.h"

#include <errno.h>

extern "C" {
#include <libavutil/opt.h>
}

#include "../ffmpeg_compat.h"

int encode_open(encode_ctx *e, AVFormatContext *fmt, const AVStream *ist,
                const AVCodecContext *dec, int OW, int OH, int turn, int global_header,
                job_fault *f)
{
    e->fault = f;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    int x264 = codec != NULL;
    if (!codec)
        codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return fault_set(f, "no video encoder");
    AVCodecContext *enc = avcodec_alloc_context3(codec);
    e->enc = enc;
    if (!enc)
        return fault_av(f, "encoder", AVERROR(ENOMEM));

    enc->width = OW;
    enc->height = OH;
    enc->pix_fmt = AV_PIX_FMT_NV12;
    const enum AVPixelFormat *fmts = compat_encoder_pix_fmts(codec);
    if (fmts) {
        int i = 0;
        while (fmts[i] != AV_PIX_FMT_NONE && fmts[i] != AV_PIX_FMT_NV12)
            i++;
        enc->pix_fmt = fmts[i] == AV_PIX_FMT_NV12 ? AV_PIX_FMT_NV12 : fmts[0];
    }
    /* The input's own time base keeps every frame's timestamp exact. */
    enc->time_base = ist->time_base;
    AVRational fr = av_guess_frame_rate(fmt, (AVStream *)ist, NULL);
    if (fr.num > 0 && fr.den > 0) {
        enc->framerate = fr;
        e->frame_dur = av_inv_q(fr);
    }
    if (!x264 && enc->time_base.den > 65535) {
        /* MPEG-4 Part 2 cannot count finer than 1/65535 s. */
        av_reduce(&enc->time_base.num, &enc->time_base.den, enc->time_base.num,
                  enc->time_base.den, 65535);
        if (enc->time_base.num == 0)
            enc->time_base = AVRational{1, 65535};
    }
    AVRational sar = dec->sample_aspect_ratio;
    if (turn & 1 && sar.num > 0 && sar.den > 0)
        sar = AVRational{sar.den, sar.num};
    enc->sample_aspect_ratio = sar;
    enc->color_range = dec->color_range;
    enc->color_primaries = dec->color_primaries;
    enc->color_trc = dec->color_trc;
    enc->colorspace = dec->colorspace;
    enc->thread_count = job_encoder_threads();
    if (global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary *opts = NULL;
    if (x264) {
        av_dict_set(&opts, "preset", "veryfast", 0);
        av_dict_set(&opts, "crf", "20", 0);
        /* x264 reports its settings and statistics at info level on every
         * job; the host's stderr is not ours to fill. Warnings still go. */
        av_dict_set(&opts, "x264-params", "log=1", 0);
    } else {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 3;
    }
    int err = avcodec_open2(enc, codec, &opts);
    av_dict_free(&opts);
    if (err < 0)
        return fault_av(f, "encoder", err);
    return 0;
}

int encode_send(encode_ctx *e, AVFrame *ef)
{
    if (!ef) {
        int err = avcodec_send_frame(e->enc, NULL);
        return err < 0 ? fault_av(e->fault, "encode", err) : 0;
    }
    AVFrame *send = ef;
    AVFrame *conv = NULL;
    if (e->enc->pix_fmt != AV_PIX_FMT_NV12) {
        /* Only the MPEG-4 fallback wants another layout (planar 4:2:0). */
        const int W = e->enc->width, H = e->enc->height;
        e->to_enc = sws_getCachedContext(e->to_enc, W, H, AV_PIX_FMT_NV12, W, H,
                                         e->enc->pix_fmt, SWS_BICUBIC, NULL, NULL, NULL);
        conv = av_frame_alloc();
        if (!e->to_enc || !conv) {
            av_frame_free(&conv);
            return fault_set(e->fault, "no conversion for the encoder");
        }
        conv->format = e->enc->pix_fmt;
        conv->width = W;
        conv->height = H;
        int err = av_frame_get_buffer(conv, 0);
        if (err < 0) {
            av_frame_free(&conv);
            return fault_av(e->fault, "video", err);
        }
        sws_scale(e->to_enc, ef->data, ef->linesize, 0, H, conv->data, conv->linesize);
        av_frame_copy_props(conv, ef);
        send = conv;
    }
    int err = avcodec_send_frame(e->enc, send);
    av_frame_free(&conv);
    if (err < 0)
        return fault_av(e->fault, "encode", err);
    return 0;
}

int encode_receive(encode_ctx *e, AVPacket *pkt)
{
    int err = avcodec_receive_packet(e->enc, pkt);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return 0;
    if (err < 0)
        return fault_av(e->fault, "encode", err);
    if (pkt->duration == 0 && e->frame_dur.num > 0)
        pkt->duration = av_rescale_q(1, e->frame_dur, e->enc->time_base);
    return 1;
}

void encode_close(encode_ctx *e)
{
    avcodec_free_context(&e->enc);
    sws_freeContext(e->to_enc);
    e->to_enc = NULL;
}
