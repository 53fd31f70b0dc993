// The rotation jobs of the engine build as a host drives them, through the
// built shared library, on clips made by real encoders and muxers
// (make_engine_fixtures.sh). Every finished output is read back with ffprobe
// and compared with the ffmpeg command line's own turn of the same input.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/log.h>
}

#include "ffmpeg_quirks.h"
#define JOB_TEST_MEDIA_ENV "SPINDREL_ENGINE_MEDIA"
#define JOB_TEST_MEDIA_DIR "engine_media"
#include "job_test_support.h"
#include "spindrel.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int JOB_DONE = SPINDREL_JOB_DONE;
constexpr int JOB_FAILED = SPINDREL_JOB_FAILED;
constexpr size_t PATH_FIELD = 1200; // bytes of out_path, terminator included

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// ffprobe's reading of a file, every frame decoded and counted.
struct Reading {
    json streams = json::array();
    json format = json::object();
    const json *video() const
    {
        for (auto &s : streams)
            if (s["codec_type"] == "video")
                return &s;
        return nullptr;
    }
    std::vector<std::string> audio_codecs() const
    {
        std::vector<std::string> c;
        for (auto &s : streams)
            if (s["codec_type"] == "audio")
                c.push_back(s["codec_name"]);
        return c;
    }
    long long frames() const { return std::stoll(video()->at("nb_read_frames").get<std::string>()); }
    double duration() const { return std::stod(format["duration"].get<std::string>()); }
};

Reading ffprobe(const std::string &path)
{
    std::string text = run("ffprobe -v error -count_frames -show_entries "
                           "stream=index,codec_type,codec_name,width,height,nb_read_frames:"
                           "stream_tags:stream_side_data_list:format=duration:format_tags -of json " +
                           q(path));
    Reading r;
    if (!json::accept(text)) {
        ADD_FAILURE() << "ffprobe " << path << ": " << text;
        return r;
    }
    json j = json::parse(text);
    r.streams = j.value("streams", json::array());
    r.format = j.value("format", json::object());
    return r;
}

// One line per packet or frame of the first stream of a kind.
std::vector<std::string> ffprobe_lines(const std::string &path, const char *stream,
                                       const char *entries)
{
    return text_lines(run(std::string("ffprobe -v error -select_streams ") + stream +
                          " -show_entries " + entries + " -of csv=p=0 " + q(path)));
}

std::vector<double> frame_times(const std::string &path)
{
    std::vector<double> t;
    for (auto &l : ffprobe_lines(path, "v:0", "frame=best_effort_timestamp_time"))
        t.push_back(std::stod(l));
    return t;
}

// The ffmpeg command line keeps every decoded frame with this option.
std::string passthrough()
{
    static const std::string opt =
        run("ffmpeg -hide_banner -h long 2>/dev/null").find("-fps_mode") != std::string::npos
            ? "-fps_mode passthrough"
            : "-vsync passthrough";
    return opt;
}

// Decodes the first video stream to raw 4:2:0 frames, through FILTER, with
// the input's display matrix ignored: the turn is the filter's alone.
bool decode_raw(const std::string &in, const std::string &filter, const std::string &raw)
{
    std::string cmd = "ffmpeg -nostdin -v error -y -noautorotate -i " + q(in) + " -map 0:v:0 -vf " +
                      q(filter) + " " + passthrough() + " -pix_fmt yuv420p -f rawvideo " + q(raw);
    return std::system(cmd.c_str()) == 0;
}

// The worst frame's PSNR over all three planes, frames paired by index.
double worst_psnr(const std::string &a, const std::string &b, int w, int h, size_t *frames)
{
    std::string x = read_file(a), y = read_file(b);
    size_t frame = (size_t)w * h + 2 * (size_t)((w + 1) / 2) * ((h + 1) / 2);
    *frames = x.size() / frame;
    if (x.size() != y.size() || x.size() % frame || x.empty())
        return -1;
    double worst = INFINITY;
    for (size_t f = 0; f < *frames; f++) {
        double se = 0;
        for (size_t i = f * frame; i < (f + 1) * frame; i++) {
            double d = (unsigned char)x[i] - (unsigned char)y[i];
            se += d * d;
        }
        double mse = se / frame;
        worst = std::min(worst, mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse));
    }
    return worst;
}

// The command line's own turn, clockwise, after the crop to even sizes.
std::string turn_filter(int turn)
{
    std::string f = "crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0";
    switch (turn) {
    case 90: return f + ",transpose=clock";
    case 180: return f + ",hflip,vflip";
    case 270: return f + ",transpose=cclock";
    default: return f;
    }
}

int probe_rotation(const std::string &path)
{
    return parsed(spindrel_probe(path.c_str())).value("rotation", -1);
}

long long probe_duration_ms(const std::string &path)
{
    return parsed(spindrel_probe(path.c_str())).value("duration_ms", -1LL);
}

class Jobs : public JobTest {};

// ---- Finished jobs: the output against ffprobe and the command line ----

struct DoneCase {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
    int want_degrees; // normalised
    int turn;         // what the pixels go through: probe rotation + degrees
    int width, height;
};

const DoneCase kDone[] = {
    {"landscape_unturned", "land.mp4", 0, ".mp4", 0, 0, 160, 120},
    {"landscape_90", "land.mp4", 90, ".mp4", 90, 90, 120, 160},
    {"landscape_minus90_mkv", "land.mp4", -90, ".mkv", 270, 270, 120, 160},
    {"landscape_180_mov", "land.mp4", 180, ".mov", 180, 180, 160, 120},
    {"landscape_450_m4v", "land.mp4", 450, ".m4v", 90, 90, 120, 160},
    {"display90_upright", "rot90.mp4", 0, ".mp4", 0, 90, 120, 160},
    {"display180_90_mkv", "rot180.mp4", 90, ".mkv", 90, 270, 120, 160},
    {"display270_90_cancels_out", "rot270.mp4", 90, ".mp4", 90, 0, 160, 120},
    {"display270_minus360", "rot270.mp4", -360, ".mov", 0, 270, 120, 160},
    {"odd_size_loses_last_column_and_row", "odd.mp4", 90, ".mp4", 90, 90, 120, 160},
    {"yuv444_input", "yuv444.mp4", 90, ".mp4", 90, 90, 120, 160},
    {"ten_bit_input", "ten_bit.mkv", 180, ".mkv", 180, 180, 160, 120},
    {"variable_frame_rate", "vfr.mkv", 270, ".mp4", 270, 270, 120, 160},
    {"opus_into_mkv", "opus.mkv", 90, ".mkv", 90, 90, 120, 160},
    {"opus_into_mp4", "opus.mkv", 180, ".mp4", 180, 180, 160, 120},
    {"pcm_into_mp4_becomes_aac", "pcm.mov", 90, ".mp4", 90, 90, 120, 160},
    {"pcm_into_mov_copied", "pcm.mov", 90, ".mov", 90, 90, 120, 160},
    {"two_audio_streams_kept", "two_audio.mkv", 270, ".mp4", 270, 270, 120, 160},
    {"subtitles_kept_in_mkv", "subs.mkv", 90, ".mkv", 90, 90, 120, 160},
};

void PrintTo(const DoneCase &c, std::ostream *os) { *os << c.name; }

class DoneJob : public Jobs, public ::testing::WithParamInterface<DoneCase> {};

