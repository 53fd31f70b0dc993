// What a finished output keeps of its source besides the turn, through the
// built shared library, on clips made at test time
// (make_fidelity_fixtures.sh): frame timing, start time, codec tags, audio
// the writer refuses to copy, aspect ratio, timecode and subtitles. Each
// output is read back by ffprobe (and MediaInfo where it is installed), so
// the answers are those of the FFmpeg the tests run against.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg_quirks.h"
#define JOB_TEST_MEDIA_ENV "SPINDREL_FIDELITY_MEDIA"
#define JOB_TEST_MEDIA_DIR "fidelity_media"
#include "job_test_support.h"
#include "spindrel.h"

using nlohmann::json;

namespace {

constexpr int kDone = 3;

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// ffprobe's streams and format, every frame counted.
json ffprobe(const std::string &path)
{
    std::string text = run("ffprobe -v error -count_frames -show_entries "
                           "stream=index,codec_type,codec_name,codec_tag_string,avg_frame_rate,"
                           "r_frame_rate,nb_frames,nb_read_frames,start_time,duration,"
                           "sample_aspect_ratio,display_aspect_ratio,channels,channel_layout:"
                           "stream_tags:format=start_time,duration -of json " +
                           q(path));
    if (!json::accept(text)) {
        ADD_FAILURE() << "ffprobe " << path << ": " << text;
        return json::object();
    }
    return json::parse(text);
}

// The first stream of a type, or an empty object.
json stream_of(const json &j, const std::string &type)
{
    for (auto &s : j.value("streams", json::array()))
        if (s.value("codec_type", "") == type)
            return s;
    return json::object();
}

std::vector<json> streams_of(const json &j, const std::string &type)
{
    std::vector<json> v;
    for (auto &s : j.value("streams", json::array()))
        if (s.value("codec_type", "") == type)
            v.push_back(s);
    return v;
}

double num(const json &obj, const char *key)
{
    std::string s = obj.value(key, "nan");
    return s == "N/A" ? NAN : std::stod(s);
}

std::vector<std::string> packet_lines(const std::string &path, const char *stream,
                                      const char *entries)
{
    return text_lines(run(std::string("ffprobe -v error -select_streams ") + stream +
                     " -show_entries " + entries + " -of csv=p=0 " + q(path)));
}

double first_pts(const std::string &path, const char *stream)
{
    auto l = packet_lines(path, stream, "packet=pts_time");
    double t = INFINITY;
    for (auto &s : l)
        if (s != "N/A")
            t = std::min(t, std::stod(s));
    return t;
}

bool have_mediainfo()
{
    static const bool have = std::system("command -v mediainfo >/dev/null 2>&1") == 0;
    return have;
}

// Each test gets an empty folder of its own for its outputs (JobTest).
class Fidelity : public JobTest {
protected:
    // Runs one job to its end; the result, or an empty object once a test
    // assertion has failed.
    json turn(const std::string &in, const std::string &o, int degrees,
              const char *options = nullptr)
    {
        int id = spindrel_start_with(in.c_str(), o.c_str(), degrees, options);
        EXPECT_EQ(id, 0);
        if (id != 0)
            return json::object();
        int s = wait_end(id);
        json r = parsed(spindrel_result(id));
        EXPECT_EQ(s, kDone) << r.dump();
        return s == kDone ? r : json::object();
    }
};

struct Case {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// ---- Frame timing: a constant rate stays constant, every frame counted ----

struct TimingCase : Case {
    const char *rate; // as ffprobe prints it
    double fps;
    long long frames;
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.name; }

const TimingCase kTiming[] = {
    {{"mp4_copied_into_mp4", "bframes30.mp4", 0, ".mp4"}, "30/1", 30, 90},
    {{"mp4_copied_into_mov", "bframes30.mp4", 0, ".mov"}, "30/1", 30, 90},
    {{"mp4_encoded_into_mp4", "bframes30.mp4", 90, ".mp4"}, "30/1", 30, 90},
    {{"mp4_encoded_into_mov", "bframes30.mp4", 270, ".mov"}, "30/1", 30, 90},
    {{"mp4_encoded_into_mkv", "bframes30.mp4", 90, ".mkv"}, "30/1", 30, 90},
    {{"mkv_copied_into_mp4", "bframes25.mkv", 0, ".mp4"}, "25/1", 25, 50},
    {{"mkv_encoded_into_mov", "bframes25.mkv", 180, ".mov"}, "25/1", 25, 50},
    // Matroska counts in milliseconds: 33 or 34 of them a frame at 30 fps.
    {{"mkv30_copied_into_mp4", "bframes30.mkv", 0, ".mp4"}, "30/1", 30, 90},
    {{"mkv30_encoded_into_mp4", "bframes30.mkv", 90, ".mp4"}, "30/1", 30, 90},
    {{"mkv2397_copied_into_mov", "bframes2397.mkv", 0, ".mov"}, "24000/1001", 23.976, 72},
    {{"mkv2397_encoded_into_mp4", "bframes2397.mkv", 270, ".mp4"}, "24000/1001", 23.976, 72},
    {{"webm2997_copied_into_mp4", "vp8_2997.webm", 0, ".mp4"}, "30000/1001", 29.97, 90},
    {{"webm2997_encoded_into_mov", "vp8_2997.webm", 90, ".mov"}, "30000/1001", 29.97, 90},
};

class Timing : public Fidelity, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, ConstantRateWithBFramesReadsAsTheSameRateAndFrameCount)
{
    const TimingCase &c = GetParam();
    std::string o = out(std::string("out") + c.ext);
    json r = turn(media(c.in), o, c.degrees);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r["frames"], c.frames);

