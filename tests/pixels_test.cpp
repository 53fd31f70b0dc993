// The pictures of the engine's jobs against their sources: full-range
// sources keep their levels (or are brought to limited levels and tagged
// so), and sources above 8 bits stay above 8 bits with their colour tags and
// HDR metadata, in HEVC Main 10 (H.264 High 10 where libavcodec has no
// libx265). Clips from make_pixel_fixtures.sh; every output is read back by
// ffprobe and decoded by the ffmpeg command line, and compared with the
// command line's own turn of the source.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#define JOB_TEST_MEDIA_ENV "SPINDREL_PIXEL_MEDIA"
#define JOB_TEST_MEDIA_DIR "pixel_media"
#include "job_test_support.h"
#include "spindrel.h"

using nlohmann::json;

namespace {

constexpr int JOB_DONE = 3;

json ffprobe_json(const std::string &args, const std::string &path)
{
    std::string text = run("ffprobe -v error " + args + " -of json " + q(path));
    if (!json::accept(text)) {
        ADD_FAILURE() << "ffprobe " << path << ": " << text;
        return json::object();
    }
    return json::parse(text);
}

json video_stream(const std::string &path)
{
    json j = ffprobe_json("-select_streams v:0 -count_frames -show_entries "
                          "stream=codec_name,profile,pix_fmt,codec_tag_string,color_range,"
                          "color_space,color_transfer,color_primaries,width,height,nb_read_frames:"
                          "stream_side_data_list",
                          path);
    auto s = j.value("streams", json::array());
    return s.empty() ? json::object() : s[0];
}

// The first decoded frame's side data of the given types.
json frame_side_data(const std::string &path, const std::vector<std::string> &types)
{
    json j = ffprobe_json("-select_streams v:0 -show_entries frame=pix_fmt:frame_side_data_list",
                          path);
    json got = json::array();
    auto frames = j.value("frames", json::array());
    if (frames.empty())
        return got;
    for (auto &sd : frames[0].value("side_data_list", json::array()))
        if (std::find(types.begin(), types.end(), sd.value("side_data_type", "")) != types.end())
            got.push_back(sd);
    return got;
}

bool has_side_data(const json &stream, const std::string &type)
{
    for (auto &sd : stream.value("side_data_list", json::array()))
        if (sd.value("side_data_type", "") == type)
            return true;
    return false;
}

std::string passthrough()
{
    static const std::string opt =
        run("ffmpeg -hide_banner -h long 2>/dev/null").find("-fps_mode") != std::string::npos
            ? "-fps_mode passthrough"
            : "-vsync passthrough";
    return opt;
}

// Decodes the first video stream through FILTER into raw frames of FMT, the
// display matrix ignored.
bool decode_raw(const std::string &in, const std::string &filter, const std::string &fmt,
                const std::string &raw)
{
    std::string cmd = "ffmpeg -nostdin -v error -y -noautorotate -i " + q(in) +
                      " -map 0:v:0 -vf " + q(filter) + " " + passthrough() + " -pix_fmt " + fmt +
                      " -f rawvideo " + q(raw);
    return std::system(cmd.c_str()) == 0;
}

std::string turn_filter(int turn)
{
    switch (turn) {
    case 90: return "transpose=clock";
    case 180: return "hflip,vflip";
    case 270: return "transpose=cclock";
    default: return "null";
    }
}

// Worst frame's PSNR of two raw files of frames of frame_bytes, samples of
// one byte, or of two little-endian bytes holding values up to peak.
double worst_psnr(const std::string &a, const std::string &b, size_t frame_bytes, int bytes,
                  double peak, size_t *frames)
{
    std::string x = read_file(a), y = read_file(b);
    *frames = x.size() / frame_bytes;
    if (x.size() != y.size() || x.size() % frame_bytes || x.empty())
        return -1;
    auto sample = [bytes](const std::string &s, size_t i) {
        return bytes == 1 ? (double)(unsigned char)s[i]
                          : (double)((unsigned char)s[i] | (unsigned char)s[i + 1] << 8);
    };
    double worst = INFINITY;
    for (size_t f = 0; f < *frames; f++) {
        double se = 0;
        for (size_t i = f * frame_bytes; i < (f + 1) * frame_bytes; i += bytes) {
            double d = sample(x, i) - sample(y, i);
            se += d * d;
        }
        double mse = se / (frame_bytes / bytes);
        worst = std::min(worst, mse == 0 ? INFINITY : 10 * std::log10(peak * peak / mse));
    }
    return worst;
}

// The span of the stored luma values over every frame, from the 0.5th to
// the 99.5th percentile: the levels of the picture, not the coding noise
// at its sharpest edges.
std::pair<int, int> luma_span(const std::string &raw)
{
    std::string y = read_file(raw);
    std::vector<size_t> count(256);
    for (unsigned char c : y)
        count[c]++;
    auto at = [&](double share) {
        size_t seen = 0;
        for (int v = 0; v < 256; v++)
            if ((seen += count[v]) > share * y.size())
                return v;
        return 255;
    };
    return {at(0.005), at(0.995)};
}

class Pictures : public JobTest {
protected:
    // Runs one job to its end; false (with the result text) unless done.
    ::testing::AssertionResult turned(const std::string &in, const std::string &o, int degrees,
                                      const char *options = nullptr)
    {
        int id = spindrel_start_with(in.c_str(), o.c_str(), degrees, options);
        if (id != 0)
            return ::testing::AssertionFailure() << "start: " << id;
        int s = wait_end(id);
        std::string r = spindrel_result(id);
        spindrel_free(id);
        if (s != JOB_DONE)
            return ::testing::AssertionFailure() << r;
        return ::testing::AssertionSuccess();
    }
};

// ---- Levels: full-range sources ----

struct LevelsCase {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
};

const LevelsCase kLevels[] = {
    {"android_full_range_h264", "full_range.mp4", 90, ".mp4"},
    {"full_range_h264_into_mov", "full_range.mp4", 270, ".mov"},
    {"mjpeg_yuvj420p", "mjpeg.avi", 90, ".mp4"},
    {"mjpeg_into_mkv", "mjpeg.avi", 180, ".mkv"},
    {"gray_full_range", "gray.mkv", 90, ".mkv"},
};

void PrintTo(const LevelsCase &c, std::ostream *os) { *os << c.name; }

class FullRange : public Pictures, public ::testing::WithParamInterface<LevelsCase> {};

TEST_P(FullRange, KeepsItsLevelsOrIsTaggedForTheOnesItGets)
{
    const LevelsCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    json src = video_stream(in);
    ASSERT_EQ(src.value("color_range", ""), "pc") << "the clip is full range";
    ASSERT_TRUE(turned(in, o, c.degrees));
    json got = video_stream(o);
    const std::string range = got.value("color_range", "");
    ASSERT_TRUE(range == "pc" || range == "tv") << got.dump();

    // Stored luma, as it is in the file: the source's span, or the same span
    // brought to limited levels.
    std::string ref_y = out("ref_y.raw"), got_y = out("out_y.raw");
    ASSERT_TRUE(decode_raw(in, "extractplanes=y", "gray", ref_y));
    ASSERT_TRUE(decode_raw(o, "extractplanes=y", "gray", got_y));
    auto [src_lo, src_hi] = luma_span(ref_y);
    auto [lo, hi] = luma_span(got_y);
    int want_lo = src_lo, want_hi = src_hi;
    if (range == "tv")
        want_lo = 16 + src_lo * 219 / 255, want_hi = 16 + src_hi * 219 / 255;
    EXPECT_NEAR(lo, want_lo, 3) << "tagged " << range << ", source spans " << src_lo << "-"
                                << src_hi;
    EXPECT_NEAR(hi, want_hi, 3) << "tagged " << range << ", source spans " << src_lo << "-"
                                << src_hi;

    // The picture as a player shows it, each file read through its own
    // range into full-range 4:2:0, against the command line's turn of the
    // source: as close as for limited-range input.
    int w = got.value("width", 0), h = got.value("height", 0);
    const std::string to_full = ",scale=out_range=full,format=yuv420p";
    std::string ref = out("ref.yuv"), dec = out("out.yuv");
    ASSERT_TRUE(decode_raw(in, turn_filter(c.degrees) + to_full, "yuv420p", ref));
    ASSERT_TRUE(decode_raw(o, "null" + to_full, "yuv420p", dec));
    size_t frames = 0;
    double psnr = worst_psnr(ref, dec, (size_t)w * h * 3 / 2, 1, 255, &frames);
    EXPECT_EQ(frames, 25u);
    EXPECT_GE(psnr, 35.0) << "worst frame PSNR in dB, output tagged " << range;
    std::printf("%s: tagged %s, luma %d-%d (source %d-%d), worst frame %.1f dB\n", c.name,
                range.c_str(), lo, hi, src_lo, src_hi, psnr);
}

INSTANTIATE_TEST_SUITE_P(Clips, FullRange, ::testing::ValuesIn(kLevels),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Above 8 bits: HLG, HDR10, 10-bit ProRes ----

struct DepthCase {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
};

const DepthCase kDepth[] = {
    {"hlg_mp4", "hlg.mp4", 90, ".mp4"},
    {"hlg_mkv", "hlg.mkv", 270, ".mkv"},
    {"hlg_mkv_into_mov", "hlg.mkv", 90, ".mov"},
    {"hdr10_mp4", "hdr10.mp4", 90, ".mp4"},
    {"hdr10_mkv", "hdr10.mkv", 90, ".mkv"},
    {"hdr10_mp4_into_mkv", "hdr10.mp4", 180, ".mkv"},
    {"hdr10_mkv_into_mp4", "hdr10.mkv", 270, ".mp4"},
    {"prores_422_10bit", "prores.mov", 90, ".mov"},
};

void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.name; }

class HighBitDepth : public Pictures, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(HighBitDepth, StaysTenBitWithItsColourTagsAndHdrMetadata)
{
    const DepthCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    if (!exists(in))
        GTEST_SKIP() << "this FFmpeg has no libx265 to make " << c.in;
    // At the encoder's CRF alone: these one-second thumbnails come at a
    // rate so low that the default bound by the source's bitrate would
    // measure the rate control, not the 10-bit path.
    ASSERT_TRUE(turned(in, o, c.degrees, "{\"crf\":22}"));

