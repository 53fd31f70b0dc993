// The eight exports as a host uses them, through the built shared library,
// on media made by real encoders and muxers (make_fixtures.sh).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/version.h>
}

#include "ffmpeg_quirks.h"
#include "spindrel.h"

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
#define SPINDREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPINDREL_UNDER_ASAN 1
#endif
#endif
#ifndef SPINDREL_UNDER_ASAN
#define SPINDREL_UNDER_ASAN 0
#endif

namespace {

std::string media(const std::string &name)
{
    const char *dir = std::getenv("SPINDREL_MEDIA");
    return std::string(dir ? dir : "media") + "/" + name;
}

// Every probe text must parse as JSON (nlohmann also rejects bad UTF-8).
std::string probe(const char *path)
{
    std::string text = spindrel_probe(path);
    EXPECT_TRUE(json::accept(text)) << text;
    return text;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// ffprobe's reading of a fixture, recorded when the media were made.
struct Facts {
    long long duration_ms = 0;
    std::vector<long long> bitrate;
    std::optional<long long> matrix_reads; // first video stream's matrix
};

Facts ffprobe_facts(const std::string &name)
{
    std::ifstream in(media(name) + ".ffprobe.json");
    json j = json::parse(in);
    Facts f;
    if (j["format"].contains("duration")) {
        // "S.UUUUUU" seconds: exact microseconds, truncated to milliseconds.
        std::string d = j["format"]["duration"];
        d.erase(d.find('.'), 1);
        f.duration_ms = std::stoll(d) / 1000;
    }
    for (auto &s : j["streams"]) {
        f.bitrate.push_back(s.contains("bit_rate") ? std::stoll(s["bit_rate"].get<std::string>())
                                                   : 0);
        if (f.bitrate.size() == 1 && s.contains("side_data_list"))
            for (auto &sd : s["side_data_list"])
                if (sd.contains("rotation"))
                    f.matrix_reads = sd["rotation"].get<long long>();
    }
    return f;
}

struct Stream {
    const char *type;
    const char *codec;
    int width, height;
    const char *fps;
};

std::string entry(size_t i, const Stream &s, long long bitrate)
{
    return "{\"index\":" + std::to_string(i) + ",\"type\":\"" + s.type + "\",\"codec\":\"" +
           s.codec + "\",\"width\":" + std::to_string(s.width) +
           ",\"height\":" + std::to_string(s.height) + ",\"fps\":" + s.fps +
           ",\"bitrate\":" + std::to_string(bitrate) + "}";
}

std::string expected_text(const std::string &name, const char *format, int rotation,
                          const std::vector<Stream> &streams)
{
    Facts f = ffprobe_facts(name);
    std::string t = "{\"ok\":true,\"duration_ms\":" + std::to_string(f.duration_ms) +
                    ",\"format\":\"" + format + "\",\"size_bytes\":" +
                    std::to_string(file_size(media(name))) +
                    ",\"rotation\":" + std::to_string(rotation) + ",\"streams\":[";
    for (size_t i = 0; i < streams.size(); i++)
        t += (i ? "," : "") + entry(i, streams[i], f.bitrate.at(i));
    return t + "]}";
}

const char *const MP4 = "mov,mp4,m4a,3gp,3g2,mj2";

// ffprobe prints the angle of a matrix that holds none (NaN) as an integer:
// up to FFmpeg 6.0 the conversion gave INT64_MIN; from 6.1 (libavformat
// 60.16) ffprobe prints 0 for it.
const long long kNanRotationReads = QUIRK_FFPROBE_NAN_ANGLE_IS_ZERO ? 0 : LLONG_MIN;
const Stream V160 = {"video", "h264", 160, 120, "25.000"};

struct GoodCase {
    const char *file;
    const char *format;
    std::optional<long long> matrix_reads; // what the file really holds
    int rotation;
    std::vector<Stream> streams;
};

const GoodCase kGood[] = {
    {"h264_aac.mp4", MP4, {}, 0,
     {{"video", "h264", 320, 240, "25.000"}, {"audio", "aac", 0, 0, "0.000"}}},
    {"video.mp4", MP4, {}, 0, {V160}},
    {"rot_portrait.mp4", MP4, -90, 90, {V160}},
    {"rot_p90.mp4", MP4, 90, 270, {V160}},
    {"rot_180.mp4", MP4, -180, 180, {V160}},
    {"rot_m45_5.mp4", MP4, -45, 45, {V160}},
    {"rot_p45_5.mp4", MP4, 45, 315, {V160}},
    {"rot_degenerate.mp4", MP4, kNanRotationReads, 0, {V160}},
    {"rot_tag90.mov", MP4, 90, 270, {V160}},
    {"two_video.mp4", MP4, {}, 0, {V160, {"video", "h264", 64, 48, "25.000"}}},
    {"fps60.mp4", MP4, {}, 0, {{"video", "h264", 160, 120, "60.000"}}},
    {"fps_third.mp4", MP4, {}, 0, {{"video", "h264", 160, 120, "0.333"}}},
    {"fps_ntsc.mp4", MP4, {}, 0, {{"video", "h264", 160, 120, "29.970"}}},
    {"raw.h264", "h264", {}, 0, {V160}},
    {"audio.m4a", MP4, {}, 0, {{"audio", "aac", 0, 0, "0.000"}}},
    {"audio.mp3", "mp3", {}, 0, {{"audio", "mp3", 0, 0, "0.000"}}},
    {"subs.mkv", "matroska,webm", {}, 0, {V160, {"other", "subrip", 0, 0, "0.000"}}},
    {"nostreams.ffmeta", "ffmetadata", {}, 0, {}},
};

void PrintTo(const GoodCase &c, std::ostream *os) { *os << c.file; }

class ProbeGoodFile : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ProbeGoodFile, TextMatchesTheFileByteForByte)
{
    const GoodCase &c = GetParam();
    // Pin the matrix the muxer really wrote, not the one asked for.
    EXPECT_EQ(ffprobe_facts(c.file).matrix_reads, c.matrix_reads);
    EXPECT_EQ(probe(media(c.file).c_str()), expected_text(c.file, c.format, c.rotation, c.streams));
}

INSTANTIATE_TEST_SUITE_P(Media, ProbeGoodFile, ::testing::ValuesIn(kGood),
                         [](const auto &info) {
                             std::string n = info.param.file;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

TEST(Probe, RawStreamHasNoDurationAndReportsZero)
{
    EXPECT_EQ(ffprobe_facts("raw.h264").duration_ms, 0);
    EXPECT_EQ(json::parse(probe(media("raw.h264").c_str()))["duration_ms"], 0);
}

// A listing of many pcm_s16le streams cut short: the head as ffprobe reads
// the file, then the first entries, then the closing "]}", nothing more.
void expect_cut_listing(const std::string &name, size_t streams_in_file)
{
    std::string text = probe(media(name).c_str());
    ASSERT_LT(text.size(), 65536u);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
    // The listing stops at the first entry that leaves fewer than 513 bytes.
    EXPECT_GT(text.size() - 2, 65536u - 513);
    auto streams = json::parse(text)["streams"];
    ASSERT_GT(streams.size(), 100u);
    ASSERT_LT(streams.size(), streams_in_file);
    Facts f = ffprobe_facts(name);
    ASSERT_EQ(f.bitrate.size(), streams_in_file);
    std::string head = expected_text(name, "matroska,webm", 0, {});
    std::string listing;
    for (size_t i = 0; i < streams.size(); i++)
        listing += (i ? "," : "") + entry(i, {"audio", "pcm_s16le", 0, 0, "0.000"}, f.bitrate[i]);
    EXPECT_EQ(text, head.substr(0, head.size() - 2) + listing + "]}");
}

TEST(Probe, TooManyStreamsCutsTheListingButKeepsTheTail)
{
    expect_cut_listing("many.mkv", 700);
}

// A file with more streams than libavformat's limit of 1,000: up to FFmpeg
// 7.1.4 the open fails (ENOMEM); from 7.1.5 the Matroska demuxer opens the
// first 1,000 tracks instead. Micro releases share one libavformat version,
// so ffprobe, on the same libavformat, says which this one does.
TEST(Probe, MoreStreamsThanLibavformatTakesAnswerAsLibavformatDoes)
{
    std::ifstream in(media("toomany.mkv.ffprobe.json"));
    json j = json::parse(in);
    if (j.contains("error")) {
        std::string message = j["error"]["string"];
        EXPECT_EQ(probe(media("toomany.mkv").c_str()),
                  "{\"ok\":false,\"error\":\"open: " + message + "\"}");
    } else {
        ASSERT_EQ(j["format"]["nb_streams"], 1000);
        expect_cut_listing("toomany.mkv", 1000);
    }
}

struct BadCase {
    const char *what;
    std::string path;
    const char *text;
};

const char *const kInvalid = "{\"ok\":false,\"error\":\"open: Invalid data found when processing input\"}";
const char *const kTooLong = "{\"ok\":false,\"error\":\"open: File name too long\"}";
const char *const kMissing = "{\"ok\":false,\"error\":\"open: No such file or directory\"}";

// The same file, through 2,100 "./" components.
std::string long_name_of(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/') + 1), name;
    for (int i = 0; i < 2100; i++)
        name += "./";
    return dir + name + path.substr(path.rfind('/') + 1);
}

TEST(Probe, BadInputsAnswerInBand)
{
    const BadCase cases[] = {
        {"missing", "/nonexistent/clip.mp4", kMissing},
        {"missing with quote, backslash, non-UTF-8", "/nonexistent/a\"b\\c\xff.mp4", kMissing},
        {"directory", media("a_directory"), "{\"ok\":false,\"error\":\"open: Is a directory\"}"},
        {"empty file", media("empty.bin"), kInvalid},
        {"text file", media("text.txt"), kInvalid},
        {"truncated mp4", media("truncated.mp4"), kInvalid},
        {"random bytes", media("random.bin"), kInvalid},
        {"unknown protocol", "foo:" + media("video.mp4"), "{\"ok\":false,\"error\":\"open: Protocol not found\"}"},
        {"name beyond 4096 bytes", "/" + std::string(5000, 'a'), kTooLong},
        {"existing file named beyond 4096 bytes", long_name_of(media("video.mp4")), kTooLong},
    };
    for (const BadCase &c : cases)
        EXPECT_EQ(probe(c.path.c_str()), c.text) << c.what;
}

TEST(Probe, NullAndEmptyPathGiveTheEmptyPathText)
{
    const char *text = "{\"ok\":false,\"error\":\"empty path\"}";
    EXPECT_EQ(probe(nullptr), text);
    EXPECT_EQ(probe(""), text);
}

TEST(Probe, NameWithQuoteBackslashAndNonUtf8ByteOpens)
{
    std::string odd = "odd\"name\\x\xff.mp4";
    EXPECT_EQ(probe(media(odd).c_str()), expected_text("video.mp4", MP4, 0, {V160}));
}

TEST(Probe, SizeBeyond32BitsIsExact)
{
    std::string text = probe(media("sparse/big.mp4").c_str());
    EXPECT_EQ(json::parse(text)["size_bytes"], 5368709120LL) << text;
    EXPECT_EQ(json::parse(text)["streams"].size(), 1u);
}

TEST(Probe, FaststartFileCutInsideMediaDataStillSucceeds)
{
    EXPECT_EQ(probe(media("cut_in_media.mp4").c_str()),
              expected_text("cut_in_media.mp4", MP4, 0, {V160}));
}

TEST(Probe, FileProtocolOpensButStdioMeasuresNothing)
{
    std::string want = expected_text("video.mp4", MP4, 0, {V160});
    std::string size = "\"size_bytes\":" + std::to_string(file_size(media("video.mp4")));
    want.replace(want.find(size), size.size(), "\"size_bytes\":0");
    EXPECT_EQ(probe(("file:" + media("video.mp4")).c_str()), want);
}

long resident_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// Bytes the C library's allocator has handed out and not had back, in KiB:
// exact at any moment, where the resident size moves in the kernel's and the
// allocator's steps (on some releases half a megabyte at a time).
long heap_in_use_kib()
{
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    struct mallinfo2 m = mallinfo2();
    return (long)((m.uordblks + m.hblkhd) / 1024);
#elif defined(__GLIBC__)
    struct mallinfo m = mallinfo();
    return (long)(((unsigned long)m.uordblks + (unsigned long)m.hblkhd) / 1024);
#else
    return 0;
#endif
}

// 10,000 probes of one file, with the heap in use read every 250 probes after
// the first, and the resident size at the start and the end; `extra` runs
// after each probe. Under ASan the heap is not read (below) and the release
// tree has run the same probe code the full count: there 2,000 probes are
// enough for what is left to see, a descriptor kept or an answer that
// changes, with every probe's memory checked by the sanitizer.
constexpr int soak_probes = SPINDREL_UNDER_ASAN ? 2000 : 10000;

struct soak_run {
    std::vector<long> heap;
    long rss_start, rss_end;
    int fd_start, fd_end;
};

soak_run soak(void (*extra)(std::vector<void *> &))
{
    std::string path = media("h264_aac.mp4");
    std::string first = spindrel_probe(path.c_str());
    std::vector<void *> held;
    held.reserve(soak_probes + 1);
    soak_run run;
    run.fd_start = open_descriptors();
    run.rss_start = resident_kib();
    run.heap.push_back(heap_in_use_kib());
    for (int i = 1; i <= soak_probes; i++) {
        std::string again = spindrel_probe(path.c_str());
        EXPECT_EQ(first, again) << "probe " << i;
        if (again != first)
            break;
        if (extra)
            extra(held);
        if (i % 250 == 0)
            run.heap.push_back(heap_in_use_kib());
    }
    run.rss_end = resident_kib();
    run.fd_end = open_descriptors();
    for (void *p : held)
        std::free(p);
    return run;
}

// A leak lifts the heap in use all through the run; libav* setting itself up
// on first use lifts it once, wherever that falls. So after the first 2,000
// probes the highest reading so far is followed, and its rises are summed
// leaving out the largest one: a single step counts for nothing, and a leak
// of 64 bytes a probe adds its 500 KiB and more less one rise.
long growth_past_one_step(const std::vector<long> &kib)
{
    const size_t warm = 8; // samples every 250 probes: 2,000 probes
    if (kib.size() <= warm)
        return -1;
    long high = kib[warm], grew = 0, largest = 0;
    for (size_t i = warm + 1; i < kib.size(); i++) {
        if (kib[i] <= high)
            continue;
        grew += kib[i] - high;
        largest = std::max(largest, kib[i] - high);
        high = kib[i];
    }
    return grew - largest;
}

void print_soak(const char *what, const soak_run &run)
{
    std::printf("%s: heap in use KiB", what);
    for (size_t i = 0; i < run.heap.size(); i += 4)
        std::printf(" %ld", run.heap[i]);
    std::printf(" (every 1,000), growth past one step %ld KiB; VmRSS KiB %ld -> %ld;"
                " descriptors %d -> %d\n",
                growth_past_one_step(run.heap), run.rss_start, run.rss_end, run.fd_start,
                run.fd_end);
}

TEST(ProbeSoak, TenThousandProbesKeepMemoryAndDescriptorsFlat)
{
    soak_run run = soak(nullptr);
    print_soak(SPINDREL_UNDER_ASAN ? "2,000 probes" : "10,000 probes", run);
    EXPECT_EQ(run.fd_end, run.fd_start);
#if !SPINDREL_UNDER_ASAN // ASan has an allocator of its own and a quarantine
    EXPECT_LT(growth_past_one_step(run.heap), 64) << "the heap grows with every probe";
    EXPECT_LT(run.rss_end - run.rss_start, 4096) << "resident memory grew";
#endif
}

#if !SPINDREL_UNDER_ASAN
// The check above still sees a small leak: the same soak, holding on to 64
// bytes more after every probe, is read as growth.
TEST(ProbeSoak, SixtyFourBytesHeldAfterEveryProbeReadAsGrowth)
{
    soak_run run = soak([](std::vector<void *> &held) {
        void *p = std::malloc(64);
        std::memset(p, 1, 64);
        held.push_back(p);
    });
    print_soak("10,000 probes holding 64 bytes each", run);
    EXPECT_GE(growth_past_one_step(run.heap), 64);
}
#endif

TEST(Probe, ReturnsTheSameBufferEveryCall)
{
    const char *a = spindrel_probe(nullptr);
    const char *b = spindrel_probe(media("video.mp4").c_str());
    EXPECT_EQ(a, b);
}

// The probe-only variant's own answers; the engine build pins its version
// and its jobs in engine_test.cpp.
#ifndef SPINDREL_ENGINE_BUILD
TEST(Version, NamesTheVariantAndTheLibavformatItWasBuiltWith)
{
    std::string want = "1.0.0 (probe-only POSIX, libavformat " +
                       std::to_string(LIBAVFORMAT_VERSION_MAJOR) + "." +
                       std::to_string(LIBAVFORMAT_VERSION_MINOR) + "." +
                       std::to_string(LIBAVFORMAT_VERSION_MICRO) + ")";
    const char *a = spindrel_version();
    const char *b = spindrel_version();
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::string(a), want);
}

TEST(Jobs, StartIsRefusedAndEveryIdIsBad)
{
    const int ids[] = {0, 1, -1, 2, INT_MIN, INT_MAX};
    for (int round = 0; round < 2; round++) {
        for (int id : ids) {
            EXPECT_EQ(spindrel_status(id), -1) << id;
            const char *p = spindrel_progress(id);
            const char *r = spindrel_result(id);
            EXPECT_STREQ(p, "{\"error\":\"bad id\"}") << id;
            EXPECT_EQ(p, r) << "one constant text";
            spindrel_cancel(id);
            spindrel_free(id);
            EXPECT_EQ(spindrel_status(id), -1) << id;
        }
        EXPECT_EQ(spindrel_start(media("video.mp4").c_str(), "/tmp/out.mp4", 90), -6);
        EXPECT_EQ(spindrel_start(nullptr, nullptr, 0), -6);
    }
}

#endif // SPINDREL_ENGINE_BUILD

} // namespace