    json v = stream_of(ffprobe(o), "video");
    EXPECT_EQ(v.value("avg_frame_rate", ""), c.rate);
    EXPECT_EQ(v.value("r_frame_rate", ""), c.rate);
    EXPECT_EQ(v.value("nb_read_frames", ""), std::to_string(c.frames));
    // MP4 and MOV count their samples in the index; Matroska keeps no count.
    if (std::string(c.ext) != ".mkv") {
        EXPECT_EQ(v.value("nb_frames", ""), std::to_string(c.frames));
        // One sample duration for every frame, the last one too.
        auto durations = packet_lines(o, "v:0", "packet=duration");
        ASSERT_EQ((long long)durations.size(), c.frames);
        for (size_t i = 0; i < durations.size(); i++)
            EXPECT_EQ(durations[i], durations[0]) << "packet " << i;
        std::vector<long long> dts;
        for (auto &l : packet_lines(o, "v:0", "packet=dts"))
            dts.push_back(std::stoll(l));
        for (size_t i = 2; i < dts.size(); i++)
            EXPECT_EQ(dts[i] - dts[i - 1], dts[1] - dts[0]) << "decode step " << i;
    }

    // The library's own probe.
    json p = parsed(spindrel_probe(o.c_str()));
    ASSERT_TRUE(p.value("ok", false)) << p.dump();
    EXPECT_NEAR(p["streams"][0]["fps"].get<double>(), c.fps, 5e-4);

    if (!have_mediainfo())
        GTEST_SKIP() << "no mediainfo here";
    std::string mi = trimmed(run("mediainfo '--Inform=Video;%FrameRate_Mode%|%FrameRate%|%FrameCount%' " +
                                 q(o)));
    char want[64];
    std::snprintf(want, sizeof want, "CFR|%.3f|%lld", c.fps, c.frames);
    // MediaInfo counts a Matroska file's frames from its duration, which
    // libavformat 58's writer stretches by moving the first frames after
    // AAC's priming, as it does behind its own command line.
    if (QUIRK_MKV_WRITER_MOVES_TIMES && std::string(c.ext) == ".mkv")
        mi = mi.substr(0, mi.rfind('|') + 1) + std::to_string(c.frames);
    EXPECT_EQ(mi, want);
}

INSTANTIATE_TEST_SUITE_P(BFrames, Timing, ::testing::ValuesIn(kTiming),
                         [](const auto &info) { return std::string(info.param.name); });

// Variable timing on a millisecond clock at a nominal rate the frame grid
// is for: each frame keeps its own time, the ones off the grid too.
class VariableTiming : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(VariableTiming, EveryFrameKeepsItsTimeWithinHalfAMillisecond)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    auto times = [](const std::string &f) {
        std::vector<double> t;
        for (auto &l : packet_lines(f, "v:0", "packet=pts_time"))
            t.push_back(std::stod(l));
        std::sort(t.begin(), t.end());
        return t;
    };
    std::vector<double> want = times(in), got = times(o);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(got[i], want[i], 5.5e-4) << "frame " << i;
}

const Case kVariable[] = {
    {"mkv_copied_into_mp4", "vfr30.mkv", 0, ".mp4"},
    {"mkv_encoded_into_mov", "vfr30.mkv", 90, ".mov"},
    // B-frames whose decode times the reader guesses, no block lasting.
    {"mkv_bframes_no_durations_copied_into_mp4", "vfr_bframes.mkv", 0, ".mp4"},
    {"mkv_bframes_no_durations_copied_into_mov", "vfr_bframes.mkv", 0, ".mov"},
    {"mkv_bframes_no_durations_encoded_into_mp4", "vfr_bframes.mkv", 90, ".mp4"},
};

INSTANTIATE_TEST_SUITE_P(Dropped, VariableTiming, ::testing::ValuesIn(kVariable), case_name);

// ---- Start time: the output starts at 0, the streams' offsets kept ----

const Case kStart[] = {
    {"ts_copied_into_mp4", "start3600.ts", 0, ".mp4"},
    {"ts_encoded_into_mp4", "start3600.ts", 90, ".mp4"},
    {"ts_copied_into_mov", "start3600.ts", 0, ".mov"},
    {"ts_encoded_into_mkv", "start3600.ts", 270, ".mkv"},
};

class StartTime : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(StartTime, OutputStartsAtZeroAndLastsWhatTheResultSays)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    json src = ffprobe(in);
    ASSERT_GT(num(src["format"], "start_time"), 3599.0);
    json r = turn(in, o, c.degrees);
    ASSERT_FALSE(r.empty());

    json got = ffprobe(o);
    const double frame_s = 1.0 / 25;
    EXPECT_NEAR(num(got["format"], "start_time"), 0.0, 1e-3);
    double in_len = num(src["format"], "duration");
    EXPECT_NEAR(num(got["format"], "duration"), in_len, frame_s);
    // The result's duration is the output's, as the library's probe reads it.
    json p = parsed(spindrel_probe(o.c_str()));
    EXPECT_NEAR(r["duration_ms"].get<double>(), p["duration_ms"].get<double>(), frame_s * 1000);
    EXPECT_NEAR(p["duration_ms"].get<double>(), in_len * 1000, frame_s * 1000);
    // The audio keeps its place against the video.
    EXPECT_NEAR(first_pts(o, "a:0") - first_pts(o, "v:0"), first_pts(in, "a:0") - first_pts(in, "v:0"),
                2e-3);
}

INSTANTIATE_TEST_SUITE_P(Broadcast, StartTime, ::testing::ValuesIn(kStart), case_name);

// ---- Codec tags: the ones the output container accepts are kept ----

struct TagCase : Case {
    const char *tag;
};

void PrintTo(const TagCase &c, std::ostream *os) { *os << c.name; }

const TagCase kTags[] = {
    {{"hvc1_mp4_into_mp4", "hvc1.mp4", 0, ".mp4"}, "hvc1"},
    {{"hvc1_mp4_into_mov", "hvc1.mp4", 0, ".mov"}, "hvc1"},
    {{"hvc1_mov_into_mp4", "hvc1.mov", 0, ".mp4"}, "hvc1"},
    {{"untagged_hevc_into_mp4", "hevc.mkv", 0, ".mp4"}, "hvc1"},
    {{"untagged_hevc_into_mov", "hevc.mkv", 0, ".mov"}, "hvc1"},
    {{"prores_apcn_into_mov", "prores_apcn.mov", 0, ".mov"}, "apcn"},
};

class CodecTag : public Fidelity, public ::testing::WithParamInterface<TagCase> {};