    // HEVC Main 10 through libx265 where this libavcodec has it (it is the
    // library's libavcodec too), H.264 High 10 where it does not.
    const bool x265 = avcodec_find_encoder_by_name("libx265") != nullptr;
    json src = video_stream(in), got = video_stream(o);
    EXPECT_EQ(got.value("codec_name", ""), x265 ? "hevc" : "h264");
    EXPECT_EQ(got.value("profile", ""), x265 ? "Main 10" : "High 10");
    EXPECT_EQ(got.value("pix_fmt", ""), "yuv420p10le");
    if (x265 && std::string(c.ext) != ".mkv") {
        EXPECT_EQ(got.value("codec_tag_string", ""), "hvc1") << "Apple's players need hvc1";
    }
    for (const char *key : {"color_space", "color_transfer", "color_primaries"})
        EXPECT_EQ(got.value(key, "(none)"), src.value(key, "(none)")) << key;
    // A source whose range nobody wrote down is limited, which is what an
    // HEVC stream says once it names its colours at all (ffprobe 7.1 leaves
    // the range of 10-bit ProRes unnamed, where 5.1 reads it as limited).
    std::string src_range = src.value("color_range", "unknown");
    if (src_range == "unknown") {
        EXPECT_NE(got.value("color_range", "unknown"), "pc");
    } else {
        EXPECT_EQ(got.value("color_range", "(none)"), src_range);
    }
    EXPECT_EQ(got.value("nb_read_frames", ""), src.value("nb_read_frames", "?"));

