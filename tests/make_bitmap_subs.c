/* Fixture maker for bitmap subtitles, which the ffmpeg command line cannot
 * make from text: remuxes the video of IN into the Matroska file OUT beside
 * a DVD subtitle stream of two cues, each a small four-colour picture drawn
 * by libavcodec's own DVD subtitle encoder.
 *
 *   make_bitmap_subs IN OUT
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>

/* Returns 1 so that a caller can print the message and take the exit status in one step, as in rc
   = fail(...); status 2 is kept for wrong usage. */
static int fail(const char *what, int err)
{
    char msg[128];
    av_strerror(err, msg, sizeof msg);
    fprintf(stderr, "make_bitmap_subs: %s: %s\n", what, msg);
    return 1;
}

/* Encodes one cue shown from start_ms for 400 ms into pkt. */
static int encode_cue(AVCodecContext *enc, int64_t start_ms, int shade, AVPacket *pkt)
{
    enum { W = 32, H = 16 };
    uint8_t bitmap[W * H];
    /* Alpha is the top byte: transparent, white, black, grey. The + 1 below keeps index 0 out of
       the picture, so every pixel is opaque. The pattern is 4x4 blocks that shade shifts by one
       colour: the top left block is index 1 (white) for shade 0 and index 2 (black) for shade 1,
       which tells the two cues apart. */
    uint32_t palette[4] = {0x00000000, 0xffffffff, 0xff000000, 0xff808080};
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            bitmap[y * W + x] = (uint8_t)(((x / 4 + y / 4 + shade) % 3) + 1);
    AVSubtitleRect rect;
    memset(&rect, 0, sizeof rect);
    rect.type = SUBTITLE_BITMAP;
    rect.x = 8;
    rect.y = 8;
    rect.w = W;
    rect.h = H;
    rect.nb_colors = 4;
    rect.data[0] = bitmap;
    rect.linesize[0] = W;
    rect.data[1] = (uint8_t *)palette;
    rect.linesize[1] = 4 * 4;
    AVSubtitleRect *rects[1] = {&rect};
    AVSubtitle sub;
    memset(&sub, 0, sizeof sub);
    sub.num_rects = 1;
    sub.rects = rects;
    /* pts counts microseconds, so 100 ms becomes 100000, while end_display_time is in milliseconds
       counted from pts. */
    sub.pts = start_ms * 1000;
    sub.end_display_time = 400;
    uint8_t buf[65536];
    int size = avcodec_encode_subtitle(enc, buf, sizeof buf, &sub);
    /* An empty result counts as an error too, since returning 0 would tell main that pkt holds a
       cue. */
    if (size <= 0)
        return size < 0 ? size : AVERROR(EINVAL);
    /* buf ends with this call, so the packet needs a payload of its own. av_new_packet resets the
       other fields without releasing them, so pkt must come in blank. */
    int err = av_new_packet(pkt, size);
    if (err < 0)
        return err;
    memcpy(pkt->data, buf, (size_t)size);
    pkt->pts = pkt->dts = start_ms;
    pkt->duration = 400;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_bitmap_subs IN OUT\n");
        return 2;
    }
    AVFormatContext *in = NULL, *out = NULL;
    AVCodecContext *enc = NULL;
    AVPacket *pkt = av_packet_alloc();
    int rc = 1, err, vin = -1;
    if (!pkt)
        return fail("packet", AVERROR(ENOMEM));
    if ((err = avformat_open_input(&in, argv[1], NULL, NULL)) < 0 ||
        (err = avformat_find_stream_info(in, NULL)) < 0) {
        rc = fail(argv[1], err);
        goto done;
    }
    vin = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
    if (vin < 0) {
        rc = fail("no video", vin);
        goto done;
    }
    if ((err = avformat_alloc_output_context2(&out, NULL, "matroska", argv[2])) < 0) {
        rc = fail("output", err);
        goto done;
    }
    /* The order of creation fixes the indexes that the packets carry below: video 0, subtitles 1. */
    AVStream *vst = avformat_new_stream(out, NULL);
    AVStream *sst = avformat_new_stream(out, NULL);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    enc = codec ? avcodec_alloc_context3(codec) : NULL;
    if (!vst || !sst || !enc) {
        rc = fail("setup", AVERROR(ENOMEM));
        goto done;
    }
    avcodec_parameters_copy(vst->codecpar, in->streams[vin]->codecpar);
    /* A tag from the input's container may not suit Matroska; 0 lets the muxer choose. */
    vst->codecpar->codec_tag = 0;
    vst->time_base = in->streams[vin]->time_base;
    enc->time_base = (AVRational){1, 1000};
    enc->width = in->streams[vin]->codecpar->width;
    enc->height = in->streams[vin]->codecpar->height;
    /* Opening comes first because the encoder fills its extradata (palette and frame size) then,
       and the stream needs that copied before the header is written. */
    if ((err = avcodec_open2(enc, codec, NULL)) < 0 ||
        (err = avcodec_parameters_from_context(sst->codecpar, enc)) < 0) {
        rc = fail("subtitle encoder", err);
        goto done;
    }
    sst->time_base = enc->time_base;
    if ((err = avio_open(&out->pb, argv[2], AVIO_FLAG_WRITE)) < 0 ||
        (err = avformat_write_header(out, NULL)) < 0) {
        rc = fail(argv[2], err);
        goto done;
    }
    /* The cues at 0.1 s and 0.5 s, written among the video packets. */
    int64_t cues[2] = {100, 500};
    int next = 0;
    while ((err = av_read_frame(in, pkt)) >= 0) {
        if (pkt->stream_index != vin) {
            av_packet_unref(pkt);
            continue;
        }
        /* Taken before the rescale below overwrites the timestamps: a dts of 1280 in units of
           1/12800 s gives 100. */
        int64_t at = av_rescale_q(pkt->dts == AV_NOPTS_VALUE ? pkt->pts : pkt->dts,
                                  in->streams[vin]->time_base, (AVRational){1, 1000});
        pkt->stream_index = 0;
        pkt->pos = -1;
        /* Writing the header may change a stream's time base, so vst's is read only now. */
        av_packet_rescale_ts(pkt, in->streams[vin]->time_base, vst->time_base);
        /* Takes over the packet's data and leaves pkt blank, even on failure, so the same packet
           can carry a cue next. */
        if ((err = av_interleaved_write_frame(out, pkt)) < 0) {
            rc = fail("write", err);
            goto done;
        }
        /* A loop, as one video packet can make both cues due: after a jump from 80 to 600 ms, both
           are written here. */
        while (next < 2 && cues[next] <= at) {
            if ((err = encode_cue(enc, cues[next], next, pkt)) < 0) {
                rc = fail("subtitle encode", err);
                goto done;
            }
            pkt->stream_index = 1;
            if ((err = av_interleaved_write_frame(out, pkt)) < 0) {
                rc = fail("write", err);
                goto done;
            }
            next++;
        }
    }
    /* A clip whose last video packet is at 480 ms has had only the first cue written, and counts
       as a failure. */
    if (next < 2 || (err = av_write_trailer(out)) < 0) {
        rc = fail("trailer", next < 2 ? AVERROR(EINVAL) : err);
        goto done;
    }
    rc = 0;
/* Reached on success and failure alike; whatever was not yet made is still NULL, which these calls
   accept. */
done:
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    avformat_close_input(&in);
    if (out) {
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    return rc;
}