TEST_P(CodecTag, CopiedStreamKeepsATagTheContainerAccepts)
{
    const TagCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    if (!exists(in))
        GTEST_SKIP() << "this ffmpeg made no " << c.in << " (no libx265)";
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    json v = stream_of(ffprobe(o), "video");
    EXPECT_EQ(v.value("codec_tag_string", ""), c.tag);
    EXPECT_EQ(packet_lines(o, "v:0", "packet=size"), packet_lines(in, "v:0", "packet=size"));
}

INSTANTIATE_TEST_SUITE_P(Copy, CodecTag, ::testing::ValuesIn(kTags),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The encoder: the source's family kept, or the host's ----

struct EncoderCase : Case {
    const char *options;
    const char *codec; // what the output's video is
    const char *tag;   // its codec tag, or "" where the container has none
};

void PrintTo(const EncoderCase &c, std::ostream *os) { *os << c.name; }

const EncoderCase kEncoders[] = {
    {{"hevc_mp4_stays_hevc_hvc1", "hvc1.mp4", 90, ".mp4"}, nullptr, "hevc", "hvc1"},
    {{"hevc_mkv_into_mov_stays_hevc_hvc1", "hevc.mkv", 270, ".mov"}, nullptr, "hevc", "hvc1"},
    {{"hevc_mp4_into_mkv_stays_hevc", "hvc1.mp4", 180, ".mkv"}, "{\"codec\":\"keep\"}", "hevc", ""},
    {{"h264_mp4_stays_h264", "bframes30.mp4", 90, ".mp4"}, nullptr, "h264", "avc1"},
    {{"h264_mkv_stays_h264", "bframes25.mkv", 90, ".mkv"}, nullptr, "h264", ""},
    {{"codec_h264_makes_hevc_h264", "hvc1.mp4", 90, ".mp4"}, "{\"codec\":\"h264\"}", "h264", "avc1"},
    {{"codec_hevc_makes_h264_hevc", "bframes30.mp4", 90, ".mp4"}, "{\"codec\":\"hevc\"}", "hevc", "hvc1"},
    {{"preset_taken", "bframes30.mp4", 90, ".mp4"}, "{\"preset\":\"ultrafast\"}", "h264", "avc1"},
};

class Encoder : public Fidelity, public ::testing::WithParamInterface<EncoderCase> {};

// The result says what the job chose: the codec the output holds, and its
// CRF, capped by the source's rate (a CRF of the host's goes uncapped).
TEST_P(Encoder, ReEncodeKeepsTheSourcesFamilyUnlessTheHostNamesOne)
{
    const EncoderCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    // The command line that made the HEVC clips is the tests' libx265.
    const bool hevc_made = exists(media("hvc1.mp4"));
    if (!exists(in) || (std::string(c.codec) == "hevc" && !hevc_made))
        GTEST_SKIP() << "this ffmpeg has no libx265";
    json r = turn(in, o, c.degrees, c.options);
    ASSERT_FALSE(r.empty());
    json v = stream_of(ffprobe(o), "video");
    EXPECT_EQ(v.value("codec_name", ""), c.codec);
    EXPECT_EQ(r.value("video_codec", ""), c.codec) << r.dump();
    EXPECT_TRUE(r["crf"].is_number_integer()) << r.dump();
    EXPECT_GT(r.value("maxrate_kbps", 0), 0) << r.dump();
    EXPECT_GT(r.value("bufsize_kbps", 0), 0) << r.dump();
    if (c.tag[0]) {
        EXPECT_EQ(v.value("codec_tag_string", ""), c.tag) << "Apple's players need hvc1";
    }
    EXPECT_EQ(v.value("nb_read_frames", ""), stream_of(ffprobe(in), "video").value("nb_read_frames", "?"));
}

INSTANTIATE_TEST_SUITE_P(Choice, Encoder, ::testing::ValuesIn(kEncoders),
                         [](const auto &info) { return std::string(info.param.name); });

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The host's CRF is the encoder's: a far lower quality, a far smaller file.
TEST_F(Fidelity, HostCrfChangesTheOutput)
{
    std::string in = media("messaging_h264.mp4"), fine = out("fine.mp4"), coarse = out("coarse.mp4");
    ASSERT_FALSE(turn(in, fine, 90, "{\"crf\":12}").empty());
    spindrel_free(0);
    json r = turn(in, coarse, 90, "{\"crf\":40}");
    ASSERT_FALSE(r.empty());
    EXPECT_LT(file_size(coarse) * 4, file_size(fine));
    EXPECT_EQ(r["crf"], 40);
    EXPECT_TRUE(r["maxrate_kbps"].is_null() && r["crf_max"].is_null()) << r.dump();
}

// The luma PSNR of each frame of the output against the source turned, in
// dB (100 for a frame that matches exactly).
std::vector<double> frame_psnr_y(const std::string &src, const std::string &o, const char *turn,
                                 const std::string &stats)
{
    run("ffmpeg -nostdin -v error -noautorotate -i " + q(src) + " -i " + q(o) + " -lavfi '[0:v]" +
        turn + "[r];[1:v][r]psnr=stats_file=" + stats + "' -f null - 2>&1");
    std::vector<double> db;
    std::istringstream lines(read_file(stats));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("psnr_y:");
        if (at != std::string::npos)
            db.push_back(line.compare(at + 7, 3, "inf") == 0 ? 100.0
                                                             : std::atof(line.c_str() + at + 7));
    }
    return db;
}