TEST_P(DoneJob, OutputIsTheTurnedPictureStoredUpright)
{
    const DoneCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    Reading src = ffprobe(in);
    ASSERT_NE(src.video(), nullptr);
    long long in_frames = src.frames();
    long long total_ms = probe_duration_ms(in);
    double frame_s = src.duration() / in_frames;

    auto t0 = Clock::now();
    int id = spindrel_start(in.c_str(), o.c_str(), c.degrees);
    ASSERT_EQ(id, 0);
    std::vector<int> states;
    ASSERT_EQ(wait_end(id, &states), JOB_DONE) << spindrel_result(id);
    long long wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();

    // States only move forward: opening, running, done.
    for (size_t i = 0; i < states.size(); i++) {
        EXPECT_TRUE(states[i] == SPINDREL_JOB_OPENING || states[i] == SPINDREL_JOB_RUNNING ||
                    states[i] == JOB_DONE) << states[i];
        if (i) {
            EXPECT_LT(states[i - 1], states[i]);
        }
    }

    json r = parsed(spindrel_result(id));
    EXPECT_EQ(r["state"], JOB_DONE);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["out_path"], o);
    EXPECT_EQ(r["out_size_bytes"], file_size(o));
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], c.height);
    EXPECT_EQ(r["degrees"], c.want_degrees);
    EXPECT_EQ(r["duration_ms"], total_ms);
    EXPECT_EQ(r["frames"], in_frames);
    EXPECT_GE(r["elapsed_ms"].get<long long>(), 0);
    EXPECT_LE(r["elapsed_ms"].get<long long>(), wall_ms + 1);
    EXPECT_NEAR(r["size_ratio"].get<double>(), (double)file_size(o) / (double)file_size(in), 0.001);

    // The output as a player sees it.
    Reading got = ffprobe(o);
    const json *v = got.video();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)["width"], c.width);
    EXPECT_EQ((*v)["height"], c.height);
    for (auto &sd : v->value("side_data_list", json::array()))
        EXPECT_FALSE(sd.value("side_data_type", "") == "Display Matrix" || sd.contains("rotation"))
            << sd.dump();
    EXPECT_FALSE(v->contains("tags") && (*v)["tags"].contains("rotate")) << v->dump();
    EXPECT_EQ(probe_rotation(o), 0);
    EXPECT_EQ(got.frames(), in_frames);
    EXPECT_NEAR(got.duration(), src.duration(), frame_s + 1e-3);
    // Text subtitles go along (fidelity_test.cpp tries them in every
    // container); nothing else joins the video and audio.
    size_t src_subs = 0, got_subs = 0;
    for (auto &s : src.streams)
        src_subs += s["codec_type"] == "subtitle";
    for (auto &s : got.streams) {
        got_subs += s["codec_type"] == "subtitle";
        EXPECT_TRUE(s["codec_type"] == "video" || s["codec_type"] == "audio" ||
                    s["codec_type"] == "subtitle")
            << s.dump();
    }
    EXPECT_EQ(got_subs, src_subs);

    // Every frame keeps its time. A container may move the whole clip (a
    // muxer that avoids negative times shifts every stream alike); the
    // steps between frames and the audio's place against the video stay.
    std::vector<double> t_in = frame_times(in), t_out = frame_times(o);
    ASSERT_EQ(t_out.size(), t_in.size());
    ASSERT_FALSE(t_in.empty());
    EXPECT_NEAR(t_out[0], t_in[0], frame_s + 1e-3);
    // libavformat 58's Matroska writer lifts an audio stream that starts
    // before zero (AAC's priming) to zero, and with it every video frame but
    // the first two that were queued before the audio came; its own command
    // line does the same (-c:a copy into .mkv: frames at 0, 0.04, 0.101,
    // 0.141 s). So there the steps and the audio's place are not the job's
    // to keep. From libavformat 59 they are.
    const bool writer_moves_times = QUIRK_MKV_WRITER_MOVES_TIMES && std::string(c.ext) == ".mkv";
    size_t off = 0;
    for (size_t i = 1; i < t_in.size(); i++)
        if (std::fabs((t_out[i] - t_out[0]) - (t_in[i] - t_in[0])) > 2e-3 && !off)
            off = i;
    if (!writer_moves_times) {
        EXPECT_EQ(off, 0u) << "frame " << off << " at " << t_out[off] << " s, was " << t_in[off];
    }

    json p = parsed(spindrel_progress(id));
    EXPECT_EQ(p["state"], JOB_DONE);
    EXPECT_EQ(p["percent"], 100.0);
    EXPECT_EQ(p["total_ms"], total_ms);
    EXPECT_EQ(p["frames"], in_frames);
    EXPECT_NEAR(p["processed_ms"].get<double>(), t_in.back() * 1000, 3 * frame_s * 1000);

    // Audio is never dropped: each stream copied packet for packet where
    // the container takes its codec (as this FFmpeg's muxers say), AAC where
    // it does not, and in its place against the video.
    std::vector<std::string> src_audio = src.audio_codecs(), got_audio = got.audio_codecs();
    ASSERT_EQ(got_audio.size(), src_audio.size());
    for (size_t i = 0; i < src_audio.size(); i++) {
        std::string sel = "a:" + std::to_string(i);
        std::string rule = read_file(media("copy_" + src_audio[i] + "." + (c.ext + 1)));
        bool copied = rule.empty() || rule[0] == '1';
        EXPECT_EQ(got_audio[i], copied ? src_audio[i] : "aac") << "audio " << i;
        auto first = [&](const std::string &f) {
            auto l = ffprobe_lines(f, sel.c_str(), "packet=pts_time");
            return l.empty() ? NAN : std::stod(l[0]);
        };
        // An encoder's priming may move a new AAC stream by up to a frame.
        if (!writer_moves_times) {
            EXPECT_NEAR(first(o) - t_out[0], first(in) - t_in[0], copied ? 2e-3 : 0.025)
                << "audio " << i << " against the video";
        }
        if (copied) {
            EXPECT_EQ(ffprobe_lines(o, sel.c_str(), "packet=size"),
                      ffprobe_lines(in, sel.c_str(), "packet=size"))
                << "audio " << i;
        }
    }
    // Nothing to turn: the video packets are the input's.
    if (c.turn == 0) {
        EXPECT_EQ(ffprobe_lines(o, "v:0", "packet=size"), ffprobe_lines(in, "v:0", "packet=size"));
    }

    // The container's metadata comes along.
    if (std::string(c.in) == "land.mp4") {
        auto tag = [](const Reading &r, const std::string &key) {
            json tags = r.format.value("tags", json::object());
            for (auto &[k, val] : tags.items()) {
                std::string lk = k;
                for (char &ch : lk)
                    ch = (char)tolower((unsigned char)ch);
                if (lk == key)
                    return val.get<std::string>();
            }
            return std::string("(none)");
        };
        for (const char *key : {"title", "location"})
            EXPECT_EQ(tag(got, key), tag(src, key)) << key;
        if (std::string(c.ext) == ".mp4" || std::string(c.ext) == ".m4v") {
            EXPECT_EQ(tag(got, "creation_time"), tag(src, "creation_time"));
        }
    }

    // The picture against the command line's turn, frame by frame.
    std::string ref = out("ref.yuv"), dec = out("out.yuv");
    ASSERT_TRUE(decode_raw(in, turn_filter(c.turn), ref));
    ASSERT_TRUE(decode_raw(o, "null", dec));
    size_t frames = 0;
    double psnr = worst_psnr(ref, dec, c.width, c.height, &frames);
    EXPECT_EQ((long long)frames, in_frames);
    EXPECT_GE(psnr, 35.0) << "worst frame PSNR in dB";

    // A finished output survives the release of its slot.
    long long size = file_size(o);
    spindrel_free(id);
    EXPECT_EQ(spindrel_status(id), -1);
    EXPECT_EQ(file_size(o), size);
}

INSTANTIATE_TEST_SUITE_P(Clips, DoneJob, ::testing::ValuesIn(kDone),
                         [](const auto &info) { return std::string(info.param.name); });