    // Mastering display and content light level: in the HEVC stream (SEI),
    // where every reader finds them, and in the container's own boxes
    // wherever the source's container had them. H.264 from libx264 carries
    // none, so there the container does.
    const std::vector<std::string> hdr = {"Mastering display metadata",
                                          "Content light level metadata"};
    json src_sd = frame_side_data(in, hdr), got_sd = frame_side_data(o, hdr);
    if (std::string(c.in).rfind("hdr10", 0) == 0) {
        EXPECT_EQ(src_sd.size(), 2u) << "the clip carries both";
    }
    if (x265) {
        EXPECT_EQ(got_sd, src_sd);
    }
    for (auto &type : hdr)
        if (has_side_data(src, type) || (!x265 && !frame_side_data(in, {type}).empty())) {
            EXPECT_TRUE(has_side_data(got, type)) << type << " in the container";
        }

    // The picture at 10 bits against the command line's turn.
    int w = got.value("width", 0), h = got.value("height", 0);
    std::string ref = out("ref.yuv"), dec = out("out.yuv");
    ASSERT_TRUE(decode_raw(in, turn_filter(c.degrees), "yuv420p10le", ref));
    ASSERT_TRUE(decode_raw(o, "null", "yuv420p10le", dec));
    size_t frames = 0;
    double psnr = worst_psnr(ref, dec, (size_t)w * h * 3, 2, 1023, &frames);
    EXPECT_EQ(frames, 25u);
    EXPECT_GE(psnr, 35.0) << "worst frame PSNR in dB";
    std::printf("%s: %s %s, worst frame %.1f dB\n", c.name, got.value("codec_name", "").c_str(),
                got.value("profile", "").c_str(), psnr);
}

INSTANTIATE_TEST_SUITE_P(Clips, HighBitDepth, ::testing::ValuesIn(kDepth),
                         [](const auto &info) { return std::string(info.param.name); });

// 8-bit sources stay H.264 as they were.
TEST_F(Pictures, EightBitSourceStaysEightBitH264)
{
    std::string o = out("out.mp4");
    ASSERT_TRUE(turned(media("full_range.mp4"), o, 90));
    json got = video_stream(o);
    EXPECT_EQ(got.value("codec_name", ""), "h264");
    EXPECT_TRUE(got.value("pix_fmt", "") == "yuvj420p" || got.value("pix_fmt", "") == "yuv420p")
        << got.dump();
}

// ---- Pictures as a player shows them ----

// Two fields woven into one frame and turned come out combed (about 30 dB
// against the deinterlaced picture): an interlaced source is deinterlaced
// before the turn, one picture a frame, as a player shows it, and a copy
// keeps its fields. A display matrix that mirrors is flipped and turned as
// it is shown. The reference is the command line's, the matrix left out:
// bwdif at the frame rate, or the flips and turns the matrix names, then
// the host's turn.
#define DEINTERLACED "bwdif=mode=send_frame:parity=auto:deint=interlaced,"

struct ShownCase {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
    const char *reference; // the command line's filters
    bool woven;            // the output's frames are woven fields (a copy)
    int width, height;
};

const ShownCase kShown[] = {
    {"pal_576i_top_first_turned", "i576.mp4", 90, ".mp4", DEINTERLACED "transpose=clock",
     false, 576, 720},
    {"ntsc_480i_bottom_first_mpeg2_turned", "i480.mpg", 270, ".mkv",
     DEINTERLACED "transpose=cclock", false, 480, 720},
    {"ten_bit_576i_turned", "i576_10bit.mkv", 270, ".mkv", DEINTERLACED "transpose=cclock", false,
     576, 720},
    {"hd_1080i_turned_half", "i1080.mkv", 180, ".mp4", DEINTERLACED "hflip,vflip", false,
     1920, 1080},
    {"interlaced_copy_keeps_its_fields", "i576.mp4", 0, ".mkv", "null", true, 720, 576},
    {"mirrored", "mirror0.mp4", 0, ".mp4", "hflip", false, 320, 240},
    {"mirrored_after_90", "mirror90.mp4", 0, ".mp4", "transpose=clock_flip", false, 240,
     320},
    {"mirrored_after_180", "mirror180.mp4", 0, ".mov", "vflip", false, 320, 240},
    {"mirrored_after_270", "mirror270.mp4", 0, ".mkv", "transpose=cclock_flip", false,
     240, 320},
    {"ten_bit_mirrored_after_90", "mirror90_10bit.mp4", 0, ".mp4", "transpose=clock_flip", false,
     240, 320},
    {"mirrored_after_90_turned_90", "mirror90.mp4", 90, ".mkv",
     "transpose=clock_flip,transpose=clock", false, 320, 240},
    {"transposed_turned_180", "transposed.mp4", 180, ".mp4", "transpose=cclock_flip,hflip,vflip",
     false, 240, 320},
};

void PrintTo(const ShownCase &c, std::ostream *os) { *os << c.name; }

class Shown : public Pictures, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(Shown, OutputIsWhatAPlayerShowsOfTheSourceTurned)
{
    const ShownCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_TRUE(turned(in, o, c.degrees));
    json src = video_stream(in), got = video_stream(o);
    EXPECT_EQ(got.value("width", 0), c.width);
    EXPECT_EQ(got.value("height", 0), c.height);
    EXPECT_EQ(got.value("nb_read_frames", ""), src.value("nb_read_frames", "-"));
    // Every frame progressive, or every frame woven as the source's; a copy
    // keeps the source's field order.
    json frames_of = ffprobe_json("-select_streams v:0 -show_entries frame=interlaced_frame", o);
    size_t woven = 0, decoded = 0;
    for (auto &f : frames_of.value("frames", json::array())) {
        decoded++;
        woven += f.value("interlaced_frame", 0) != 0;
    }
    EXPECT_EQ(woven, c.woven ? decoded : 0u) << "of " << decoded << " frames";
    auto field_order = [](const std::string &f) {
        json j = ffprobe_json("-select_streams v:0 -show_entries stream=field_order", f);
        auto s = j.value("streams", json::array());
        return s.empty() ? std::string("(no stream)") : s[0].value("field_order", "(none)");
    };
    // (The fixtures are top field first; FFmpeg 4.3's ffprobe reads no
    // field order from an MP4 source.)
    if (c.woven) {
        EXPECT_EQ(field_order(o), "tt");
    }
    // One picture a frame, each at its time.
    auto seconds = [](const std::string &f) {
        json j = ffprobe_json("-show_entries format=duration", f);
        return std::stod(j.value("format", json::object()).value("duration", "0"));
    };
    EXPECT_NEAR(seconds(o), seconds(in), 0.05);