struct SizeCase : Case {
    const char *options;
    double most; // the output's size against the source's, at most (0: any)
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

// Clips whose source rate is the bound: noisy 480p at messaging-app rates
// (CRF alone made 1.6 to 1.9 times the source), a still and a second whose
// first picture is nearly all of the file (a buffer of one second of the
// source's rate held their keyframes to a fraction of the source's: 27 and
// 39 dB). By default each keeps its source's picture, 40 dB of luma on
// average and no frame 10 dB below that or under 33 dB, at no more than
// 1.1 times the source where the source's rate can carry that picture; a
// size ratio of the host's is kept to instead.
const SizeCase kSizes[] = {
    {{"h264_near_its_size", "messaging_h264.mp4", 90, ".mp4"}, nullptr, 1.1},
    {{"hevc_near_its_size", "messaging_hevc.mp4", 90, ".mp4"}, nullptr, 1.1},
    {{"rate_from_the_file_size", "messaging_h264.mkv", 90, ".mkv"}, nullptr, 1.1},
    {{"one_heavy_keyframe", "heavy_key_h264.mp4", 90, ".mp4"}, nullptr, 1.1},
    {{"still", "still_h264.mp4", 90, ".mp4"}, nullptr, 0},
    {{"size_ratio_half", "messaging_h264.mp4", 90, ".mp4"}, "{\"size_ratio\":0.5}", 0.6},
};

class Size : public Fidelity, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Size, SourceRateBoundsTheSizeWithoutBlurringThePicture)
{
    const SizeCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    if (!exists(in))
        GTEST_SKIP() << "this ffmpeg has no libx265 to make " << c.in;
    ASSERT_FALSE(turn(in, o, c.degrees, c.options).empty());
    double ratio = (double)file_size(o) / (double)file_size(in);
    std::vector<double> db = frame_psnr_y(in, o, "transpose=clock", out("psnr.log"));
    ASSERT_FALSE(db.empty());
    double mean = 0;
    for (double d : db)
        mean += d / (double)db.size();
    const double worst = *std::min_element(db.begin(), db.end());
    std::printf("%s: %.3f of the source, PSNR-Y %.1f dB, worst frame %.1f dB\n", c.name, ratio,
                mean, worst);
    if (c.most > 0) {
        EXPECT_LE(ratio, c.most);
    }
    if (c.options) {
        EXPECT_GE(mean, 30.0) << "PSNR-Y against the source turned";
        return;
    }
    EXPECT_GE(mean, 40.0) << "PSNR-Y against the source turned";
    EXPECT_GE(worst, std::max(33.0, mean - 10.0)) << "the worst frame's PSNR-Y";
}

INSTANTIATE_TEST_SUITE_P(Messaging, Size, ::testing::ValuesIn(kSizes),
                         [](const auto &info) { return std::string(info.param.name); });

// A size against a source whose bitrate nobody can tell fails the job and
// says why; without the ratio the same source is encoded at the CRF alone.
TEST_F(Fidelity, SizeRatioOfASourceOfUnknownRateFailsTheJob)
{
    std::string in = media("messaging.h264"), o = out("out.mp4");
    int id = spindrel_start_with(in.c_str(), o.c_str(), 90, "{\"size_ratio\":1}");
    ASSERT_EQ(id, 0);
    EXPECT_EQ(wait_end(id), 5);
    EXPECT_EQ(parsed(spindrel_result(id)).value("error", ""), "size_ratio: source bitrate unknown");
    spindrel_free(id);
    EXPECT_FALSE(exists(o));
    EXPECT_FALSE(turn(in, o, 90).empty());
}

// Options refused before any slot is taken, each with its own code.
TEST_F(Fidelity, StartWithRefusesBadOptionsWithTheirOwnCodes)
{
    const struct {
        const char *text;
        int code;
    } cases[] = {
        {"{\"crf\":", SPINDREL_START_BAD_OPTIONS},
        // Numbers as JSON writes them, and no other: strtod's hexadecimal,
        // leading zeros and bare points are not JSON.
        {"{\"crf\":0x10}", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":020}", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":20.}", SPINDREL_START_BAD_OPTIONS},
        {"{\"size_ratio\":.5}", SPINDREL_START_BAD_OPTIONS},
        {"{\"size_ratio\":0x1p-2}", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":2e}", SPINDREL_START_BAD_OPTIONS},
        {"{\"speed\":1}", SPINDREL_START_UNKNOWN_OPTION},
        {"{\"crf\":99}", SPINDREL_START_BAD_OPTION_VALUE},
    };
    std::string in = media("bframes30.mp4"), o = out("out.mp4");
    for (auto &c : cases) {
        EXPECT_EQ(spindrel_start_with(in.c_str(), o.c_str(), 90, c.text), c.code) << c.text;
        EXPECT_EQ(spindrel_status(0), SPINDREL_STATUS_BAD_ID) << "no slot taken by " << c.text;
    }
    EXPECT_FALSE(exists(o));
}

// ---- 10-bit 4:2:2 H.264 copied: its own tag and avcC, never AVC-Intra ----

// The QuickTime writer has AVC-Intra tags for these sizes and rates, which
// carry no avcC: a camera clip written with one does not decode.
const Case kTenBit422[] = {
    {"720p25_into_mov", "h264_422_720p25.mp4", 0, ".mov"},
    {"720p25_into_mp4", "h264_422_720p25.mp4", 0, ".mp4"},
    {"1080p24_into_mov", "h264_422_1080p24.mp4", 0, ".mov"},
    {"1080p24_into_mp4", "h264_422_1080p24.mp4", 0, ".mp4"},
    {"1080p25_into_mov", "h264_422_1080p25.mp4", 0, ".mov"},
    {"1080p25_into_mp4", "h264_422_1080p25.mp4", 0, ".mp4"},
    {"1080p30_into_mov", "h264_422_1080p30.mp4", 0, ".mov"},
    {"1080p30_into_mp4", "h264_422_1080p30.mp4", 0, ".mp4"},
    {"2160p25_into_mov", "h264_422_2160p25.mp4", 0, ".mov"},
    {"2160p25_into_mp4", "h264_422_2160p25.mp4", 0, ".mp4"},
    {"untagged_mkv_1080p25_into_mov", "h264_422_1080p25.mkv", 0, ".mov"},
};

class TenBit422 : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(TenBit422, CopyIsWrittenAsAvc1AndDecodesEveryFrame)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    if (!exists(in))
        GTEST_SKIP() << "this libx264 made no " << c.in << " (no High 4:2:2 10-bit)";
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    json v = stream_of(ffprobe(o), "video");
    EXPECT_EQ(v.value("codec_tag_string", ""), "avc1");
    EXPECT_EQ(v.value("nb_read_frames", ""), "4");
    EXPECT_EQ(packet_lines(o, "v:0", "packet=size"), packet_lines(in, "v:0", "packet=size"));
    // Not one complaint of the decoder.
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + q(o) + " -f null - 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(Camera, TenBit422, ::testing::ValuesIn(kTenBit422), case_name);