// 4:2:0 needs even sizes in H.264 and HEVC alike: an odd last row or column
// is dropped, the least a crop to even sizes can lose (the ffmpeg command
// line refuses such a picture), and a side of one pixel is doubled, as there
// is nothing to drop. Lossless sources, each against the command line's
// crop or doubling and turn.
TEST_F(Jobs, OddSizesLoseTheLastRowOrColumnAndASideOfOneIsDoubled)
{
    struct Case {
        const char *in;
        int degrees;
        const char *reference;
        int width, height;
    } cases[] = {
        {"odd_17x31.mkv", 90, "crop=16:30:0:0,transpose=clock", 30, 16},
        {"odd_17x31.mkv", 180, "crop=16:30:0:0,hflip,vflip", 16, 30},
        {"odd_1x1.mkv", 90, "scale=2:2:flags=neighbor", 2, 2},
        {"odd_1x30.mkv", 270, "scale=2:30:flags=neighbor,transpose=cclock", 30, 2},
    };
    for (const Case &c : cases) {
        std::string o = out("out.mp4");
        std::remove(o.c_str());
        int id = spindrel_start(media(c.in).c_str(), o.c_str(), c.degrees);
        ASSERT_EQ(id, 0) << c.in;
        ASSERT_EQ(wait_end(id), JOB_DONE) << c.in << ": " << spindrel_result(id);
        json r = parsed(spindrel_result(id));
        spindrel_free(id);
        EXPECT_EQ(r["width"], c.width) << c.in;
        EXPECT_EQ(r["height"], c.height) << c.in;
        std::string ref = out("ref.yuv"), dec = out("out.yuv");
        ASSERT_TRUE(decode_raw(media(c.in), c.reference, ref)) << c.in;
        ASSERT_TRUE(decode_raw(o, "null", dec)) << c.in;
        size_t frames = 0;
        double psnr = worst_psnr(ref, dec, c.width, c.height, &frames);
        EXPECT_EQ(frames, 10u) << c.in;
        // Pictures this small code at about 34 dB; a row or column out of
        // place costs far more.
        EXPECT_GE(psnr, 30.0) << c.in << " turned " << c.degrees << ", worst frame PSNR in dB";
    }
}

// Sound alone has nothing to turn: a batch over a folder gets it copied
// whole, whatever the degrees, not refused.
TEST_F(Jobs, SoundAloneIsCopiedWholeWithNothingTurned)
{
    std::string in = media("audio.m4a");
    for (const char *ext : {".mp4", ".mov", ".mkv"}) {
        SCOPED_TRACE(ext);
        std::string o = out(std::string("out") + ext);
        int id = spindrel_start(in.c_str(), o.c_str(), 90);
        ASSERT_EQ(id, 0);
        EXPECT_EQ(wait_end(id), 3);
        json r = parsed(spindrel_result(id));
        spindrel_free(id);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        EXPECT_EQ(r.value("width", -1), 0);
        EXPECT_EQ(r.value("frames", -1), 0);
        EXPECT_EQ(ffprobe_lines(o, "a:0", "packet=size"), ffprobe_lines(in, "a:0", "packet=size"));
        EXPECT_EQ(ffprobe_lines(o, "v", "stream=index"), std::vector<std::string>{});
    }
}

// ---- Failures ----

struct FailCase {
    const char *what;
    const char *in;  // a clip name, or "" for the copy in the test's folder
    const char *out; // name in the test's folder
    const char *error;
};

const FailCase kFail[] = {
    {"missing input", "missing.mp4", "out.mp4", "open: No such file or directory"},
    {"neither video nor sound", "subs_only.mkv", "out.mkv", "no video stream"},
    {"avi output", "land.mp4", "out.avi", "unsupported output format"},
    {"text output", "land.mp4", "out.txt", "unsupported output format"},
    {"no extension", "land.mp4", "out", "unsupported output format"},
    {"output exists", "land.mp4", "existing.mp4", "output exists"},
    {"output is the input", "", "in.mp4", "output is the input"},
    {"output is the input by another name", "", "./in.mp4", "output is the input"},
    {"output is a hard link of the input", "", "link.mp4", "output is the input"},
};

// ---- Lossless turns: every packet copied, the turn in the display matrix ----

struct LosslessCase {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
    int rotation; // the output's, as the probe reads it
};

const LosslessCase kLossless[] = {
    {"upright_0_mp4", "land.mp4", 0, ".mp4", 0},
    {"upright_90_mp4", "land.mp4", 90, ".mp4", 90},
    {"upright_180_mp4", "land.mp4", 180, ".mp4", 180},
    {"upright_270_mp4", "land.mp4", 270, ".mp4", 270},
    {"upright_0_mov", "land.mp4", 0, ".mov", 0},
    {"upright_90_mov", "land.mp4", 90, ".mov", 90},
    {"upright_180_mov", "land.mp4", 180, ".mov", 180},
    {"upright_minus90_mov", "land.mp4", -90, ".mov", 270},
    {"portrait_0_mp4", "rot90.mp4", 0, ".mp4", 90},
    {"portrait_90_mp4", "rot90.mp4", 90, ".mp4", 180},
    {"portrait_180_mp4", "rot90.mp4", 180, ".mp4", 270},
    {"portrait_270_mp4_upright", "rot90.mp4", 270, ".mp4", 0},
    {"portrait_0_mov", "rot90.mp4", 0, ".mov", 90},
    {"portrait_90_mov", "rot90.mp4", 90, ".mov", 180},
    {"portrait_180_m4v", "rot90.mp4", 180, ".m4v", 270},
    {"portrait_270_mov_upright", "rot90.mp4", 270, ".mov", 0},
};

void PrintTo(const LosslessCase &c, std::ostream *os) { *os << c.name; }

class LosslessJob : public Jobs, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(LosslessJob, CopiesEveryPacketAndWritesTheTurnInTheDisplayMatrix)
{
    const LosslessCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    if (!exists(in))
        GTEST_SKIP() << c.in << " not made (no libx265, or no Dolby Vision record)";
    Reading src = ffprobe(in);
    ASSERT_NE(src.video(), nullptr);
    int id = spindrel_start_with(in.c_str(), o.c_str(), c.degrees, "{\"mode\":\"lossless\"}");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);

    // The stored size stays; the turn asked for is the result's degrees.
    json r = parsed(spindrel_result(id));
    EXPECT_EQ(r["width"], (*src.video())["width"]);
    EXPECT_EQ(r["height"], (*src.video())["height"]);
    EXPECT_EQ(r["degrees"], (c.degrees % 360 + 360) % 360);
    EXPECT_EQ(r["frames"], src.frames());
    EXPECT_EQ(r["out_size_bytes"], file_size(o));

    EXPECT_EQ(probe_rotation(o), c.rotation);
    EXPECT_TRUE(index_in_front(o));
    Reading got = ffprobe(o);
    ASSERT_NE(got.video(), nullptr);
    EXPECT_EQ((*got.video())["width"], (*src.video())["width"]);
    EXPECT_EQ((*got.video())["height"], (*src.video())["height"]);
    EXPECT_EQ(got.streams.size(), src.streams.size());
    std::vector<std::string> want = packet_sums(in);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(packet_sums(o), want);
}

INSTANTIATE_TEST_SUITE_P(Turns, LosslessJob, ::testing::ValuesIn(kLossless),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What a clean job prints ----

struct QuietCase {
    const char *name;
    const char *in;
    const char *ext;
    const char *options;
};

// Each prints at FFmpeg's default level unless the job lowers it: x264's
// settings line (every encoder that writes a global header), the MP4
// writer's "Starting second pass" (fast start), the AAC encoder's average
// quantiser as it closes.
const QuietCase kQuiet[] = {
    {"h264_with_fast_start_into_mp4", "land.mp4", ".mp4", ""},
    {"h264_into_mkv", "land.mp4", ".mkv", ""},
    {"lossless_with_fast_start_into_mov", "subs.mkv", ".mov", "{\"mode\":\"lossless\"}"},
    {"pcm_made_aac_into_mp4", "pcm.mov", ".mp4", ""},
};

void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

class QuietJob : public Jobs, public ::testing::WithParamInterface<QuietCase> {};

// The host's own log level stays FFmpeg's default (info): the job's
// encoders and muxers say their notes a step lower, out of its sight.
TEST_P(QuietJob, WritesNothingToTheHostsStderr)
{
    const QuietCase &c = GetParam();
    ASSERT_EQ(av_log_get_level(), AV_LOG_INFO) << "the test needs FFmpeg's default level";
    std::string o = out(std::string("out") + c.ext), printed;
    int end;
    {
        StderrCaptured captured(out("stderr.txt"));
        ASSERT_TRUE(captured.ok());
        int id = spindrel_start_with(media(c.in).c_str(), o.c_str(), 90, c.options);
        end = id == 0 ? wait_end(id) : id;
        spindrel_free(id);
        printed = captured.text();
    }
    ASSERT_EQ(end, JOB_DONE);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO) << "the host's level is the host's";
}

