/* Fixture maker for what the ffmpeg command line cannot write: remuxes IN
 * to OUT, either with a display matrix on one stream, or with every stream
 * repeated COPIES times (beyond the 1,000 streams the command line allows).
 *
 *   make_media IN OUT STREAM ANGLE
 *   make_media IN OUT copies COPIES
 *
 * ANGLE is the counter-clockwise angle that av_display_rotation_get reads
 * back from the written matrix, "portrait" for the matrix phones write for a
 * portrait clip (a=0 b=1 c=-1 d=0, which reads -90), or "degenerate" for a
 * matrix whose first column is zero (which reads NaN), or "hflip" and
 * "transpose" for the two mirroring matrices (negative determinant), which
 * read 180 and -90, or "hflip:ANGLE" for the matrix of ANGLE flipped left to
 * right after the turn, as av_display_matrix_flip writes it; or "dovi" for
 * no matrix but a Dolby Vision configuration (profile 8.1, level 4, RPU
 * and base layer), which the MP4 and MOV writers store as dvcC or dvvC
 * beside an HEVC stream's hvcC. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>

#include "ffmpeg_quirks.h"
#if QUIRK_HAS_DOVI
#include <libavutil/dovi_meta.h>
#endif

static int fail(const char *what, int err)
{
    char msg[128];
    av_strerror(err, msg, sizeof msg);
    fprintf(stderr, "make_media: %s: %s\n", what, msg);
    return 1;
}

static void fill_matrix(int32_t m[9], const char *angle)
{
    if (strncmp(angle, "hflip:", 6) == 0) {
        av_display_rotation_set(m, -atof(angle + 6));
        av_display_matrix_flip(m, 1, 0);
        return;
    }
    if (strcmp(angle, "hflip") == 0 || strcmp(angle, "transpose") == 0) {
        memset(m, 0, 9 * sizeof m[0]);
        m[8] = 1 << 30;
        if (angle[0] == 'h') {
            m[0] = -(1 << 16);
            m[4] = 1 << 16;
        } else {
            m[1] = 1 << 16;
            m[3] = 1 << 16;
        }
        return;
    }
    if (strcmp(angle, "portrait") == 0 || strcmp(angle, "degenerate") == 0) {
        memset(m, 0, 9 * sizeof m[0]);
        m[8] = 1 << 30;
        if (angle[0] == 'p') {
            m[1] = 1 << 16;
            m[3] = -(1 << 16);
        } else {
            m[1] = 1 << 16;
            m[4] = 1 << 16;
        }
        return;
    }
    /* av_display_rotation_set turns the other way than the getter reads. */
    av_display_rotation_set(m, -atof(angle));
}

/* Where the matrix lives depends on the release (ffmpeg_quirks.h). */
static uint8_t *new_display_matrix(AVStream *st)
{
    return quirk_new_display_matrix(st, 9 * sizeof(int32_t));
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: make_media IN OUT STREAM ANGLE\n");
        return 2;
    }
    int copies_mode = strcmp(argv[3], "copies") == 0;
    unsigned target = copies_mode ? ~0u : (unsigned)atoi(argv[3]);
    unsigned copies = copies_mode ? (unsigned)atoi(argv[4]) : 1;
    AVFormatContext *in = NULL, *out = NULL;
    AVPacket *pkt = NULL;
    int err, rc = 1;

    if ((err = avformat_open_input(&in, argv[1], NULL, NULL)) < 0)
        return fail("open", err);
    if ((err = avformat_find_stream_info(in, NULL)) < 0) {
        rc = fail("stream info", err);
        goto done;
    }
    if ((err = avformat_alloc_output_context2(&out, NULL, NULL, argv[2])) < 0) {
        rc = fail("output", err);
        goto done;
    }
    out->max_streams = (int)(in->nb_streams * copies + 1);
    for (unsigned n = 0; n < in->nb_streams * copies; n++) {
        unsigned i = n / copies;
        AVStream *st = avformat_new_stream(out, NULL);
        if (!st || avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) < 0)
            goto done;
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
        if (i == target && strcmp(argv[4], "dovi") == 0) {
#if QUIRK_HAS_DOVI
            AVDOVIDecoderConfigurationRecord *dovi = (AVDOVIDecoderConfigurationRecord *)
                quirk_new_side_data(st, AV_PKT_DATA_DOVI_CONF, sizeof *dovi);
            if (!dovi)
                goto done;
            memset(dovi, 0, sizeof *dovi);
            dovi->dv_version_major = 1;
            dovi->dv_profile = 8;
            dovi->dv_level = 4;
            dovi->rpu_present_flag = 1;
            dovi->bl_present_flag = 1;
            dovi->dv_bl_signal_compatibility_id = 1;
            /* The writers store it only when told to go past the standard. */
            out->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
#else
            fprintf(stderr, "make_media: this FFmpeg has no Dolby Vision configuration\n");
            goto done;
#endif
        } else if (i == target) {
            uint8_t *sd = new_display_matrix(st);
            if (!sd)
                goto done;
            fill_matrix((int32_t *)sd, argv[4]);
        }
    }
    if ((err = avio_open(&out->pb, argv[2], AVIO_FLAG_WRITE)) < 0) {
        rc = fail("create", err);
        goto done;
    }
    if ((err = avformat_write_header(out, NULL)) < 0) {
        rc = fail("header", err);
        goto done;
    }
    pkt = av_packet_alloc();
    while (pkt && av_read_frame(in, pkt) >= 0) {
        AVStream *ist = in->streams[pkt->stream_index];
        unsigned first = (unsigned)pkt->stream_index * copies;
        for (unsigned k = 0; k < copies; k++) {
            AVPacket *p = k + 1 < copies ? av_packet_clone(pkt) : pkt;
            if (!p)
                goto done;
            p->stream_index = (int)(first + k);
            av_packet_rescale_ts(p, ist->time_base, out->streams[first + k]->time_base);
            p->pos = -1;
            err = av_interleaved_write_frame(out, p);
            if (p != pkt)
                av_packet_free(&p);
            if (err < 0) {
                rc = fail("write", err);
                goto done;
            }
        }
    }
    if ((err = av_write_trailer(out)) < 0) {
        rc = fail("trailer", err);
        goto done;
    }
    rc = 0;
done:
    av_packet_free(&pkt);
    avformat_close_input(&in);
    if (out) {
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    return rc;
}
