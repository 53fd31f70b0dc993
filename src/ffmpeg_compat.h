/*
 * Every libav* version test of the library, as named predicates and small
 * inline functions. Each says which release changed what; code elsewhere
 * asks the predicate, never the version numbers, so that supporting a new
 * FFmpeg means reading this file alone. Everything here has internal
 * linkage, and an inline function no unit calls leaves no code behind.
 */
#ifndef SPINDREL_FFMPEG_COMPAT_H
#define SPINDREL_FFMPEG_COMPAT_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

/* ---- Predicates ------------------------------------------------------------ */

/* libavutil 57.24: AVChannelLayout arrives; the old channel mask and count
 * fields are gone from libavutil 59. */
#define COMPAT_CH_LAYOUT (LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100))

/* libavformat 60.15: the display matrix and other coded side data move from
 * the stream into its codec parameters; the stream's own list is gone in 62. */
#define COMPAT_CODED_SIDE_DATA (LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100))

/* libavformat 59: av_stream_get_side_data gives the size as a size_t (an int
 * before). */
#define COMPAT_SIDE_DATA_SIZE_T (LIBAVFORMAT_VERSION_MAJOR >= 59)

/* libavformat 61: an AVIO write callback takes its buffer as const. */
#define COMPAT_AVIO_WRITE_CONST (LIBAVFORMAT_VERSION_MAJOR >= 61)

/* libavformat 59 alone: the Matroska reader moves Opus earlier by its codec
 * delay and the writer does not store that delay back into the block times
 * (58 and 60 on do). */
#define COMPAT_MKV_OPUS_DELAY_LOST (LIBAVFORMAT_VERSION_MAJOR == 59)

/* libavformat 58 (FFmpeg 4.3): the MP4 and MOV writer gives a track the
 * length of its media, trimmed sound included, even where its edit list
 * plays less, so the file declares more than it plays; 59 (5.1) on count
 * what the edit list plays. */
#define COMPAT_MOV_LENGTH_COUNTS_TRIMMED (LIBAVFORMAT_VERSION_MAJOR < 59)

/* libavformat 59.10: a context opened through io_open is closed through
 * io_close2 (io_close, which returns nothing, is gone from 61). */
#define COMPAT_IO_CLOSE2 (LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(59, 10, 100))

/* libavutil 58.7 (FFmpeg 6.1): a frame says it is interlaced in its flags
 * (AV_FRAME_FLAG_INTERLACED); the interlaced_frame field is deprecated then
 * and gone from libavutil 60. */
#define COMPAT_FRAME_FLAG_INTERLACED (LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100))

/* libavformat 59: input formats are const throughout (av_probe_input_buffer2,
 * avformat_open_input). */
#if LIBAVFORMAT_VERSION_MAJOR >= 59
typedef const AVInputFormat compat_input_format;
#else
typedef AVInputFormat compat_input_format;
#endif

/* libavcodec 61.13: an encoder's supported formats and rates come through
 * avcodec_get_supported_config; before, they are fields of the codec. */
#define COMPAT_SUPPORTED_CONFIG (LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100))

/* libavformat 58.78 (FFmpeg 4.4): a stream's index is read through
 * avformat_index_get_entries_count and avformat_index_get_entry; before,
 * through AVStream's own fields. */
#define COMPAT_INDEX_FUNCTIONS (LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(58, 78, 100))

/* ---- A stream's index ------------------------------------------------------------ */

static inline int compat_index_count(AVStream *st)
{
#if COMPAT_INDEX_FUNCTIONS
    return avformat_index_get_entries_count(st);
#else
    return st->nb_index_entries;
#endif
}

/* Entry i of the stream's index (0 <= i < compat_index_count). */
static inline const AVIndexEntry *compat_index_entry(AVStream *st, int i)
{
#if COMPAT_INDEX_FUNCTIONS
    return avformat_index_get_entry(st, i);
#else
    return &st->index_entries[i];
#endif
}