INSTANTIATE_TEST_SUITE_P(Clean, QuietJob, ::testing::ValuesIn(kQuiet),
                         [](const auto &info) { return std::string(info.param.name); });

// A copy writes its index into room kept in front of the media; where the
// input's index cannot count its packets (Matroska), the file is rewritten
// for fast start instead. Both read back whole, every packet kept. (An
// upright MP4 is copied by a turn of 0; a lossless turn of one edits its
// boxes instead.)
TEST_F(Jobs, ACopyPutsItsIndexInFrontWithOrWithoutRoomKeptForIt)
{
    for (const char *in : {"land.mp4", "subs.mkv"}) {
        SCOPED_TRACE(in);
        std::string o = out(std::string(in) + ".mov");
        const char *options = std::string(in) == "land.mp4" ? "{}" : "{\"mode\":\"lossless\"}";
        int id = spindrel_start_with(media(in).c_str(), o.c_str(), 0, options);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
        spindrel_free(id);
        EXPECT_TRUE(index_in_front(o));
        // The writer's own free box is 8 bytes; the room left of what was
        // kept is more.
        std::vector<uint64_t> sizes;
        std::vector<std::string> b = top_boxes(o, &sizes);
        bool room = false;
        for (size_t i = 0; i < b.size(); i++)
            room |= b[i] == "free" && sizes[i] > 8;
        EXPECT_EQ(room, std::string(in) == "land.mp4");
        EXPECT_EQ(ffprobe(o).frames(), ffprobe(media(in)).frames());
    }
}

TEST_F(Jobs, LosslessTurnRefusedWithoutADisplayMatrixToWriteOrKeep)
{
    const FailCase cases[] = {
        {"matroska output", "land.mp4", "out.mkv",
         "lossless turn: the container has no display matrix"},
        {"mirrored source", "hflip.mp4", "out.mp4", "mirrored display matrix"},
    };
    std::set<std::string> before = listing(dir);
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        int id = spindrel_start_with(media(c.in).c_str(), out(c.out).c_str(), 90,
                                     "{\"mode\":\"lossless\"}");
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_FAILED) << spindrel_result(id);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        spindrel_free(id);
        EXPECT_EQ(listing(dir), before);
    }
}

TEST_F(Jobs, FailuresEndWithTheirErrorAndLeaveNoFileBehind)
{
    // What the folder holds before each job: a copy of a clip, a hard link
    // of it, and a finished file in the way.
    std::string in = out("in.mp4"), existing = out("existing.mp4");
    std::system(("cp " + q(media("land.mp4")) + " " + q(in) + " && ln " + q(in) + " " +
                 q(out("link.mp4")) + " && cp " + q(media("rot90.mp4")) + " " + q(existing))
                    .c_str());
    std::string in_bytes = read_file(in), existing_bytes = read_file(existing);
    ASSERT_FALSE(in_bytes.empty());
    std::set<std::string> before = listing(dir);

    for (const FailCase &c : kFail) {
        SCOPED_TRACE(c.what);
        std::string from = *c.in ? media(c.in) : in, to = out(c.out);
        int id = spindrel_start(from.c_str(), to.c_str(), 90);
        ASSERT_EQ(id, 0);
        std::vector<int> states;
        ASSERT_EQ(wait_end(id, &states), JOB_FAILED) << spindrel_result(id);
        EXPECT_EQ(states.back(), JOB_FAILED);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        EXPECT_EQ(parsed(spindrel_progress(id))["state"], JOB_FAILED);
        spindrel_free(id);
        EXPECT_EQ(spindrel_status(id), -1);
        EXPECT_EQ(listing(dir), before);
        EXPECT_EQ(read_file(in), in_bytes);
        EXPECT_EQ(read_file(existing), existing_bytes);
    }
}

// A full disk, on a small tmpfs of its own (mounting needs root).
TEST_F(Jobs, FullDiskFailsWithTheWriteErrorAndLeavesNoFile)
{
    std::string mnt = out("small");
    mkdir(mnt.c_str(), 0755);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount(at.c_str()); }
    } unmount{mnt};
    std::string o = mnt + "/out.mkv";
    int id = spindrel_start(media("long.mp4").c_str(), o.c_str(), 90);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(wait_end(id), JOB_FAILED);
    EXPECT_EQ(std::string(spindrel_result(id)), failed_text("write: No space left on device"));
    spindrel_free(id);
    EXPECT_TRUE(listing(mnt).empty());
}

// ---- start's answers ----

TEST_F(Jobs, StartRefusesBadArgumentsWithoutTakingASlot)
{
    std::string in = media("land.mp4"), o = out("out.mp4");
    std::string too_long = "/" + std::string(PATH_FIELD - 1, 'a'); // 1,200 bytes
    std::string tab = out("clip\t.mp4"), newline = out("clip\n.mp4"), low = out("\x01.mp4"),
                unit_separator = out("a\x1f.mp4");
    // Within the field, but past the room in the result once escaped.
    std::string quotes = out(std::string(1025, '"').insert(200, "/").insert(400, "/") + ".mp4");
    struct {
        const char *what;
        const char *in, *out;
        int degrees;
    } cases[] = {
        {"null input", nullptr, o.c_str(), 90},
        {"null output", in.c_str(), nullptr, 90},
        {"empty input", "", o.c_str(), 90},
        {"empty output", in.c_str(), "", 90},
        {"input beyond its field", too_long.c_str(), o.c_str(), 90},
        {"output beyond its field", in.c_str(), too_long.c_str(), 90},
        // Names the result could not name exactly: its escaping drops
        // control bytes (clip<TAB>.mp4 would read as another user's
        // clip.mp4) and cuts what does not fit.
        {"output with a tab", in.c_str(), tab.c_str(), 90},
        {"output with a newline", in.c_str(), newline.c_str(), 90},
        {"output with 0x01", in.c_str(), low.c_str(), 90},
        {"output with 0x1F", in.c_str(), unit_separator.c_str(), 90},
        {"output escaped beyond the result", in.c_str(), quotes.c_str(), 90},
        {"45 degrees", in.c_str(), o.c_str(), 45},
        {"1 degree", in.c_str(), o.c_str(), 1},
        {"-1 degree", in.c_str(), o.c_str(), -1},
        {"91 degrees", in.c_str(), o.c_str(), 91},
        {"INT_MAX degrees", in.c_str(), o.c_str(), INT_MAX},
        {"INT_MIN degrees", in.c_str(), o.c_str(), INT_MIN},
    };
    for (auto &c : cases) {
        EXPECT_EQ(spindrel_start(c.in, c.out, c.degrees), SPINDREL_START_BAD_ARGUMENT) << c.what;
        EXPECT_EQ(spindrel_status(0), -1) << c.what;
        EXPECT_EQ(spindrel_status(1), -1) << c.what;
    }
    EXPECT_TRUE(listing(dir).empty());
}

TEST_F(Jobs, DegreesAreNormalisedToAQuarterTurn)
{
    const int cases[][2] = {{0, 0},      {90, 90},    {-90, 270},       {-180, 180}, {-270, 90},
                            {360, 0},    {-360, 0},   {450, 90},        {-720, 0},   {900, 180},
                            {INT_MAX / 90 * 90, (INT_MAX / 90 * 90) % 360},
                            {INT_MIN / 90 * 90, ((INT_MIN / 90 * 90) % 360 + 360) % 360}};
    std::string in = media("long.mp4"), o = out("out.mp4");
    for (auto &c : cases) {
        int id = spindrel_start(in.c_str(), o.c_str(), c[0]);
        ASSERT_EQ(id, 0) << c[0];
        // Read while it opens or runs, when the result holds the full text.
        json r = parsed(spindrel_result(id));
        if (r["state"] != JOB_FAILED) {
            EXPECT_EQ(r["degrees"], c[1]) << c[0];
        }
        EXPECT_EQ(r["ok"], false);
        spindrel_free(id);
        EXPECT_FALSE(exists(o));
    }
}