// ---- A phone's keyed QuickTime metadata ----

const Case kPhoneKeys[] = {
    {"copied_into_mov", "iphone_keys.mov", 0, ".mov"},
    {"copied_into_mp4", "iphone_keys.mov", 0, ".mp4"},
    {"encoded_into_mov", "iphone_keys.mov", 90, ".mov"},
    {"encoded_into_mp4", "iphone_keys.mov", 270, ".mp4"},
};

class PhoneKeys : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(PhoneKeys, WhereWhenAndOnWhatItWasShotAreKept)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    auto tags = [](const std::string &f) {
        return run("ffprobe -v error -show_entries format_tags -of json " + q(f));
    };
    json src = json::parse(tags(in))["format"]["tags"];
    json got = json::parse(tags(o))["format"].value("tags", json::object());
    int keyed = 0;
    for (auto &kv : src.items()) {
        if (kv.key().rfind("com.apple.quicktime.", 0) != 0)
            continue;
        keyed++;
        EXPECT_EQ(got.value(kv.key(), "(none)"), kv.value().get<std::string>()) << kv.key();
    }
    EXPECT_EQ(keyed, 5);
    // The file type is the output's own, not the source's kept as a key.
    if (std::string(c.ext) == ".mp4") {
        EXPECT_EQ(got.value("major_brand", ""), "isom");
    }
}

INSTANTIATE_TEST_SUITE_P(Phone, PhoneKeys, ::testing::ValuesIn(kPhoneKeys), case_name);

// ---- Chapters ----

const Case kChapters[] = {
    {"mp4_copied_into_mp4", "chapters.mp4", 0, ".mp4"},
    {"mp4_encoded_into_mkv", "chapters.mp4", 90, ".mkv"},
    {"mp4_copied_into_mov", "chapters.mp4", 0, ".mov"},
    {"mkv_encoded_into_mp4", "chapters.mkv", 270, ".mp4"},
    {"mkv_copied_into_mkv", "chapters.mkv", 0, ".mkv"},
    {"mkv_encoded_into_mov", "chapters.mkv", 90, ".mov"},
    {"mov_copied_into_mp4", "chapters.mov", 0, ".mp4"},
    {"mov_copied_into_mkv", "chapters.mov", 0, ".mkv"},
    {"mkv_copied_into_mov", "chapters.mkv", 0, ".mov"},
    {"mov_encoded_into_mov", "chapters.mov", 180, ".mov"},
};

class Chapters : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(Chapters, EveryChapterKeepsItsTimesAndTitle)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    auto chapters = [](const std::string &f) {
        return text_lines(run("ffprobe -v error -show_entries chapter=start_time,end_time:chapter_tags=title "
                         "-of csv=p=0 " +
                         q(f)));
    };
    std::vector<std::string> want = chapters(in);
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(chapters(o), want);
}

INSTANTIATE_TEST_SUITE_P(Named, Chapters, ::testing::ValuesIn(kChapters), case_name);

// ---- Audio the writer refuses at its header becomes AAC ----

const Case kAudio[] = {
    {"flac_into_mp4", "flac.mkv", 0, ".mp4"},
    {"flac_into_mov", "flac.mkv", 90, ".mov"},
    {"flac_into_mkv", "flac.mkv", 0, ".mkv"},
    {"opus_into_mp4", "opus.mkv", 90, ".mp4"},
    {"opus_into_mov", "opus.mkv", 0, ".mov"},
    {"truehd_into_mp4", "truehd.mkv", 0, ".mp4"},
    {"truehd_into_mov", "truehd.mkv", 0, ".mov"},
    {"truehd_into_mkv", "truehd.mkv", 90, ".mkv"},
};

class RefusedAudio : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(RefusedAudio, CopiedWhereTheWriterTakesItAacWhereItDoesNot)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    std::string clip(c.in);
    clip = clip.substr(0, clip.find('.'));
    bool copies = read_file(media("copy_" + clip + "." + (c.ext + 1)))[0] == '1';
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    json src = ffprobe(in), got = ffprobe(o);
    json a = stream_of(got, "audio");
    std::string codec = stream_of(src, "audio").value("codec_name", "?");
    EXPECT_EQ(a.value("codec_name", "(none)"), copies ? codec : "aac");
    EXPECT_EQ(a.value("channels", 0), stream_of(src, "audio").value("channels", -1));
    // The whole second of sound is there.
    auto audio_end = [](const std::string &f) {
        double end = 0;
        for (auto &l : packet_lines(f, "a:0", "packet=pts_time,duration_time")) {
            // Matroska gives TrueHD's short packets no duration.
            size_t comma = l.find(',');
            std::string pts = l.substr(0, comma);
            std::string dur = comma == std::string::npos ? "N/A" : l.substr(comma + 1);
            if (pts != "N/A")
                end = std::max(end, std::stod(pts) + (dur == "N/A" ? 0 : std::stod(dur)));
        }
        return end;
    };
    EXPECT_NEAR(audio_end(o), audio_end(in), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RefusedAudio, ::testing::ValuesIn(kAudio), case_name);

// PCM from AVI says nothing of its channels' layout; the copy names the
// usual one for its count, as the command line does.
TEST_F(Fidelity, PcmCopiedFromAviIntoMovGetsAChannelLayout)
{
    std::string o = out("out.mov");
    ASSERT_FALSE(turn(media("pcm.avi"), o, 0).empty());
    json a = stream_of(ffprobe(o), "audio");
    EXPECT_EQ(a.value("codec_name", ""), "pcm_s16le");
    EXPECT_EQ(a.value("channel_layout", ""), "stereo");
}

// ---- Aspect ratio known only to the container ----

struct AspectCase : Case {
    const char *sar, *dar;
};

void PrintTo(const AspectCase &c, std::ostream *os) { *os << c.name; }