/* ---- Stream side data -------------------------------------------------------- */

/* The stream's side data of the given type and its size in bytes, or
 * NULL. */
static inline const uint8_t *compat_stream_side_data(const AVStream *st,
                                                     enum AVPacketSideDataType type, size_t *size)
{
#if COMPAT_CODED_SIDE_DATA
    const AVPacketSideData *sd = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, type);
    *size = sd ? sd->size : 0;
    return sd ? sd->data : NULL;
#elif COMPAT_SIDE_DATA_SIZE_T
    *size = 0;
    return av_stream_get_side_data(st, type, size);
#else
    int isize = 0;
    const uint8_t *d = av_stream_get_side_data(st, type, &isize);
    *size = (size_t)(isize > 0 ? isize : 0);
    return d;
#endif
}

/* The stream's display matrix and its size in bytes, or NULL. */
static inline const uint8_t *compat_display_matrix(const AVStream *st, size_t *size)
{
    return compat_stream_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, size);
}

/* Gives an output stream a copy of size bytes of side data, which the
 * muxer writes with the header. 0, or a negative AVERROR. */
static inline int compat_stream_add_side_data(AVStream *st, enum AVPacketSideDataType type,
                                              const void *data, size_t size)
{
    uint8_t *copy = (uint8_t *)av_memdup(data, size);
    if (!copy)
        return AVERROR(ENOMEM);
#if COMPAT_CODED_SIDE_DATA
    if (!av_packet_side_data_add(&st->codecpar->coded_side_data,
                                 &st->codecpar->nb_coded_side_data, type, copy, size, 0)) {
        av_free(copy);
        return AVERROR(ENOMEM);
    }
    return 0;
#else
    int err = av_stream_add_side_data(st, type, copy, size);
    if (err < 0)
        av_free(copy);
    return err < 0 ? err : 0;
#endif
}

/* Gives an output stream the display matrix m (nine entries), which the
 * MP4 and MOV writers store in the track header: from the stream's side
 * data before libavformat 60.15, from its codec parameters after (see
 * COMPAT_CODED_SIDE_DATA). 0, or a negative AVERROR. */
static inline int compat_set_display_matrix(AVStream *st, const int32_t m[9])
{
    return compat_stream_add_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, m, 9 * sizeof(int32_t));
}

/* Codec parameters copied from a stream carry its display matrix along
 * only where the matrix lives in them (see COMPAT_CODED_SIDE_DATA). */
static inline void compat_drop_display_matrix(AVCodecParameters *par)
{
#if COMPAT_CODED_SIDE_DATA
    av_packet_side_data_remove(par->coded_side_data, &par->nb_coded_side_data,
                               AV_PKT_DATA_DISPLAYMATRIX);
#else
    (void)par;
#endif
}

/* ---- Frames -------------------------------------------------------------------- */

/* Whether a decoded frame holds two woven fields (see
 * COMPAT_FRAME_FLAG_INTERLACED). */