// A field of 1,200 bytes holds a path of 1,199 bytes: both paths reach the
// job whole (the input through "./" steps that name the same clip).
TEST_F(Jobs, PathsThatFillTheirFieldReachTheJobWhole)
{
    std::string clip = media("land.mp4");
    std::string folder = clip.substr(0, clip.rfind('/') + 1), name = clip.substr(clip.rfind('/') + 1);
    // "./" steps fill the room; a doubled slash evens out an odd remainder.
    auto filled = [](std::string folder, const std::string &name) {
        size_t room = PATH_FIELD - 1 - folder.size() - name.size();
        if (room % 2)
            folder += "/";
        while (folder.size() + name.size() < PATH_FIELD - 1)
            folder += "./";
        return folder + name;
    };
    std::string in = filled(folder, name), o = filled(dir + "/", "out.mkv");
    ASSERT_EQ(in.size(), PATH_FIELD - 1);
    ASSERT_EQ(o.size(), PATH_FIELD - 1);
    int id = spindrel_start(in.c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    // The result names the file by the absolute path resolved at start.
    EXPECT_EQ(parsed(spindrel_result(id))["out_path"], dir + "/out.mkv");
    EXPECT_EQ(parsed(spindrel_result(id))["frames"], 25);
    spindrel_free(id);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.mkv"});
}

// The folder is resolved when the job opens: one whose absolute path the
// result could not name exactly (reached through a link or the working
// folder) fails the job before any file is made.
TEST_F(Jobs, AFolderTheResultCouldNotNameFailsTheJob)
{
    std::string quotes = dir;
    for (int i = 0; i < 4; i++) // 1,004 bytes more, 2,008 once escaped
        quotes += "/" + std::string(250, '"');
    std::string tab = dir + "/in\tside";
    struct {
        const char *what;
        std::string folder;
        const char *error;
    } cases[] = {
        {"a control byte", tab, "output path has a control byte"},
        {"escaped beyond the result", quotes, "output path too long"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("mkdir -p '" + c.folder + "'").c_str());
        std::string link = out("link");
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.folder.c_str(), link.c_str()), 0);
        int id = spindrel_start(media("land.mp4").c_str(), (link + "/out.mp4").c_str(), 90);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_FAILED);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        spindrel_free(id);
        EXPECT_TRUE(listing(c.folder).empty());
    }
}

TEST_F(Jobs, TwoSlotsTheLowestFreeFirstAndAThirdStartRefused)
{
    std::string in = media("long.mp4");
    std::string a = out("a.mp4"), b = out("b.mp4"), c = out("c.mp4");
    EXPECT_EQ(spindrel_start(in.c_str(), a.c_str(), 90), 0);
    EXPECT_EQ(spindrel_start(in.c_str(), b.c_str(), 90), 1);
    EXPECT_EQ(spindrel_start(in.c_str(), c.c_str(), 90), SPINDREL_START_BUSY);
    for (int bad : {-1, 2, INT_MIN, INT_MAX}) {
        EXPECT_EQ(spindrel_status(bad), -1);
        EXPECT_STREQ(spindrel_progress(bad), "{\"error\":\"bad id\"}");
        EXPECT_STREQ(spindrel_result(bad), "{\"error\":\"bad id\"}");
        spindrel_cancel(bad);
        spindrel_free(bad);
    }
    EXPECT_NE(spindrel_status(0), -1);
    EXPECT_NE(spindrel_status(1), -1);

    spindrel_free(0);
    EXPECT_EQ(spindrel_status(0), -1);
    EXPECT_EQ(spindrel_start(in.c_str(), c.c_str(), 90), 0) << "the freed slot is reused";
    spindrel_free(1);
    EXPECT_EQ(spindrel_start(in.c_str(), b.c_str(), 180), 1);
    // out_path is filled in once the job has created its file.
    ASSERT_TRUE(wait_running(1));
    EXPECT_EQ(parsed(spindrel_result(1))["out_path"], b);
    spindrel_free(0);
    spindrel_free(1);
    spindrel_free(1); // a second free does nothing
    EXPECT_EQ(spindrel_start(in.c_str(), a.c_str(), 0), 0);
    spindrel_free(0);
    EXPECT_TRUE(listing(dir).empty());
}

// ---- Cancel and free of running jobs ----