const AspectCase kAspect[] = {
    {{"copied_into_mkv", "container_sar.mkv", 0, ".mkv"}, "32:27", "16:9"},
    {{"copied_into_mp4", "container_sar.mkv", 0, ".mp4"}, "32:27", "16:9"},
    {{"copied_into_mov", "container_sar.mkv", 0, ".mov"}, "32:27", "16:9"},
    {{"turned_half_into_mkv", "container_sar.mkv", 180, ".mkv"}, "32:27", "16:9"},
    {{"turned_quarter_into_mp4", "container_sar.mkv", 90, ".mp4"}, "27:32", "9:16"},
    {{"turned_quarter_into_mkv", "container_sar.mkv", 270, ".mkv"}, "27:32", "9:16"},
};

class Aspect : public Fidelity, public ::testing::WithParamInterface<AspectCase> {};

TEST_P(Aspect, ContainerAspectRatioIsKeptAndSwappedForQuarterTurns)
{
    const AspectCase &c = GetParam();
    std::string o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(media(c.in), o, c.degrees).empty());
    json v = stream_of(ffprobe(o), "video");
    EXPECT_EQ(v.value("sample_aspect_ratio", ""), c.sar);
    EXPECT_EQ(v.value("display_aspect_ratio", ""), c.dar);
}