static inline int compat_frame_interlaced(const AVFrame *f)
{
#if COMPAT_FRAME_FLAG_INTERLACED
    return (f->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return f->interlaced_frame != 0;
#endif
}

/* ---- AVIO ---------------------------------------------------------------------- */

#if COMPAT_AVIO_WRITE_CONST
typedef const uint8_t compat_avio_byte;
#else
typedef uint8_t compat_avio_byte;
#endif

/* ---- Encoders' supported lists ---------------------------------------------------- */

/* An encoder's list of pixel formats, sample formats or sample rates, ended
 * by its terminator, or NULL when it takes any. */
#if COMPAT_SUPPORTED_CONFIG
static inline const void *compat_encoder_config(const AVCodec *codec, enum AVCodecConfig config)
{
    const void *list = NULL;
    int n = 0;
    if (avcodec_get_supported_config(NULL, codec, config, 0, &list, &n) < 0)
        return NULL;
    return list;
}
#define COMPAT_ENCODER_LIST(codec, config, field) compat_encoder_config(codec, config)
#else
#define COMPAT_ENCODER_LIST(codec, config, field) ((const void *)(codec)->field)
#endif

static inline const enum AVPixelFormat *compat_encoder_pix_fmts(const AVCodec *codec)
{
    return (const enum AVPixelFormat *)COMPAT_ENCODER_LIST(codec, AV_CODEC_CONFIG_PIX_FORMAT,
                                                           pix_fmts);
}

static inline const enum AVSampleFormat *compat_encoder_sample_fmts(const AVCodec *codec)
{
    return (const enum AVSampleFormat *)COMPAT_ENCODER_LIST(
        codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, sample_fmts);
}

static inline const int *compat_encoder_sample_rates(const AVCodec *codec)
{
    return (const int *)COMPAT_ENCODER_LIST(codec, AV_CODEC_CONFIG_SAMPLE_RATE,
                                            supported_samplerates);
}

/* ---- Channel layouts (see COMPAT_CH_LAYOUT) ------------------------------------------ */

static inline int compat_channels(const AVCodecContext *c)
{
#if COMPAT_CH_LAYOUT
    return c->ch_layout.nb_channels;
#else
    return c->channels;
#endif
}

/* The channel count a stream declares. */
static inline int compat_par_channels(const AVCodecParameters *p)
{
#if COMPAT_CH_LAYOUT
    return p->ch_layout.nb_channels;
#else
    return p->channels;
#endif
}

/* Gives the encoder the default layout of that many channels. */
static inline void compat_set_default_layout(AVCodecContext *enc, int channels)
{
#if COMPAT_CH_LAYOUT
    av_channel_layout_default(&enc->ch_layout, channels);
#else
    enc->channels = channels;
    enc->channel_layout = (uint64_t)av_get_default_channel_layout(channels);
#endif
}

/* A copied stream whose container says how many channels it has but not
 * which (PCM from AVI or WAV) gets the usual layout of that many. */
static inline void compat_par_default_layout(AVCodecParameters *par)
{
#if COMPAT_CH_LAYOUT
    if (par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && par->ch_layout.nb_channels > 0) {
        int channels = par->ch_layout.nb_channels;
        av_channel_layout_uninit(&par->ch_layout);
        av_channel_layout_default(&par->ch_layout, channels);
    }
#else
    if (par->channel_layout == 0 && par->channels > 0)
        par->channel_layout = (uint64_t)av_get_default_channel_layout(par->channels);
#endif
}

/* Whether two frames carry the same channel layout (count and order). */
static inline int compat_frame_same_layout(const AVFrame *a, const AVFrame *b)
{
#if COMPAT_CH_LAYOUT
    return av_channel_layout_compare(&a->ch_layout, &b->ch_layout) == 0;
#else
    return a->channels == b->channels && a->channel_layout == b->channel_layout;
#endif
}

/* The channel count of a decoded frame. */
static inline int compat_frame_channels(const AVFrame *f)
{
#if COMPAT_CH_LAYOUT
    return f->ch_layout.nb_channels;
#else
    return f->channels;
#endif
}

/* Gives dst the channel layout of src. 0, or a negative AVERROR. */
static inline int compat_frame_copy_layout(AVFrame *dst, const AVFrame *src)
{
#if COMPAT_CH_LAYOUT
    av_channel_layout_uninit(&dst->ch_layout);
    return av_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
#else
    dst->channel_layout = src->channel_layout;
    dst->channels = src->channels;
    return 0;
#endif
}

/* Gives the frame the encoder's layout. */
static inline void compat_frame_layout_from(AVFrame *f, const AVCodecContext *enc)
{
#if COMPAT_CH_LAYOUT
    av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
#else
    f->channel_layout = enc->channel_layout;
    f->channels = enc->channels;
#endif
}

#endif /* SPINDREL_FFMPEG_COMPAT_H */