TEST_F(Jobs, ProgressGrowsWhileRunningAndCancelEndsTheJobAsCancelled)
{
    std::string o = out("out.mp4");
    // The clip's duration as the probe reads it: libavformat 58 reads this
    // clip as 120,022 ms, later versions as 120,000.
    const long long total = probe_duration_ms(media("long.mp4"));
    ASSERT_GE(total, 120000);
    int id = spindrel_start(media("long.mp4").c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(wait_running(id)) << spindrel_result(id);

    // A running job's progress: counters that only grow, the percent made
    // of them, its result the full text with ok false.
    long long frames = 0, processed = 0;
    for (int i = 0; i < 20; i++) {
        json p = parsed(spindrel_progress(id));
        ASSERT_EQ(p["state"], SPINDREL_JOB_RUNNING);
        EXPECT_EQ(p["total_ms"], total);
        EXPECT_GE(p["frames"].get<long long>(), frames);
        EXPECT_GE(p["processed_ms"].get<long long>(), processed);
        frames = p["frames"], processed = p["processed_ms"];
        // The text may combine counters read a moment apart.
        EXPECT_NEAR(p["percent"].get<double>(), processed * 100.0 / total, 0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    json r = parsed(spindrel_result(id));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["out_path"], o);
    EXPECT_EQ(r["degrees"], 90);

    auto t0 = Clock::now();
    spindrel_cancel(id);
    spindrel_cancel(id);
    ASSERT_EQ(wait_end(id), JOB_FAILED);
    std::printf("cancel to failed: %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(std::string(spindrel_result(id)), failed_text("cancelled"));
    json p = parsed(spindrel_progress(id));
    EXPECT_LT(p["frames"].get<long long>(), 3000) << "it stopped before the clip's end";
    spindrel_free(id);
    EXPECT_TRUE(listing(dir).empty());
}

// A 10-bit job whose every packet comes from the encoder's flush, cancelled
// once the first is written: it ends cancelled, without draining the rest,
// and leaves nothing. (How soon, at 8K, bench/cancel_latency.c measures.)
TEST_F(Jobs, CancelDuringTheEncodersFlushEndsTheJobAsCancelled)
{
    std::string o = out("out.mp4");
    // A job that races to its end between two polls cancels nothing; it is
    // run again, a few times at most.
    bool cancelled = false;
    for (int attempt = 0; attempt < 5 && !cancelled; attempt++) {
        int id = spindrel_start(media("ten_bit_flush.mkv").c_str(), o.c_str(), 90);
        ASSERT_EQ(id, 0);
        if (wait_running(id))
            spindrel_cancel(id);
        int end = wait_end(id);
        ASSERT_NE(end, INT_MIN) << "the job did not end";
        if (end == JOB_FAILED) {
            EXPECT_EQ(std::string(spindrel_result(id)), failed_text("cancelled"));
            cancelled = true;
        } else {
            ASSERT_EQ(end, JOB_DONE) << spindrel_result(id);
        }
        spindrel_free(id);
        if (cancelled)
            EXPECT_TRUE(listing(dir).empty());
        else
            ASSERT_EQ(unlink(o.c_str()), 0);
    }
    EXPECT_TRUE(cancelled) << "every run ended before its cancel";
}

// A cancelled job ends without waiting for its encoder, which may still be
// busy inside libx265: the free returns, and a job started in the same slot
// right after runs to its end beside the encoder still closing.
TEST_F(Jobs, AJobCancelledWhileItsEncoderIsBusyLeavesItsSlotToTheNextJob)
{
    std::string o = out("out.mp4"), next = out("next.mp4");
    for (int attempt = 0; attempt < 3; attempt++) {
        int id = spindrel_start(media("ten_bit_flush.mkv").c_str(), o.c_str(), 90);
        ASSERT_EQ(id, 0);
        if (wait_running(id))
            spindrel_cancel(id);
        ASSERT_NE(wait_end(id), INT_MIN) << "the job did not end";
        spindrel_free(id);
        unlink(o.c_str());
        id = spindrel_start(media("ten_bit_flush.mkv").c_str(), next.c_str(), 90);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
        spindrel_free(id);
        ASSERT_EQ(unlink(next.c_str()), 0);
    }
}

// start claims the slot and returns; the worker does the opening. An input
// that cannot be opened yet (a FIFO with no writer) keeps the job opening,
// and cancel and free still stop it.
TEST_F(Jobs, StartReturnsWhileTheInputCannotBeOpenedYetAndCancelStopsIt)
{
    std::string fifo = out("in.fifo"), o = out("out.mkv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int id = spindrel_start(fifo.c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(spindrel_status(id), SPINDREL_JOB_OPENING);
    // A writer that leaves at once: the job reads an empty input and fails.
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(wait_end(id), JOB_FAILED);
    EXPECT_NE(parsed(spindrel_result(id))["error"], "");
    spindrel_free(id);
    EXPECT_EQ(listing(dir), std::set<std::string>{"in.fifo"});

    // One that never gets a writer still stops when cancelled, and a free
    // stops it too.
    for (bool cancel_first : {true, false}) {
        id = spindrel_start(fifo.c_str(), o.c_str(), 90);
        ASSERT_EQ(id, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (cancel_first) {
            spindrel_cancel(id);
            ASSERT_EQ(wait_end(id), JOB_FAILED);
            EXPECT_EQ(std::string(spindrel_result(id)), failed_text("cancelled"));
        }
        spindrel_free(id);
        EXPECT_EQ(spindrel_status(id), -1);
        EXPECT_EQ(listing(dir), std::set<std::string>{"in.fifo"});
    }
}

// The CPUs of every thread of the process that are outside allowed, one
// line a thread ("tid: cpu cpu"); threads that end meanwhile are passed over.
static std::string threads_outside(const cpu_set_t &allowed)
{
    std::string outside;
    for (const std::string &name : listing("/proc/self/task")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(std::atoi(name.c_str()), sizeof set, &set) != 0)
            continue;
        std::string cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &set) && !CPU_ISSET(cpu, &allowed))
                cpus += " " + std::to_string(cpu);
        if (!cpus.empty())
            outside += name + ":" + cpus + "\n";
    }
    return outside;
}

// A host that narrows its CPUs keeps every thread of a job inside them:
// libx265's workers pin themselves through libnuma to their whole node
// unless the encoder runs without its pool. The input is a FIFO with its
// last quarter held back, so that the affinities are read while the 10-bit
// encoder runs and has written packets.
TEST_F(Jobs, EveryThreadOfATenBitJobStaysInsideTheHostsCpus)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int count = CPU_COUNT(&before);
    if (count < 2)
        GTEST_SKIP() << "one CPU: there is no narrower set to keep the job in";
    // Two CPUs of the host's, or one of two: fewer than the process had.
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < std::min(2, count - 1); cpu++)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &narrowed);
            kept++;
        }
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{before};
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);

    const std::string clip = read_file(media("ten_bit_4s.mkv"));
    ASSERT_GT(clip.size(), 4096u);
    std::string fifo = out("in.fifo"), o = out("out.mkv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int id = spindrel_start(fifo.c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const size_t head = clip.size() * 3 / 4;
    std::atomic<bool> release{false};
    std::thread feeder([&] {
        auto write_all = [&](size_t from, size_t to) {
            while (from < to) {
                ssize_t n = write(fd, clip.data() + from, to - from);
                if (n <= 0)
                    return;
                from += (size_t)n;
            }
        };
        write_all(0, head);
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        write_all(head, clip.size());
        close(fd);
    });
    const bool running = wait_running(id);
    const std::string outside = threads_outside(narrowed);
    release = true;
    feeder.join();
    EXPECT_TRUE(running) << "the job ended before its encoder wrote a packet";
    EXPECT_EQ(outside, "") << "threads with CPUs outside the host's";
    EXPECT_EQ(wait_end(id), SPINDREL_JOB_DONE) << spindrel_result(id);
    spindrel_free(id);
}

TEST_F(Jobs, CancelBeforeTheJobOpensEndsItAsCancelled)
{
    std::string o = out("out.mkv");
    for (int i = 0; i < 5; i++) {
        int id = spindrel_start(media("long.mp4").c_str(), o.c_str(), 270);
        ASSERT_EQ(id, 0);
        spindrel_cancel(id);
        ASSERT_EQ(wait_end(id), JOB_FAILED);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text("cancelled"));
        spindrel_free(id);
        EXPECT_TRUE(listing(dir).empty());
    }
}

TEST_F(Jobs, FreeOfARunningJobReturnsAfterTheWorkerStoppedAndTheFileIsGone)
{
    int threads = thread_count();
    std::string a = out("a.mp4"), b = out("b.mkv");
    ASSERT_EQ(spindrel_start(media("long.mp4").c_str(), a.c_str(), 90), 0);
    ASSERT_EQ(spindrel_start(media("long.mp4").c_str(), b.c_str(), 180), 1);
    ASSERT_TRUE(wait_running(0));
    ASSERT_TRUE(wait_running(1));
    // A running job writes a temporary of its own, without a name where the
    // file system allows, else a hidden one; its name comes at the end.
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(listing(dir).size() + unnamed_files_in(dir), 2u);
    spindrel_free(1);
    EXPECT_EQ(spindrel_status(1), -1);
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(spindrel_status(0), SPINDREL_JOB_RUNNING) << "the other job runs on";
    spindrel_free(0);
    EXPECT_EQ(spindrel_status(0), -1);
    EXPECT_TRUE(listing(dir).empty());
    EXPECT_EQ(thread_count_settled(threads), threads) << "every thread of both jobs has ended";
    // Nothing comes back later either.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(listing(dir).empty());
}

// A job writes out_path only once it has created the file, so a free that
// comes first never deletes a file the job did not make.
TEST_F(Jobs, FreeRightAfterStartNeverDeletesAFileTheJobDidNotCreate)
{
    std::string o = out("existing.mp4");
    std::system(("cp " + q(media("land.mp4")) + " " + q(o)).c_str());
    std::string bytes = read_file(o);
    for (int i = 0; i < 20; i++) {
        const char *in = i % 2 ? "land.mp4" : "missing.mp4";
        ASSERT_EQ(spindrel_start(media(in).c_str(), o.c_str(), 90), 0);
        if (i % 4 < 2)
            std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
        spindrel_free(0);
        ASSERT_EQ(read_file(o), bytes) << "round " << i;
    }
    // And a job freed at once leaves nothing of its own behind.
    std::string fresh = out("fresh.mp4");
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(spindrel_start(media("land.mp4").c_str(), fresh.c_str(), 90), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
        spindrel_free(0);
        ASSERT_FALSE(exists(fresh)) << "round " << i;
    }
}

