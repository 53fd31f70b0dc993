// The two readings of one display matrix, on synthetic streams: the probe's
// (the first video stream, the negated angle truncated, mirroring not
// looked at) and the engine's (cover art passed over, the angle rounded,
// a mirror read as a left-right flip before the turn). media.h is compiled into the test.
#include "../src/media.h"

#include <cstring>

#include <gtest/gtest.h>

#include "ffmpeg_quirks.h"

extern "C" {
#include <libavutil/display.h>
}

namespace {

enum Matrix {
    NONE,
    TURN,
    HFLIP,
    VFLIP,
    TRANSPOSE, // across the diagonal: a quarter turn and a mirror in one
    ZERO,
};

struct StreamShape {
    Matrix matrix;
    double angle; // what av_display_rotation_get reads, for TURN and the flips
    bool attached_pic;
};

// A format context of video streams with the given matrices.
AVFormatContext *streams_with(std::initializer_list<StreamShape> shapes)
{
    AVFormatContext *fmt = avformat_alloc_context();
    for (const StreamShape &shape : shapes) {
        AVStream *st = avformat_new_stream(fmt, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        if (shape.attached_pic)
            st->disposition |= AV_DISPOSITION_ATTACHED_PIC;
        if (shape.matrix == NONE)
            continue;
        int32_t *m = (int32_t *)quirk_new_display_matrix(st, 9 * sizeof(int32_t));
        // av_display_rotation_set turns the other way than the getter reads.
        av_display_rotation_set(m, -shape.angle);
        if (shape.matrix == HFLIP)
            av_display_matrix_flip(m, 1, 0);
        if (shape.matrix == VFLIP)
            av_display_matrix_flip(m, 0, 1);
        if (shape.matrix == TRANSPOSE) {
            // Across the diagonal: a quarter turn and a mirror in one.
            const int32_t t[9] = {0, 1 << 16, 0, 1 << 16, 0, 0, 0, 0, 1 << 30};
            memcpy(m, t, sizeof t);
        }
        if (shape.matrix == ZERO)
            memset(m, 0, 9 * sizeof(int32_t));
    }
    return fmt;
}

TEST(DisplayMatrix, ProbeTruncatesAndEngineRoundsReadingMirrorsAsAFlipFirst)
{
    const bool MIRRORED = true;
    struct Case {
        const char *what;
        std::initializer_list<StreamShape> streams;
        int probe;     // media_probe_rotation
        int engine;    // media_engine_rotation of the engine's video stream
        bool mirrored; // and whether it flips left to right before that turn
    } cases[] = {
        {"no matrix", {{NONE, 0, false}}, 0, 0, false},
        {"upright", {{TURN, 0, false}}, 0, 0, false},
        {"-90", {{TURN, -90, false}}, 90, 90, false},
        {"90", {{TURN, 90, false}}, 270, 270, false},
        {"180", {{TURN, 180, false}}, 180, 180, false},
        {"-180", {{TURN, -180, false}}, 180, 180, false},
        {"-270", {{TURN, -270, false}}, 270, 270, false},
        {"near -90", {{TURN, -89.9, false}}, 89, 90, false},
        {"-45.5", {{TURN, -45.5, false}}, 45, 46, false},
        {"45.5", {{TURN, 45.5, false}}, 315, 314, false},
        // Flipped after a quarter turn clockwise: flipped, then turned back.
        {"h-flip of -90", {{HFLIP, -90, false}}, 90, 270, MIRRORED},
        {"h-flip of upright", {{HFLIP, 0, false}}, 180, 0, MIRRORED},
        {"h-flip of 180", {{HFLIP, 180, false}}, 0, 180, MIRRORED},
        // Upside down: flipped, then half a turn.
        {"v-flip of upright", {{VFLIP, 0, false}}, 0, 180, MIRRORED},
        {"transposed", {{TRANSPOSE, 0, false}}, 90, 270, MIRRORED},
        {"degenerate", {{ZERO, 0, false}}, 0, 0, false},
        {"attached picture first", {{TURN, -90, true}, {TURN, 90, false}}, 90, 270, false},
        {"attached picture without matrix first", {{NONE, 0, true}, {TURN, 90, false}}, 0, 270, false},
    };
    for (const Case &c : cases) {
        AVFormatContext *fmt = streams_with(c.streams);
        EXPECT_EQ(media_probe_rotation(fmt), c.probe) << c.what;
        int v = media_video_stream(fmt, 1);
        ASSERT_GE(v, 0) << c.what;
        int mirrored = -1;
        EXPECT_EQ(media_engine_rotation(fmt->streams[v], &mirrored), c.engine) << c.what;
        EXPECT_EQ(mirrored != 0, c.mirrored) << c.what;
        avformat_free_context(fmt);
    }
}

TEST(DisplayMatrix, EngineTakesNoMatrixShorterThanNineEntries)
{
    AVFormatContext *fmt = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    // The first eight of the nine entries of a -90 matrix.
    int32_t full[9];
    av_display_rotation_set(full, 90);
    uint8_t *m = quirk_new_display_matrix(st, 8 * sizeof(int32_t));
    memcpy(m, full, 8 * sizeof(int32_t));
    int mirrored = -1;
    EXPECT_EQ(media_engine_rotation(st, &mirrored), 0);
    EXPECT_EQ(mirrored, 0);
    avformat_free_context(fmt);
}

} // namespace