    std::string ref = out("ref.yuv"), dec = out("out.yuv");
    ASSERT_TRUE(decode_raw(in, c.reference, "yuv420p", ref));
    ASSERT_TRUE(decode_raw(o, "null", "yuv420p", dec));
    size_t frames = 0;
    double psnr = worst_psnr(ref, dec, (size_t)c.width * c.height * 3 / 2, 1, 255, &frames);
    EXPECT_EQ(std::to_string(frames), src.value("nb_read_frames", "-"));
    EXPECT_GE(psnr, 40.0) << "worst frame PSNR in dB against " << c.reference;
    std::printf("%s: worst frame %.1f dB against %s\n", c.name, psnr, c.reference);
}

// The deinterlacer holds a picture back; when the source's size changes
// midway it gives what it holds before it takes the new size.
TEST_F(Pictures, InterlacedSourceThatChangesSizeMidwayKeepsEveryFrame)
{
    std::string in = media("i576_resized.ts"), o = out("out.mkv");
    ASSERT_TRUE(turned(in, o, 90));
    json src = video_stream(in), got = video_stream(o);
    EXPECT_EQ(got.value("width", 0), 576);
    EXPECT_EQ(got.value("height", 0), 720);
    EXPECT_EQ(got.value("nb_read_frames", ""), src.value("nb_read_frames", "-"));
}

INSTANTIATE_TEST_SUITE_P(Clips, Shown, ::testing::ValuesIn(kShown),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