TEST_F(Jobs, CancelAfterTheEndChangesNothing)
{
    std::string o = out("out.mkv");
    int id = spindrel_start(media("land.mp4").c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE);
    std::string result = spindrel_result(id);
    spindrel_cancel(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(spindrel_status(id), JOB_DONE);
    EXPECT_EQ(std::string(spindrel_result(id)), result);
    spindrel_free(id);
    EXPECT_TRUE(exists(o));
}

// ---- Threads ----

// Four hosts' threads share the two slots, each driving the jobs it got;
// two more read the state of both slots all the while.
TEST_F(Jobs, StartFreeAndQueriesFromSeveralThreads)
{
    std::atomic<bool> stop{false};
    std::atomic<int> done{0}, refused{0};
    std::vector<std::thread> pool;
    std::vector<std::string> errors(4);
    for (int t = 0; t < 4; t++)
        pool.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                std::string o = out("t" + std::to_string(t) + "_" + std::to_string(round) + ".mkv");
                int id;
                while ((id = spindrel_start(media("land.mp4").c_str(), o.c_str(), 90 * t)) == SPINDREL_START_BUSY) {
                    refused++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (id != 0 && id != 1) {
                    errors[t] += "start " + std::to_string(id) + "; ";
                    return;
                }
                int s = wait_end(id);
                std::string p = spindrel_progress(id), r = spindrel_result(id);
                json jr = json::accept(r) ? json::parse(r) : json();
                if (s != JOB_DONE || !json::accept(p) || jr.value("frames", 0) != 25 ||
                    jr.value("out_path", "") != o)
                    errors[t] += r + "; ";
                else
                    done++;
                spindrel_free(id);
            }
        });
    for (int t = 0; t < 2; t++)
        pool.emplace_back([&] {
            while (!stop) {
                for (int id = 0; id < 2; id++) {
                    int s = spindrel_status(id);
                    EXPECT_TRUE(s == -1 || (s >= 1 && s <= JOB_FAILED)) << s;
                }
                std::this_thread::yield();
            }
        });
    for (int t = 0; t < 4; t++)
        pool[t].join();
    stop = true;
    for (size_t t = 4; t < pool.size(); t++)
        pool[t].join();
    for (auto &e : errors)
        EXPECT_EQ(e, "");
    EXPECT_EQ(done, 12);
    EXPECT_EQ(listing(dir).size(), 12u);
    std::printf("12 jobs on 4 threads, %d starts refused while both slots were held\n",
                refused.load());
}

// ---- Damaged inputs: every job ends, done or failed ----

class DamagedClip : public Jobs, public ::testing::WithParamInterface<const char *> {};

TEST_P(DamagedClip, JobEndsDoneOrFailed)
{
    std::string o = out("out.mp4");
    int id = spindrel_start(media(std::string("broken/") + GetParam()).c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    int s = wait_end(id);
    ASSERT_TRUE(s == JOB_DONE || s == JOB_FAILED) << "state " << s;
    json r = parsed(spindrel_result(id));
    if (s == JOB_FAILED) {
        EXPECT_NE(r["error"], "");
    } else {
        EXPECT_EQ(r["out_size_bytes"], file_size(o));
    }
    spindrel_free(id);
    EXPECT_EQ(exists(o), s == JOB_DONE);
}

INSTANTIATE_TEST_SUITE_P(Broken, DamagedClip,
                         ::testing::Values("cut_in_media.mp4", "cut_before_index.mp4",
                                           "cut_half.mkv", "mutated_media.mp4",
                                           "mutated_index.mp4", "mutated.mkv",
                                           "mutated_mpeg4.mp4"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// ---- The lossless turn as an edit of boxes ----

// Each video stream's rotation as ffprobe reads it, clockwise (ffprobe
// gives the angle counter-clockwise), in stream order; 0 without a matrix.
std::vector<int> video_rotations(const Reading &r)
{
    std::vector<int> out;
    for (auto &s : r.streams) {
        if (s["codec_type"] != "video")
            continue;
        int rot = 0;
        for (auto &d : s.value("side_data_list", json::array()))
            if (d.contains("rotation"))
                rot = d["rotation"].get<int>();
        out.push_back(((-rot) % 360 + 360) % 360);
    }
    return out;
}

// The file's bytes with its moov left out, and where the moov was.
std::string without_index(const std::string &path, size_t *index_at)
{
    std::string d = read_file(path);
    std::vector<uint64_t> sizes;
    std::vector<std::string> b = top_boxes(path, &sizes);
    size_t at = 0;
    for (size_t i = 0; i < b.size(); i++) {
        if (b[i] == "moov") {
            *index_at = at;
            return d.substr(0, at) + d.substr(at + sizes[i]);
        }
        at += sizes[i];
    }
    *index_at = std::string::npos;
    return d;
}

size_t bytes_differing(const std::string &a, const std::string &b)
{
    size_t n = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
        n += a[i] != b[i];
    return n;
}

struct BoxCase {
    const char *name;
    const char *in;
    int degrees;
    const char *ext;
    std::vector<int> rotations; // each video stream's, clockwise, after the turn
};

const BoxCase kBoxes[] = {
    {"upright_first_0", "boxes_up_first.mp4", 0, ".mp4", {0}},
    {"upright_first_90", "boxes_up_first.mp4", 90, ".mp4", {90}},
    {"upright_first_180", "boxes_up_first.mp4", 180, ".mp4", {180}},
    {"upright_first_270", "boxes_up_first.mp4", 270, ".mp4", {270}},
    {"upright_last_0", "boxes_up_last.mp4", 0, ".mp4", {0}},
    {"upright_last_90", "boxes_up_last.mp4", 90, ".mp4", {90}},
    {"upright_last_180", "boxes_up_last.mp4", 180, ".mov", {180}},
    {"upright_last_270", "boxes_up_last.mp4", 270, ".m4v", {270}},
    {"portrait_first_0", "boxes_portrait_first.mp4", 0, ".mp4", {90}},
    {"portrait_first_90", "boxes_portrait_first.mp4", 90, ".mp4", {180}},
    {"portrait_first_180", "boxes_portrait_first.mp4", 180, ".mp4", {270}},
    {"portrait_first_270", "boxes_portrait_first.mp4", 270, ".mp4", {0}},
    {"portrait_last_0", "boxes_portrait_last.mp4", 0, ".mp4", {90}},
    {"portrait_last_90", "boxes_portrait_last.mp4", 90, ".mp4", {180}},
    {"portrait_last_180", "boxes_portrait_last.mp4", 180, ".mp4", {270}},
    {"portrait_last_minus90", "boxes_portrait_last.mp4", -90, ".mp4", {0}},
    {"two_video_tracks_each_turned_from_its_own", "boxes_two_video.mp4", 90, ".mp4", {90, 180}},
    {"fragmented_90", "boxes_fragmented.mp4", 90, ".mp4", {90}},
    {"fragmented_270", "boxes_fragmented.mp4", 270, ".mp4", {270}},
    {"mov_90", "boxes_land.mov", 90, ".mov", {90}},
    {"mov_with_timecode_and_language", "boxes_timecode.mov", 90, ".mov", {90}},
    {"three_gp_180", "boxes_land.3gp", 180, ".mp4", {180}},
    {"sizes_of_64_bits", "boxes_sound_64bit_size.mp4", 90, ".mp4", {90}},
    {"last_box_of_size_0", "boxes_sound_zero_last.mp4", 90, ".mp4", {90}},
    {"dolby_vision_hevc", "boxes_dolby_vision.mp4", 90, ".mp4", {90}},
};

void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }

class BoxEdit : public Jobs, public ::testing::WithParamInterface<BoxCase> {};

// The output is the source's bytes: from an index-first source all but at
// most 36 bytes for each video track; from an index-last one the index
// moves in front and every other byte is the source's. Both read back with
// the new turn and decode every frame.
TEST_P(BoxEdit, KeepsEveryByteButTheMatricesAndPutsTheIndexFirst)
{
    const BoxCase &c = GetParam();
    std::string in = media(c.in), o = out(std::string("out") + c.ext);
    if (!exists(in))
        GTEST_SKIP() << c.in << " not made (no libx265, or no Dolby Vision record)";
    Reading src = ffprobe(in);
    ASSERT_NE(src.video(), nullptr);
    int id = spindrel_start_with(in.c_str(), o.c_str(), c.degrees, "{\"mode\":\"lossless\"}");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    json r = parsed(spindrel_result(id));
    // Progress counts the bytes written: at the end, the whole length.
    json p = parsed(spindrel_progress(id));
    EXPECT_EQ(p["processed_ms"], p["total_ms"]) << p.dump();
    EXPECT_GT(p["total_ms"].get<long long>(), 0);
    spindrel_free(id);

    bool first = index_in_front(in);
    ASSERT_TRUE(r.contains("edited")) << r.dump();
    EXPECT_EQ(r["edited"]["index_moved"], !first);
    EXPECT_EQ(r["edited"]["in_place"], false);
    EXPECT_LE(r["edited"]["matrices"].get<int>(), (int)c.rotations.size());
    EXPECT_EQ(r["out_size_bytes"], file_size(in));
    EXPECT_EQ(file_size(o), file_size(in));
    EXPECT_EQ(r["frames"], src.frames());
    std::string a = read_file(in), b = read_file(o);
    // What no muxer would write again stays: Dolby Vision's configuration,
    // the user data, the sample entries.
    for (const char *kept : {"dvvC", "dvcC", "udta", "hvcC", "avcC", "mp4a", "tmcd"})
        EXPECT_EQ(a.find(kept) != std::string::npos, b.find(kept) != std::string::npos) << kept;
    if (first) {
        EXPECT_LE(bytes_differing(a, b), 36 * c.rotations.size());
    } else {
        EXPECT_TRUE(index_in_front(o));
        size_t at_in, at_out;
        std::string media_in = without_index(in, &at_in), media_out = without_index(o, &at_out);
        EXPECT_EQ(media_in == media_out, true) << "every byte but the index's";
    }

    Reading got = ffprobe(o);
    EXPECT_EQ(video_rotations(got), c.rotations);
    EXPECT_EQ(probe_rotation(o), c.rotations[0]);
    ASSERT_EQ(got.streams.size(), src.streams.size());
    for (size_t i = 0; i < src.streams.size(); i++)
        EXPECT_EQ(got.streams[i].value("nb_read_frames", ""), src.streams[i].value("nb_read_frames", ""))
            << "stream " << i;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + q(o) + " -map 0 -f null - 2>&1"), "");
    EXPECT_EQ(packet_sums(o), packet_sums(in));
}