INSTANTIATE_TEST_SUITE_P(DvdRip, Aspect, ::testing::ValuesIn(kAspect),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Timecode ----

// The timecode the re-encode path keeps (MP4 and MOV: a timecode track
// made from the video stream's tag), the copy path keeps too. MOV always
// carries it; whether MP4 does is the muxer's choice on each release.
class Timecode : public Fidelity, public ::testing::WithParamInterface<const char *> {};

TEST_P(Timecode, CopySurvivesAsTheReencodeDoes)
{
    const std::string ext = GetParam();
    auto timecodes = [](const json &j) {
        std::vector<std::string> v;
        for (auto &s : j.value("streams", json::array()))
            v.push_back(s.value("codec_type", "") + " " + s.value("codec_tag_string", "") + " " +
                        s.value("tags", json::object()).value("timecode", "(none)"));
        return v;
    };
    std::vector<std::string> got[2];
    for (int turned = 0; turned < 2; turned++) {
        std::string o = out((turned ? "encoded" : "copied") + ext);
        ASSERT_FALSE(turn(media("timecode.mov"), o, turned ? 90 : 0).empty());
        spindrel_free(0);
        got[turned] = timecodes(ffprobe(o));
    }
    EXPECT_EQ(got[0], got[1]);
    if (ext == ".mov") {
        EXPECT_EQ(got[0], (std::vector<std::string>{"video avc1 01:00:00:00",
                                                    "data tmcd 01:00:00:00"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, Timecode, ::testing::Values(".mov", ".mp4"),
                         [](const auto &info) { return std::string(info.param + 1); });

// ---- Subtitles ----

struct SubCase : Case {
    const char *codec; // the output's subtitle codec
};

void PrintTo(const SubCase &c, std::ostream *os) { *os << c.name; }

const SubCase kSubs[] = {
    {{"srt_mkv_into_mkv", "srt.mkv", 90, ".mkv"}, "subrip"},
    {{"srt_mkv_into_mp4", "srt.mkv", 0, ".mp4"}, "mov_text"},
    {{"srt_mkv_into_mov", "srt.mkv", 90, ".mov"}, "mov_text"},
    {{"mov_text_mp4_into_mp4", "mov_text.mp4", 90, ".mp4"}, "mov_text"},
    {{"mov_text_mp4_into_mkv", "mov_text.mp4", 0, ".mkv"}, "subrip"},
};

class Subtitles : public Fidelity, public ::testing::WithParamInterface<SubCase> {};

TEST_P(Subtitles, TextSubtitlesAreKeptWithTheirTimes)
{
    const SubCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    std::vector<json> subs = streams_of(ffprobe(o), "subtitle");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].value("codec_name", ""), c.codec);
    // The cues as SubRip: the same texts at the same times.
    auto cues = [](const std::string &f) {
        return run("ffmpeg -nostdin -v error -i " + q(f) + " -map 0:s:0 -f srt -");
    };
    std::string want = cues(in);
    ASSERT_NE(want.find("hello"), std::string::npos) << want;
    EXPECT_EQ(cues(o), want);
}

INSTANTIATE_TEST_SUITE_P(Text, Subtitles, ::testing::ValuesIn(kSubs),
                         [](const auto &info) { return std::string(info.param.name); });

// Bitmap subtitles go into Matroska as they are; MP4 and MOV, whose
// players show none, leave them out.
TEST_F(Fidelity, BitmapSubtitlesCopiedIntoMkvLeftOutOfMp4AndMov)
{
    std::string in = media("dvdsub.mkv");
    for (const char *ext : {".mkv", ".mp4", ".mov"}) {
        SCOPED_TRACE(ext);
        std::string o = out(std::string("out") + ext);
        ASSERT_FALSE(turn(in, o, 90).empty());
        spindrel_free(0);
        std::vector<json> subs = streams_of(ffprobe(o), "subtitle");
        if (std::string(ext) == ".mkv") {
            ASSERT_EQ(subs.size(), 1u);
            EXPECT_EQ(subs[0].value("codec_name", ""), "dvd_subtitle");
            EXPECT_EQ(packet_lines(o, "s:0", "packet=pts_time,size"),
                      packet_lines(in, "s:0", "packet=pts_time,size"));
        } else {
            EXPECT_TRUE(subs.empty());
        }
    }
}

// ---- Cover art and attachments ----

// The MD5 of each packet of stream index, as ffprobe hashes it.
std::vector<std::string> packet_hashes(const std::string &path, int index)
{
    return text_lines(run("ffprobe -v error -select_streams " + std::to_string(index) +
                     " -show_entries packet=data_hash -show_data_hash MD5 -of csv=p=0 " + q(path)));
}

// The attached picture's stream, or -1.
int cover_index(const json &j)
{
    for (auto &s : j.value("streams", json::array()))
        if (s.value("disposition", json::object()).value("attached_pic", 0) == 1)
            return s.value("index", -1);
    return -1;
}

json streams_with_disposition(const std::string &path)
{
    std::string text = run("ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,"
                           "height:stream_disposition=attached_pic -of json " +
                           q(path));
    return json::accept(text) ? json::parse(text) : json::object();
}

struct CoverCase : Case {
    bool kept; // the container carries a cover
};

void PrintTo(const CoverCase &c, std::ostream *os) { *os << c.name; }

const CoverCase kCovers[] = {
    {{"jpg_mp4_turned_into_mp4", "cover_jpg.mp4", 90, ".mp4"}, true},
    {{"jpg_mp4_copied_into_mkv", "cover_jpg.mp4", 0, ".mkv"}, true},
    {{"png_m4v_turned_into_m4v", "cover_png.m4v", 270, ".m4v"}, true},
    {{"png_m4v_turned_into_mkv", "cover_png.m4v", 90, ".mkv"}, true},
    {{"mkv_attachment_turned_into_mkv", "cover.mkv", 90, ".mkv"}, true},
    {{"mkv_attachment_copied_into_mp4", "cover.mkv", 0, ".mp4"}, true},
    // A song: sound and its cover, nothing to turn.
    {{"song_m4a_into_mp4", "song.m4a", 90, ".mp4"}, true},
    {{"song_m4a_into_mkv", "song.m4a", 90, ".mkv"}, true},
    // The QuickTime writer writes no cover.
    {{"jpg_mp4_turned_into_mov", "cover_jpg.mp4", 90, ".mov"}, false},
};

class CoverArt : public Fidelity, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(CoverArt, CoverIsKeptAsItIsAndOnlyTheVideoTurns)
{
    const CoverCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    json r = turn(in, o, c.degrees);
    ASSERT_FALSE(r.empty());
    json src = streams_with_disposition(in), got = streams_with_disposition(o);
    int sc = cover_index(src), oc = cover_index(got);
    ASSERT_GE(sc, 0);
    // The video is what turned: the result names its size. A song has
    // none: nothing turns.
    json v = stream_of(got, "video"), sv = stream_of(src, "video");
    bool song = sc == sv.value("index", -1);
    bool quarter = c.degrees % 180 != 0;
    if (!song) {
        EXPECT_EQ(v.value("width", 0), quarter ? sv.value("height", -1) : sv.value("width", -1));
        EXPECT_EQ(r["width"], v.value("width", 0));
    } else {
        EXPECT_EQ(r["width"], 0);
    }
    if (!c.kept) {
        EXPECT_EQ(oc, -1);
        return;
    }
    ASSERT_GE(oc, 0);
    const json &a = src["streams"][sc], &b = got["streams"][oc];
    EXPECT_EQ(b.value("codec_name", ""), a.value("codec_name", "?"));
    EXPECT_EQ(b.value("width", 0), a.value("width", -1));
    EXPECT_EQ(b.value("height", 0), a.value("height", -1));
    // The very picture, byte for byte.
    auto want = packet_hashes(in, sc);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(packet_hashes(o, oc), want);
    // One video track besides (none beside a song's): a player shows no
    // second one.
    int tracks = 0;
    for (auto &s : got["streams"])
        tracks += s.value("codec_type", "") == "video";
    EXPECT_EQ(tracks, song ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Attached, CoverArt, ::testing::ValuesIn(kCovers),
                         [](const auto &info) { return std::string(info.param.name); });

// An ASS script's fonts go along into Matroska, byte for byte; MP4 and MOV
// carry no attachment, and keep the cues as mov_text.
TEST_F(Fidelity, FontsOfAssSubtitlesKeptInMkvLeftOutOfMp4AndMov)
{
    std::string in = media("ass_fonts.mkv");
    if (!exists(in))
        GTEST_SKIP() << "no TrueType font on this machine to attach";
    std::string want_font = out("want.ttf");
    run("cd " + q(out("")) + " && ffmpeg -nostdin -v error -dump_attachment:t:0 want.ttf -i " +
        q(in) + " 2>/dev/null");
    ASSERT_TRUE(exists(want_font));
    for (const char *ext : {".mkv", ".mp4", ".mov"}) {
        SCOPED_TRACE(ext);
        std::string o = out(std::string("out") + ext);
        ASSERT_FALSE(turn(in, o, 90).empty());
        spindrel_free(0);
        std::vector<json> subs = streams_of(ffprobe(o), "subtitle");
        ASSERT_EQ(subs.size(), 1u);
        std::vector<json> fonts = streams_of(ffprobe(o), "attachment");
        if (std::string(ext) != ".mkv") {
            EXPECT_EQ(subs[0].value("codec_name", ""), "mov_text");
            EXPECT_TRUE(fonts.empty());
            continue;
        }
        EXPECT_EQ(subs[0].value("codec_name", ""), "ass");
        ASSERT_EQ(fonts.size(), 1u);
        EXPECT_EQ(fonts[0]["tags"].value("filename", ""),
                  streams_of(ffprobe(in), "attachment")[0]["tags"].value("filename", "?"));
        EXPECT_EQ(fonts[0]["tags"].value("mimetype", ""), "application/x-truetype-font");
        std::string got_font = out("got.ttf");
        run("cd " + q(out("")) + " && ffmpeg -nostdin -v error -dump_attachment:t:0 got.ttf -i " +
            q(o) + " 2>/dev/null");
        EXPECT_EQ(read_file(got_font), read_file(want_font));
        std::remove(got_font.c_str());
    }
}

// ---- A clip trimmed by its edit list ----

// What the edit list trims (1.3 s of a group of pictures, decoded but
// never shown) stays unseen: the output lasts what the source plays, every
// shown frame counted, its video and sound starting together.
const Case kTrimmed[] = {
    {"turned_into_mkv", "trimmed.mp4", 90, ".mkv"},
    {"upright_into_mkv", "trimmed.mp4", 0, ".mkv"},
    {"turned_into_mp4", "trimmed.mp4", 270, ".mp4"},
    {"copied_into_mp4", "trimmed.mp4", 0, ".mp4"},
};

class EditListTrim : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(EditListTrim, OutputLastsWhatTheSourcePlaysAndShowsNoTrimmedFrame)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    json src = ffprobe(in), got = ffprobe(o);
    const double frame_s = 1.0 / 30;
    // What the source plays is what its streams last: FFmpeg 4.3's writer,
    // which made it, declares the trimmed media in the file's length too.
    // A copy into MP4 keeps the source's edit list and the trimmed frames
    // with it, and so declares the length its source declares.
    double plays = 0;
    for (const char *type : {"video", "audio"})
        plays = std::max(plays, num(stream_of(src, type), "duration"));
    bool copy_into_mp4 = c.degrees == 0 && std::string(c.ext) == ".mp4";
    double want = copy_into_mp4 ? num(src["format"], "duration") : plays;
    EXPECT_NEAR(num(got["format"], "duration"), want, frame_s);
    EXPECT_EQ(stream_of(got, "video").value("nb_read_frames", ""),
              stream_of(src, "video").value("nb_read_frames", "?"));
    // AAC's priming may move Matroska's video a packet of sound later.
    EXPECT_NEAR(num(stream_of(got, "video"), "start_time"), 0.0, 0.025);
    EXPECT_NEAR(num(stream_of(got, "audio"), "start_time"), 0.0, 0.025);
    // The first frame shown is the source's first, turned as the job
    // turns: 37-44 dB through the encoder, where a frame the trim removed
    // differs by its counter and pattern (19 dB).
    const char *turned = c.degrees == 90 ? "transpose=1" : c.degrees == 270 ? "transpose=2"
                                                                          : "null";
    std::string log = run("ffmpeg -nostdin -i " + q(o) + " -i " + q(in) +
                          " -filter_complex \"[1:v]" + turned +
                          "[s];[0:v][s]psnr\" -frames:v 1 -f null - 2>&1");
    size_t at = log.find("average:");
    ASSERT_NE(at, std::string::npos) << log;
    std::string db = log.substr(at + 8, log.find(' ', at) - at - 8);
    EXPECT_TRUE(db == "inf" || std::stod(db) > 30) << db;
}

INSTANTIATE_TEST_SUITE_P(Trimmed, EditListTrim, ::testing::ValuesIn(kTrimmed), case_name);

// ---- Track titles, alpha ----

// A track's title goes into MP4 and MOV as its handler name, which the
// QuickTime writer keeps and players list the tracks by.
const Case kTitles[] = {
    {"copied_into_mp4", "titles.mkv", 0, ".mp4"},
    {"turned_into_mov", "titles.mkv", 90, ".mov"},
    {"turned_into_mkv", "titles.mkv", 270, ".mkv"},
};

class TrackTitles : public Fidelity, public ::testing::WithParamInterface<Case> {};

TEST_P(TrackTitles, EachTrackKeepsItsTitle)
{
    const Case &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(in, o, c.degrees).empty());
    bool mkv = std::string(c.ext) == ".mkv";
    json got = ffprobe(o);
    const char *want[][2] = {{"video", "Main camera"}, {"audio", "Director's commentary"}};
    for (auto &w : want) {
        json tags = stream_of(got, w[0]).value("tags", json::object());
        EXPECT_EQ(tags.value(mkv ? "title" : "handler_name", "(none)"), w[1]) << w[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Named, TrackTitles, ::testing::ValuesIn(kTitles), case_name);

// VP9's alpha stays with a copy; H.264 made from it has none, and says so.
TEST_F(Fidelity, AlphaModeStaysWithACopyAndLeavesANewEncode)
{
    std::string in = media("alpha.webm");
    auto alpha = [](const std::string &f) {
        json tags = stream_of(ffprobe(f), "video").value("tags", json::object());
        for (auto &kv : tags.items()) {
            std::string k = kv.key();
            for (auto &ch : k)
                ch = (char)std::tolower((unsigned char)ch);
            if (k == "alpha_mode")
                return kv.value().get<std::string>();
        }
        return std::string("(none)");
    };
    ASSERT_EQ(alpha(in), "1");
    std::string copied = out("copied.mkv"), turned = out("turned.mkv");
    ASSERT_FALSE(turn(in, copied, 0).empty());
    spindrel_free(0);
    ASSERT_FALSE(turn(in, turned, 90).empty());
    EXPECT_EQ(stream_of(ffprobe(copied), "video").value("codec_name", ""), "vp9");
    EXPECT_EQ(alpha(copied), "1");
    EXPECT_EQ(stream_of(ffprobe(turned), "video").value("codec_name", ""), "h264");
    EXPECT_EQ(alpha(turned), "(none)");
}

// ---- Full range said in MP4 and MOV ----

// The colr box of the file's video and, in MP4's nclx form, its full range
// flag: "none", "nclc" (MOV: no flag), "nclx full" or "nclx limited".
std::string colr_of(const std::string &path)
{
    std::string bytes = read_file(path);
    size_t at = bytes.find("colr");
    if (at == std::string::npos || at + 18 >= bytes.size())
        return "none";
    std::string kind = bytes.substr(at + 4, 4);
    if (kind != "nclx")
        return kind;
    // Primaries, transfer and matrix, two bytes each, then the flag's byte.
    return kind + ((unsigned char)bytes[at + 14] & 0x80 ? " full" : " limited");
}

struct RangeCase : Case {
    const char *colr;
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

const RangeCase kFullRange[] = {
    {{"mjpeg_turned_into_mp4", "pcm.avi", 90, ".mp4"}, "nclx full"},
    {{"mjpeg_turned_into_mov", "pcm.avi", 270, ".mov"}, "nclc"},
    {{"gray_turned_into_mp4", "gray.mkv", 90, ".mp4"}, "nclx full"},
    {{"gray_turned_into_m4v", "gray.mkv", 180, ".m4v"}, "nclx full"},
};

class FullRange : public Fidelity, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FullRange, FullRangeOutputSaysSoInAColrBox)
{
    const RangeCase &c = GetParam();
    std::string o = out(std::string("out") + c.ext);
    ASSERT_FALSE(turn(media(c.in), o, c.degrees).empty());
    EXPECT_EQ(stream_of(ffprobe(o), "video").value("codec_name", ""), "h264");
    EXPECT_EQ(colr_of(o), c.colr);
}

INSTANTIATE_TEST_SUITE_P(JpegLevels, FullRange, ::testing::ValuesIn(kFullRange),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