INSTANTIATE_TEST_SUITE_P(Sources, BoxEdit, ::testing::ValuesIn(kBoxes),
                         [](const auto &info) { return std::string(info.param.name); });

// In place the file itself takes the matrices: at most 36 bytes for each
// video track change, nothing moves (an index after the media stays there).
TEST_F(Jobs, InPlaceWritesOnlyTheMatricesIntoTheFileItself)
{
    struct {
        const char *in;
        int degrees;
        std::vector<int> rotations;
    } cases[] = {
        {"boxes_up_last.mp4", 90, {90}},
        {"boxes_portrait_first.mp4", 270, {0}},
        {"boxes_two_video.mp4", 180, {180, 270}},
        {"boxes_fragmented.mp4", 90, {90}},
        {"boxes_land.3gp", 90, {90}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string f = out(c.in);
        ASSERT_EQ(std::system(("cp " + q(media(c.in)) + " " + q(f)).c_str()), 0);
        std::string before = read_file(f);
        int id = spindrel_start_with(f.c_str(), f.c_str(), c.degrees,
                                     "{\"mode\":\"lossless\",\"in_place\":true}");
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
        json r = parsed(spindrel_result(id));
        spindrel_free(id);
        EXPECT_EQ(r["edited"]["in_place"], true);
        EXPECT_EQ(r["edited"]["index_moved"], false);
        EXPECT_EQ(r["out_size_bytes"], (long long)before.size());
        std::string after = read_file(f);
        EXPECT_EQ(after.size(), before.size());
        EXPECT_LE(bytes_differing(before, after), 36 * c.rotations.size());
        EXPECT_EQ(video_rotations(ffprobe(f)), c.rotations);
        EXPECT_EQ(packet_sums(f), packet_sums(media(c.in)));
        EXPECT_EQ(listing(dir), std::set<std::string>{c.in});
        unlink(f.c_str());
    }
}

// What cannot be written in place leaves the file as it was.
TEST_F(Jobs, InPlaceRefusesWhatItCannotWriteThatWay)
{
    const FailCase cases[] = {
        {"output elsewhere", "boxes_up_last.mp4", "other.mp4", "in place: the output is not the input"},
        {"not of the family", "subs.mkv", "", "in place: the input is not an MP4 or MOV file"},
        {"mirrored", "hflip.mp4", "", "mirrored display matrix"},
        {"an index past the end", "boxes_past_end.mp4", "",
         "lossless turn: a box runs past the end of the file"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = out(c.in), to = *c.out ? out(c.out) : f;
        ASSERT_EQ(std::system(("cp " + q(media(c.in)) + " " + q(f)).c_str()), 0);
        std::string before = read_file(f);
        std::set<std::string> names = listing(dir);
        int id = spindrel_start_with(f.c_str(), to.c_str(), 90,
                                     "{\"mode\":\"lossless\",\"in_place\":true}");
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_FAILED) << spindrel_result(id);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        spindrel_free(id);
        EXPECT_EQ(read_file(f), before);
        EXPECT_EQ(listing(dir), names);
        unlink(f.c_str());
    }
    // Only the lossless turn writes in place.
    std::string f = media("boxes_up_last.mp4");
    EXPECT_EQ(spindrel_start_with(f.c_str(), f.c_str(), 90, "{\"in_place\":true}"),
              SPINDREL_START_BAD_OPTION_VALUE);
    // Root writes through any permission bits; anyone else is refused.
    if (geteuid() != 0) {
        std::string ro = out("ro.mp4");
        ASSERT_EQ(std::system(("cp " + q(f) + " " + q(ro) + " && chmod 444 " + q(ro)).c_str()), 0);
        int id = spindrel_start_with(ro.c_str(), ro.c_str(), 90,
                                     "{\"mode\":\"lossless\",\"in_place\":true}");
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_FAILED);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text("in place: no write permission"));
        spindrel_free(id);
    }
}

// A file whose boxes cannot be read whole is refused, saying why, and
// leaves nothing behind; these are files the demuxer itself still opens.
TEST_F(Jobs, BoxEditRefusesBoxesItCannotReadWhole)
{
    const FailCase cases[] = {
        {"cut in its media", "boxes_truncated.mp4", "o.mp4",
         "lossless turn: a box runs past the end of the file"},
        {"index size past the end", "boxes_past_end.mp4", "o.mp4",
         "lossless turn: a box runs past the end of the file"},
        {"track header past its track", "boxes_past_parent.mp4", "o.mp4",
         "lossless turn: a box runs past its parent"},
        {"size 0 inside the index", "boxes_zero_inside.mp4", "o.mp4",
         "lossless turn: a box of size 0 inside the movie index"},
        {"chunk offset past the end", "boxes_offset_past_end.mp4", "o.mp4",
         "lossless turn: a chunk offset points past the end of the file"},
        {"chunk offset into the index", "boxes_offset_into_index.mp4", "o.mp4",
         "lossless turn: a chunk offset points into the movie index"},
        {"two indexes", "boxes_two_indexes.mp4", "o.mp4", "lossless turn: two movie indexes"},
        {"track header cut short", "boxes_short_track_header.mp4", "o.mp4",
         "lossless turn: a track header is too short"},
        {"too many boxes", "boxes_too_many_boxes.mp4", "o.mp4",
         "lossless turn: too many boxes in the movie index"},
    };
    std::set<std::string> before = listing(dir);
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.what);
        int id = spindrel_start_with(media(c.in).c_str(), out(c.out).c_str(), 90,
                                     "{\"mode\":\"lossless\"}");
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_FAILED) << spindrel_result(id);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        spindrel_free(id);
        EXPECT_EQ(listing(dir), before);
    }
}

// ---- The variant ----

TEST(EngineVersion, NamesThePosixEngineAndTheLibavformatItWasBuiltWith)
{
    std::string want = "1.0.0 (POSIX, libavformat " + std::to_string(LIBAVFORMAT_VERSION_MAJOR) +
                       "." + std::to_string(LIBAVFORMAT_VERSION_MINOR) + "." +
                       std::to_string(LIBAVFORMAT_VERSION_MICRO) + ")";
    const char *a = spindrel_version();
    EXPECT_EQ(a, spindrel_version());
    EXPECT_EQ(std::string(a), want);
}

} // namespace
