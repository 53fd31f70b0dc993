// The engine build handed files by strangers and output names in folders
// others can write, through the built shared library: hostile inputs made at
// test time, names swapped under a running job by another user, folders
// changed before free, and hosts killed mid-job. Each case asserts what a
// user cares about: no byte of a secret in any output, no file of the
// user's touched, nothing half-written at the requested name, no hang.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#define JOB_TEST_MEDIA_ENV "SPINDREL_SAFETY_MEDIA"
#define JOB_TEST_MEDIA_DIR SPINDREL_SAFETY_MEDIA_DIR
#include "fork_under_sanitizers.h"
#include "job_test_support.h"
#include "spindrel.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int JOB_DONE = 3;
constexpr int JOB_FAILED = 5;

std::string env_or(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return v ? v : fallback;
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
}

// Every regular file below dir (symbolic links are not followed).
std::vector<std::string> files_below(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &n : listing(dir)) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            for (auto &f : files_below(p))
                out.push_back(f);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(p);
        }
    }
    return out;
}

// The job's temporary for the output name: ".NAME.spindrel-XXXXXX.part".
bool is_temporary_of(const std::string &entry, const std::string &name)
{
    std::string esc;
    for (char c : name)
        esc += std::isalnum((unsigned char)c) ? std::string(1, c) : std::string("\\") + c;
    return std::regex_match(entry, std::regex("\\." + esc + "\\.spindrel-[A-Za-z0-9]{6}\\.part"));
}

std::string temporary_in(const std::string &dir, const std::string &name)
{
    for (const std::string &e : listing(dir))
        if (is_temporary_of(e, name))
            return e;
    return "";
}

bool is_fifo_name(const std::string &n)
{
    return n.size() > 5 && n.compare(n.size() - 5, 5, ".fifo") == 0;
}

// A clip fed to a job through a FIFO: the first part at once, the rest only
// when the test says so. A job reading it cannot finish before the test has
// done what it does mid-job, however fast the machine.
class Feeder {
public:
    explicit Feeder(const std::string &fifo, const std::string &clip = "feed.mkv") : path_(fifo)
    {
        mkfifo(fifo.c_str(), 0644);
        bytes_ = read_file(media(clip));
        // Without the clip the job would wait for it until the hang guard.
        if (bytes_.empty())
            ADD_FAILURE() << "no clip to feed: " << media(clip);
    }
    void start()
    {
        thread_ = std::thread([this] {
            int fd = open(path_.c_str(), O_WRONLY); // until the job opens it
            if (fd < 0)
                return;
            size_t first = bytes_.size() * 6 / 10;
            bool ok = !bytes_.empty() && put(fd, 0, first);
            if (ok) {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return go_; });
                put(fd, first, bytes_.size());
            }
            close(fd);
        });
    }
    void finish()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            go_ = true;
        }
        cv_.notify_all();
    }
    ~Feeder()
    {
        finish();
        // A job that never opened the FIFO leaves the feeder waiting in
        // open: a reader that comes and goes lets it on to EPIPE.
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
        if (thread_.joinable())
            thread_.join();
    }

private:
    bool put(int fd, size_t from, size_t to)
    {
        while (from < to) {
            ssize_t n = write(fd, bytes_.data() + from, to - from);
            if (n <= 0)
                return false; // the job went away (EPIPE)
            from += (size_t)n;
        }
        return true;
    }
    std::string path_, bytes_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool go_ = false;
};

// Each test gets an empty folder of its own.
class Safety : public JobTest {
protected:
    std::string secret_bytes = "SECRET-7f3a9c-do-not-leak\nline two of the secret\n";
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        JobTest::SetUp();
    }
    // No file below folder holds a byte of the secret.
    void expect_secret_nowhere_in(const std::string &folder)
    {
        for (const std::string &f : files_below(folder))
            EXPECT_EQ(read_file(f).find("SECRET-7f3a9c"), std::string::npos) << f;
    }
};

// ---- Hostile inputs ----

struct HostileCase {
    const char *name;
    // Writes the input into the test's folder; returns its path.
    std::function<std::string(const std::string &dir)> make;
    int degrees;
    const char *error;
    bool at_open = true; // refused before the output is created
};

std::string hls(const std::string &segment)
{
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + segment +
           "\n#EXT-X-ENDLIST\n";
}

std::string ffconcat(const std::string &entry)
{
    return "ffconcat version 1.0\nfile '" + entry + "'\n";
}

// The private clip, the secret text and a FIFO beside the upload folder.
void private_files(const std::string &dir)
{
    mkdir((dir + "/private").c_str(), 0700);
    std::system(("cp " + q(media("private.mp4")) + " " + q(dir + "/private/clip.mp4"))
                    .c_str());
    chmod((dir + "/private/clip.mp4").c_str(), 0600);
    mkfifo((dir + "/private/pipe.mp4").c_str(), 0600);
    mkdir((dir + "/upload").c_str(), 0755);
}

std::string upload(const std::string &dir, const std::string &text)
{
    private_files(dir);
    std::string p = dir + "/upload/upload.mp4";
    write_file(p, text);
    return p;
}

std::string copied(const std::string &dir, const std::string &fixture, const std::string &as)
{
    private_files(dir);
    std::string p = dir + "/upload/" + as;
    std::system(("cp " + q(media(fixture)) + " " + q(p)).c_str());
    return p;
}

const char *kNested = "input opens another file";

const HostileCase kHostile[] = {
    {"hls_to_private_clip_absolute",
     [](const std::string &d) { return upload(d, hls(d + "/private/clip.mp4")); }, 90, kNested},
    {"hls_to_private_clip_relative",
     [](const std::string &d) { return upload(d, hls("../private/clip.mp4")); }, 90, kNested},
    {"hls_to_private_clip_file_url",
     [](const std::string &d) { return upload(d, hls("file://" + d + "/private/clip.mp4")); }, 0,
     kNested},
    {"hls_to_text_file",
     [](const std::string &d) { return upload(d, hls(d + "/secret.txt")); }, 90, kNested},
    {"hls_to_fifo",
     [](const std::string &d) { return upload(d, hls(d + "/private/pipe.mp4")); }, 90, kNested},
    {"hls_self_referencing",
     [](const std::string &d) {
         return upload(d, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nupload.mp4\n");
     },
     90, kNested},
    {"ffconcat_to_private_clip",
     [](const std::string &d) { return upload(d, ffconcat(d + "/private/clip.mp4")); }, 90,
     kNested},
    {"ffconcat_to_text_file",
     [](const std::string &d) {
         std::string p = upload(d, ffconcat("notes.txt"));
         std::system(("cp " + q(d + "/secret.txt") + " " + q(d + "/upload/notes.txt")).c_str());
         return p;
     },
     90, kNested},
    {"ffconcat_to_symlink_of_secret",
     [](const std::string &d) {
         std::string p = upload(d, ffconcat("link.txt"));
         symlink((d + "/secret.txt").c_str(), (d + "/upload/link.txt").c_str());
         return p;
     },
     0, kNested},
    {"ffconcat_to_fifo",
     [](const std::string &d) { return upload(d, ffconcat(d + "/private/pipe.mp4")); }, 90,
     kNested},
    {"picture_size_bomb",
     [](const std::string &d) { return copied(d, "bomb.mp4", "upload.mp4"); }, 90,
     "picture too large"},
    {"picture_size_bomb_copied",
     [](const std::string &d) { return copied(d, "bomb.mp4", "upload.mp4"); }, 0,
     "picture too large"},
    {"65_streams",
     [](const std::string &d) { return copied(d, "flac_65_streams.mkv", "upload.mkv"); }, 90,
     "too many streams"},
    {"sound_at_1_hz",
     [](const std::string &d) { return copied(d, "low_rate.mov", "upload.mov"); }, 90,
     "audio sample rate out of range"},
    {"cut_mkv_copied_with_no_frame",
     [](const std::string &d) { return copied(d, "cut.mkv", "upload.mkv"); }, 0,
     "no video frame copied", false},
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileInput : public Safety, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInput, FailsWithItsOwnErrorBeforeAnyOutputAndReadsNothingElse)
{
    const HostileCase &c = GetParam();
    std::string secret = out("secret.txt");
    write_file(secret, secret_bytes, 0600);
    std::string in = c.make(dir);
    std::string outdir = out("out");
    mkdir(outdir.c_str(), 0755);
    std::string clip_bytes = read_file(out("private/clip.mp4"));

    for (const char *ext : {"mp4", "mkv"}) {
        SCOPED_TRACE(ext);
        std::string o = outdir + "/out." + ext;
        int id = spindrel_start(in.c_str(), o.c_str(), c.degrees);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_FAILED) << spindrel_result(id);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        if (c.at_open) {
            EXPECT_TRUE(listing(outdir).empty()) << "no output, not even a temporary";
        }
        EXPECT_FALSE(exists(o));
        spindrel_free(id);
        EXPECT_TRUE(listing(outdir).empty());
    }
    EXPECT_EQ(read_file(secret), secret_bytes);
    EXPECT_EQ(read_file(out("private/clip.mp4")), clip_bytes);
    expect_secret_nowhere_in(outdir);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

// The limit is above 8K UHD: such a clip is turned like any other.
TEST_F(Safety, An8kUhdPictureIsTurned)
{
    std::string o = out("out.mp4");
    int id = spindrel_start(media("uhd8k.mp4").c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    json r = parsed(spindrel_result(id));
    EXPECT_EQ(r["width"], 4320);
    EXPECT_EQ(r["height"], 7680);
    EXPECT_EQ(r["frames"], 1);
    spindrel_free(id);
    json p = parsed(spindrel_probe(o.c_str()));
    ASSERT_EQ(p["ok"], true) << p;
    EXPECT_EQ(p["streams"][0]["width"], 4320);
}

// ---- Endless inputs ----

// A writer that feeds a FIFO a clip's header (or nothing) and then zeros
// for as long as anyone reads: the FIFO never ends.
class EndlessFeeder {
public:
    EndlessFeeder(const std::string &fifo, const std::string &head) : path_(fifo), head_(head)
    {
        thread_ = std::thread([this] {
            int fd = open(path_.c_str(), O_WRONLY); // until the job opens it
            if (fd < 0)
                return;
            const std::string zeros(65536, '\0');
            bool more = put(fd, head_);
            while (more)
                more = put(fd, zeros); // until the job lets go (EPIPE)
            close(fd);
        });
    }
    ~EndlessFeeder()
    {
        // A job that never opened the FIFO leaves the writer in open: a
        // reader that comes and goes lets it on to EPIPE.
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
        thread_.join();
    }

private:
    static bool put(int fd, const std::string &bytes)
    {
        for (size_t from = 0; from < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + from, bytes.size() - from);
            if (n <= 0)
                return false;
            from += (size_t)n;
        }
        return true;
    }
    std::string path_, head_;
    std::thread thread_;
};

// A clip's bytes before its first media: an MP4's up to its mdat box, a
// Matroska file's up to its first cluster.
std::string header_of(const std::string &clip)
{
    std::string bytes = read_file(clip);
    size_t mdat = bytes.find("mdat"), cluster = bytes.find("\x1F\x43\xB6\x75");
    if (mdat != std::string::npos && mdat >= 4)
        return bytes.substr(0, mdat - 4);
    if (cluster != std::string::npos)
        return bytes.substr(0, cluster);
    ADD_FAILURE() << "no media found in " << clip;
    return "";
}

struct EndlessCase {
    const char *name;
    const char *as;   // the input's name in the test's folder
    bool fifo;        // a FIFO fed zeros, else a symbolic link to /dev/zero
    const char *head; // the clip whose header the FIFO gives first, or ""
    const char *error;
    bool quiet;       // FFmpeg prints nothing either (the demuxer never opened)
};

const char *kDevice = "input is a device, not a regular file or FIFO";
const char *kUnknown = "input format not recognised in its first MiB";
const char *kOverBudget = "input not opened within its first 256 MiB";

const EndlessCase kEndless[] = {
    {"symlink_to_dev_zero_named_mp4", "z.mp4", false, "", kDevice, true},
    {"fifo_of_zeros_named_mp4", "z.mp4", true, "", kUnknown, true},
    {"fifo_of_zeros_named_mkv", "z.mkv", true, "", kUnknown, true},
    {"fifo_of_an_mp4_index_then_zeros", "in.mp4", true, "private_faststart.mp4", kOverBudget,
     false},
    {"fifo_of_a_matroska_header_then_zeros", "in.mkv", true, "feed.mkv", kOverBudget, false},
};

void PrintTo(const EndlessCase &c, std::ostream *os) { *os << c.name; }

class EndlessInput : public Safety, public ::testing::WithParamInterface<EndlessCase> {};

// Without a bound the job stays opening for ever, reading zeros as fast as
// a core can (the MP4 reader, chosen by the name alone, skips to the end of
// a box that never ends); with one it fails with its own error.
TEST_P(EndlessInput, FailsWhileOpeningWithItsOwnErrorAndLeavesNothing)
{
    const EndlessCase &c = GetParam();
    std::string in = out(c.as), outdir = out("out");
    mkdir(outdir.c_str(), 0755);
    if (c.fifo)
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    else
        ASSERT_EQ(symlink("/dev/zero", in.c_str()), 0);
    std::string head = *c.head ? header_of(media(c.head)) : "";
    std::string printed;
    int end;
    {
        StderrCaptured captured(out("stderr.txt"));
        ASSERT_TRUE(captured.ok());
        std::unique_ptr<EndlessFeeder> feed(c.fifo ? new EndlessFeeder(in, head) : nullptr);
        int id = spindrel_start(in.c_str(), (outdir + "/out.mp4").c_str(), 90);
        ASSERT_EQ(id, 0);
        end = wait_end(id);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text(c.error));
        spindrel_free(id);
        printed = captured.text();
    }
    EXPECT_EQ(end, JOB_FAILED);
    EXPECT_TRUE(listing(outdir).empty()) << "no output, not even a temporary";
    if (c.quiet) {
        EXPECT_EQ(printed, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndlessInput, ::testing::ValuesIn(kEndless),
                         [](const auto &info) { return std::string(info.param.name); });

// A FIFO that holds a real clip, its index first, is turned as before.
TEST_F(Safety, AFifoHoldingAClipWithItsIndexFirstIsTurned)
{
    std::string in = out("in.mp4"), o = out("out.mp4");
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    std::string clip = read_file(media("private_faststart.mp4"));
    ASSERT_FALSE(clip.empty());
    std::thread writer([&] {
        int fd = open(in.c_str(), O_WRONLY);
        for (size_t from = 0; fd >= 0 && from < clip.size();) {
            ssize_t n = write(fd, clip.data() + from, clip.size() - from);
            if (n <= 0)
                break;
            from += (size_t)n;
        }
        if (fd >= 0)
            close(fd);
    });
    int id = spindrel_start(in.c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    int end = wait_end(id);
    std::string result = spindrel_result(id);
    spindrel_free(id);
    int fd = open(in.c_str(), O_RDONLY | O_NONBLOCK); // lets a writer still in open on
    if (fd >= 0)
        close(fd);
    writer.join();
    ASSERT_EQ(end, JOB_DONE) << result;
    json r = parsed(result.c_str());
    EXPECT_EQ(r["width"], 120);
    EXPECT_EQ(r["height"], 160);
    EXPECT_EQ(r["frames"], 25);
}

// ---- Audio that changes its shape midway ----

// Sound the container cannot take is made AAC through a resampler; a
// stream whose frames change their channel count or rate midway gets a
// resampler for each shape, so no frame is read as another shape than it
// has. (Where this FFmpeg's MP4 writer takes FLAC, the job copies it
// there, and MOV is the case that resamples.) The job finishes with all the sound, as many channels as the first
// frames had, and the same bytes each time (a resampler reading past a
// frame's planes would put stray heap bytes into the sound). The valgrind
// run of these cases sees inside libswresample, which ASan cannot.
struct ShapeCase {
    const char *name;
    const char *clip;
    int channels; // of the output: the first half's
};

const ShapeCase kShapes[] = {
    {"eight_channels_then_one", "flac_8_to_1_channels.mkv", 8},
    {"one_channel_then_eight", "flac_1_to_8_channels.mkv", 1},
    {"48_khz_then_8_khz", "flac_48_to_8_khz.mkv", 2},
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

class AudioShape : public Safety, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(AudioShape, ChangedMidwayIsResampledAsItNowIsIntoAac)
{
    const ShapeCase &c = GetParam();
    for (const char *ext : {"mp4", "mov"}) {
        SCOPED_TRACE(ext);
        std::string outputs[2];
        for (int run = 0; run < 2; run++) {
            outputs[run] = out("out" + std::to_string(run) + "." + ext);
            int id = spindrel_start(media(c.clip).c_str(), outputs[run].c_str(), 0);
            ASSERT_EQ(id, 0);
            ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
            spindrel_free(id);
        }
        json p = parsed(spindrel_probe(outputs[0].c_str()));
        ASSERT_EQ(p["ok"], true) << p;
        ASSERT_EQ(p["streams"].size(), 2u) << p;
        bool copies = read_file(media(std::string("copy_flac.") + ext))[0] == '1';
        EXPECT_EQ(p["streams"][1]["codec"], copies ? "flac" : "aac");
        EXPECT_NEAR(p["duration_ms"].get<double>(), 2000, 60) << "all the sound, at its rate";
        EXPECT_EQ(read_file(outputs[0]), read_file(outputs[1])) << "the same sound each run";
        std::string cmd = "ffprobe -v error -select_streams a -show_entries stream=channels "
                          "-of default=nw=1:nk=1 " +
                          q(outputs[0]);
        FILE *pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        int channels = 0;
        EXPECT_EQ(fscanf(pipe, "%d", &channels), 1);
        pclose(pipe);
        EXPECT_EQ(channels, c.channels);
    }
}

INSTANTIATE_TEST_SUITE_P(Flac, AudioShape, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Names swapped under a running job by another user ----

// What the other user does, as plain system calls (the child of a
// multithreaded process may call nothing else).
struct Swap {
    enum Kind { SYMLINK, FIFO, RENAME_THEN_SYMLINK, RENAME_THEN_FIFO } kind;
    const char *name;     // the path acted on
    const char *target;   // symlink target
    const char *moved_to; // rename target
};

int do_swap(const Swap &s)
{
    switch (s.kind) {
    case Swap::SYMLINK:
        return symlink(s.target, s.name);
    case Swap::FIFO:
        return mkfifo(s.name, 0666);
    case Swap::RENAME_THEN_SYMLINK:
        return rename(s.name, s.moved_to) || symlink(s.target, s.name);
    case Swap::RENAME_THEN_FIFO:
        return rename(s.name, s.moved_to) || mkfifo(s.name, 0666);
    }
    return -1;
}

// Runs the swap as nobody (65534) where the tests run as root, so that the
// other user cannot read the secret; as this user otherwise. Returns 0, or
// 2 when that user cannot reach the folder (the test is skipped).
int swap_as_other_user(const Swap &s, const char *folder)
{
    if (geteuid() != 0)
        return do_swap(s) == 0 ? 0 : 1;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        if (access(folder, W_OK | X_OK) != 0)
            _exit(2);
        _exit(do_swap(s) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

struct RaceCase {
    const char *name;
    Swap::Kind kind;
    bool on_temporary; // acts on the job's temporary, else on the requested name
    const char *ext;
};

const RaceCase kRaces[] = {
    {"symlink_to_secret_at_the_name", Swap::SYMLINK, false, "mp4"},
    {"fifo_at_the_name", Swap::FIFO, false, "mp4"},
    {"symlink_to_secret_at_the_name_mkv", Swap::SYMLINK, false, "mkv"},
    {"temporary_renamed_and_a_symlink_to_secret_in_its_place", Swap::RENAME_THEN_SYMLINK, true,
     "mp4"},
    {"temporary_renamed_and_a_fifo_in_its_place", Swap::RENAME_THEN_FIFO, true, "mov"},
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

class NameRace : public Safety, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(NameRace, TheJobWritesOnlyItsOwnFileAndNeverReadsTheSecret)
{
    const RaceCase &c = GetParam();
    // A folder everyone may write, without the sticky bit; the secret is
    // the job's user's alone. The folder sits in the system's temporary
    // folder, since the build tree may be in a home only its owner enters.
    char shared_name[] = "/tmp/spindrel-shared.XXXXXX";
    ASSERT_NE(mkdtemp(shared_name), nullptr);
    struct Removed {
        std::string path;
        ~Removed() { std::system(("rm -rf " + q(path)).c_str()); }
    } shared_folder{shared_name};
    std::string shared = shared_name, secret = out("secret.txt");
    chmod(shared.c_str(), 0777);
    chmod(dir.c_str(), 0755);
    write_file(secret, secret_bytes, 0600);
    std::string name = std::string("out.") + c.ext, o = shared + "/" + name;

    Feeder feed(out("in.fifo"));
    int id = spindrel_start(out("in.fifo").c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    feed.start();
    ASSERT_TRUE(wait_running(id)) << spindrel_result(id);
    // The temporary: without a name where the file system allows, else a
    // hidden name.
    std::string temp = temporary_in(shared, name);
    const bool unnamed = temp.empty();
    if (unnamed) {
        ASSERT_EQ(unnamed_files_in(shared), 1) << "the job writes a temporary in the output's folder";
    }
    EXPECT_FALSE(exists(o)) << "nothing shows at the name while the job runs";
    EXPECT_EQ(parsed(spindrel_result(id))["out_path"], o);
    if (c.on_temporary && unnamed) {
        // No name in the folder leads to the job's file while it runs, so
        // there is none to swap; the job's own file goes into place.
        EXPECT_TRUE(listing(shared).empty());
        feed.finish();
        ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
        spindrel_free(id);
        struct stat st;
        ASSERT_EQ(lstat(o.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(listing(shared), std::set<std::string>{name});
        EXPECT_EQ(read_file(secret), secret_bytes);
        expect_secret_nowhere_in(shared);
        return;
    }

    std::string acted = c.on_temporary ? shared + "/" + temp : o, moved = shared + "/moved.bin";
    Swap s{c.kind, acted.c_str(), secret.c_str(), moved.c_str()};
    int rc = swap_as_other_user(s, shared.c_str());
    if (rc == 2)
        GTEST_SKIP() << "the other user cannot reach " << shared;
    ASSERT_EQ(rc, 0) << "the swap itself failed";
    feed.finish();
    int end = wait_end(id);

    if (!c.on_temporary) {
        // The name was taken meanwhile: the job fails and leaves it alone.
        ASSERT_EQ(end, JOB_FAILED) << spindrel_result(id);
        EXPECT_EQ(std::string(spindrel_result(id)), failed_text("output exists"));
        spindrel_free(id);
        EXPECT_EQ(listing(shared), std::set<std::string>{name}) << "the temporary is gone";
        struct stat st;
        ASSERT_EQ(lstat(o.c_str(), &st), 0);
        EXPECT_TRUE(c.kind == Swap::SYMLINK ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
    } else {
        // Whatever was done to the temporary's name, the job's own file goes
        // into place, finished (the fast-start pass read it back through the
        // job's descriptor), and what took the temporary's name stays.
        ASSERT_EQ(end, JOB_DONE) << spindrel_result(id);
        json r = parsed(spindrel_result(id));
        EXPECT_EQ(r["out_path"], o);
        EXPECT_EQ(r["width"], 240);
        spindrel_free(id);
        struct stat st, mv;
        ASSERT_EQ(lstat(o.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(lstat(moved.c_str(), &mv), 0);
        EXPECT_EQ(st.st_ino, mv.st_ino) << "the renamed temporary is the job's file";
        EXPECT_EQ(r["out_size_bytes"], (long long)st.st_size);
        json p = parsed(spindrel_probe(o.c_str()));
        EXPECT_EQ(p["ok"], true) << p;
        EXPECT_EQ(p["streams"][0]["height"], 320);
        ASSERT_EQ(lstat((shared + "/" + temp).c_str(), &st), 0) << "not the job's to delete";
        EXPECT_TRUE(c.kind == Swap::RENAME_THEN_SYMLINK ? S_ISLNK(st.st_mode)
                                                        : S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(read_file(secret), secret_bytes);
    expect_secret_nowhere_in(shared);
}

INSTANTIATE_TEST_SUITE_P(Races, NameRace, ::testing::ValuesIn(kRaces),
                         [](const auto &info) { return std::string(info.param.name); });

// A finished job whose name is free links its file there and leaves no
// temporary; a relative name comes back as the absolute path of its folder.
TEST_F(Safety, ARelativeNameIsResolvedAtStartAndChdirBeforeFreeTouchesNothingElse)
{
    std::string a = out("a"), b = out("b");
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    write_file(b + "/out.mp4", "PRECIOUS USER DATA");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    struct Back {
        const char *to;
        ~Back() { (void)!chdir(to); }
    } back{here};

    Feeder feed(out("in.fifo"));
    ASSERT_EQ(chdir(a.c_str()), 0);
    int id = spindrel_start(out("in.fifo").c_str(), "out.mp4", 90);
    ASSERT_EQ(id, 0);
    feed.start();
    ASSERT_TRUE(wait_running(id)) << spindrel_result(id);
    EXPECT_EQ(parsed(spindrel_result(id))["out_path"], a + "/out.mp4");
    ASSERT_EQ(chdir(b.c_str()), 0);
    spindrel_free(id);
    EXPECT_EQ(read_file(b + "/out.mp4"), "PRECIOUS USER DATA");
    EXPECT_EQ(listing(b), std::set<std::string>{"out.mp4"});
    EXPECT_TRUE(listing(a).empty()) << "the job's temporary went with the free";

    // Done: the file is at the absolute path, and only there.
    ASSERT_EQ(chdir(a.c_str()), 0);
    id = spindrel_start(media("private.mp4").c_str(), "done.mkv", 90);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    EXPECT_EQ(parsed(spindrel_result(id))["out_path"], a + "/done.mkv");
    ASSERT_EQ(chdir(b.c_str()), 0);
    spindrel_free(id);
    EXPECT_EQ(listing(a), std::set<std::string>{"done.mkv"});
    EXPECT_EQ(read_file(b + "/out.mp4"), "PRECIOUS USER DATA");
}

// The folder, or the link that names it, changes before free: free deletes
// only the job's own temporary, in the folder the job opened.
TEST_F(Safety, FreeAfterTheFolderChangedDeletesOnlyTheJobsOwnTemporary)
{
    for (bool by_link : {true, false}) {
        SCOPED_TRACE(by_link ? "parent link repointed" : "folder moved and made again");
        std::string a = out("a"), b = out("b"), link = out("link"), fifo = out("in.fifo");
        std::system(("rm -rf " + q(a) + " " + q(b) + " " + q(link) + " " + q(fifo)).c_str());
        mkdir(a.c_str(), 0755);
        mkdir(b.c_str(), 0755);
        ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
        std::string via = by_link ? link : a;

        Feeder feed(fifo);
        int id = spindrel_start(fifo.c_str(), (via + "/out.mp4").c_str(), 90);
        ASSERT_EQ(id, 0);
        feed.start();
        ASSERT_TRUE(wait_running(id)) << spindrel_result(id);
        EXPECT_EQ(parsed(spindrel_result(id))["out_path"], a + "/out.mp4");
        std::string temp = temporary_in(a, "out.mp4");
        if (temp.empty()) {
            ASSERT_EQ(unnamed_files_in(a), 1) << "the job writes a temporary in its folder";
        }

        std::string user_folder;
        if (by_link) {
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
            user_folder = b;
        } else {
            ASSERT_EQ(rmdir(b.c_str()), 0);
            ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
            ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
            user_folder = a;
        }
        // The user's files, even one of the temporary's very name (when it
        // has one).
        std::set<std::string> users{"out.mp4"};
        write_file(user_folder + "/out.mp4", "PRECIOUS USER DATA");
        if (!temp.empty()) {
            write_file(user_folder + "/" + temp, "PRECIOUS USER DATA TOO");
            users.insert(temp);
        }
        spindrel_free(id);
        EXPECT_EQ(read_file(user_folder + "/out.mp4"), "PRECIOUS USER DATA");
        if (!temp.empty()) {
            EXPECT_EQ(read_file(user_folder + "/" + temp), "PRECIOUS USER DATA TOO");
        }
        EXPECT_EQ(listing(user_folder), users);
        std::string job_folder = by_link ? a : b;
        EXPECT_TRUE(listing(job_folder).empty()) << "the job's temporary is gone";
    }
}

// ---- Hosts that go away mid-job ----

// Runs a program with its output on /dev/null, or into the file log.
// Everything the child needs is made before the fork: the child of a
// multithreaded process may only make system calls.
pid_t spawn(const std::vector<std::string> &args, const std::string &log = "/dev/null")
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // What libav* and x264 keep for the life of the process becomes
    // unreachable when a host unloads the library: not a leak of the job's.
    static std::string no_leaks = "ASAN_OPTIONS=detect_leaks=0";
    std::vector<char *> envp;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            envp.push_back(*e);
    envp.push_back(const_cast<char *>(no_leaks.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int sink = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(sink, 1);
        dup2(sink, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

TEST_F(Safety, AHostKilledMidJobLeavesNothingAtTheRequestedName)
{
    std::string rotate = env_or("SPINDREL_ROTATE", SPINDREL_ROTATE_HOST);
    std::string o = out("o.mp4");
    Feeder feed(out("in.fifo"));
    pid_t host = spawn({rotate, out("in.fifo"), o, "90"});
    ASSERT_GT(host, 0);
    feed.start();
    // Until the job has written into its temporary: a hidden name, or one
    // without a name that the host holds open.
    auto until = Clock::now() + std::chrono::duration<double>(kHangGuardS);
    std::string temp;
    struct stat st;
    bool unnamed = false;
    while (Clock::now() < until) {
        temp = temporary_in(dir, "o.mp4");
        if (!temp.empty() && stat(out(temp).c_str(), &st) == 0 && st.st_size > 0)
            break;
        if (temp.empty() && unnamed_files_in(dir, host) == 1) {
            unnamed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(unnamed || !temp.empty());
    kill(host, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(exists(o)) << "no partial file at the requested name";
    if (unnamed)
        EXPECT_EQ(listing(dir), (std::set<std::string>{"in.fifo"}))
            << "a temporary without a name goes with the host";
    else
        EXPECT_EQ(listing(dir), (std::set<std::string>{"in.fifo", temp}))
            << "what is left is a temporary whose name says what it is";

    // The name is free for the next run.
    int id = spindrel_start(media("private.mp4").c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    spindrel_free(id);
    EXPECT_TRUE(exists(o));
}

// A host that exits or unloads the library with a job running: the job is
// cancelled and joined, and its temporary goes with it. The clip comes
// through a FIFO that holds back its end, so the job is still running when
// the host lets go, however slowly the host is scheduled.
TEST_F(Safety, ExitOrUnloadWithAJobRunningLeavesNoFile)
{
    std::string host = env_or("SPINDREL_UNLOAD_HOST", SPINDREL_UNLOAD_HOST_PATH);
    std::string lib = env_or("SPINDREL_LIBRARY", SPINDREL_LIBRARY_PATH);
    for (const char *how : {"exit", "dlclose"}) {
        SCOPED_TRACE(how);
        std::string fifo = out(std::string(how) + ".fifo");
        Feeder feed(fifo);
        std::string o = out(std::string(how) + ".mp4");
        pid_t pid = spawn({host, lib, fifo, o, how});
        ASSERT_GT(pid, 0);
        feed.start();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        feed.finish();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        for (const std::string &n : listing(dir))
            EXPECT_TRUE(is_fifo_name(n)) << n << ": neither the output nor its temporary may stay";
    }
}

// ---- Fork ----

// A host that forks with a job in a slot: a job running, or one freed just
// after a cancel, its encoder possibly still closing. The child owns none
// of the parent's threads: it leaves through the unload at once, or reads
// the parent's job as failed, runs a job of its own to the end and frees
// both. Either way it ends (the host kills a child that outlives its
// deadline, and fails), and the parent's running job goes on to its end.
struct ForkCase {
    const char *name;
    const char *parent_job; // "running", or "closing" after a cancel and a free
    const char *child;      // "exit" at once, or run a "job" of its own first
};

const ForkCase kForks[] = {
    {"running_child_exits", "running", "exit"},
    {"running_child_runs_its_own_job", "running", "job"},
    {"closing_child_exits", "closing", "exit"},
    {"closing_child_runs_its_own_job", "closing", "job"},
};

void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

class Fork : public Safety, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(Fork, TheChildOwnsNoThreadOfTheParentsAndEnds)
{
    const ForkCase &c = GetParam();
    bool running = strcmp(c.parent_job, "running") == 0;
    bool own_job = strcmp(c.child, "job") == 0;
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
    // GCC's ThreadSanitizer runtime ends a child of a multithreaded process
    // that starts a thread whose pthread_t was one of the parent's.
    if (own_job)
        GTEST_SKIP() << "GCC's ThreadSanitizer cannot follow threads started after such a fork";
#endif
    FORK_SKIP_UNDER_ADDRESS_SANITIZER();
    std::string host = env_or("SPINDREL_FORK_HOST", SPINDREL_FORK_HOST_PATH);
    std::string lib = env_or("SPINDREL_LIBRARY", SPINDREL_LIBRARY_PATH);
    std::string fifo = out("in.fifo");
    Feeder feed(fifo);
    std::string log = out("host.log");
    pid_t pid = spawn({host, lib, fifo, media("private.mp4"), dir, c.parent_job, c.child}, log);
    ASSERT_GT(pid, 0);
    feed.start();
    // The rest of the clip only once the host has forked: its job is still
    // running at the fork, however fast the machine.
    auto until = Clock::now() + std::chrono::duration<double>(kHangGuardS);
    int status = 0;
    pid_t ended = 0;
    while (ended == 0 && Clock::now() < until) {
        if (exists(out("forked")))
            feed.finish();
        ended = waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    feed.finish();
    ASSERT_EQ(ended, pid) << "the host hung: " << read_file(log);
    ASSERT_TRUE(WIFEXITED(status)) << read_file(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(log);

    std::set<std::string> left = {"in.fifo", "host.log", "forked"};
    if (running)
        left.insert("parent.mp4");
    if (own_job)
        left.insert("child.mp4");
    EXPECT_EQ(listing(dir), left) << "the outputs finished, and no temporary";
    if (running) {
        json p = parsed(spindrel_probe(out("parent.mp4").c_str()));
        EXPECT_EQ(p["streams"][0]["width"], 240) << p;
        EXPECT_EQ(p["duration_ms"], 20000) << p;
    }
    if (own_job) {
        json p = parsed(spindrel_probe(out("child.mp4").c_str()));
        EXPECT_EQ(p["streams"][0]["width"], 120) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, Fork, ::testing::ValuesIn(kForks),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Folders without hard links ----

// exFAT through FUSE refuses hard links, and renames that would not
// replace: the job puts its file there all the same, with nothing else left
// in the folder, and still never over a name taken meanwhile. Mounting
// needs root, a loop device, mkfs.exfat and mount.exfat-fuse.
TEST_F(Safety, AFolderOnExfatThroughFuseTakesTheOutput)
{
    std::string image = out("exfat.img"), mnt = out("mnt");
    mkdir(mnt.c_str(), 0755);
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a FUSE exFAT image needs root";
    if (std::system(("truncate -s 8M " + q(image) + " && mkfs.exfat " + q(image) +
                     " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no mkfs.exfat (exfatprogs)";
    std::string loop;
    if (FILE *p = popen(("losetup -f --show " + q(image) + " 2>/dev/null").c_str(), "r")) {
        char line[128] = "";
        if (fgets(line, sizeof line, p))
            loop = std::string(line, strcspn(line, "\n"));
        pclose(p);
    }
    if (loop.empty())
        GTEST_SKIP() << "no loop device";
    struct Detach {
        std::string mnt, loop;
        bool mounted = false;
        ~Detach()
        {
            if (mounted)
                std::system(("umount " + q(mnt)).c_str());
            std::system(("losetup -d " + q(loop)).c_str());
        }
    } detach{mnt, loop};
    if (std::system(("mount.exfat-fuse " + q(loop) + " " + q(mnt) + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot mount exFAT through FUSE here (exfat-fuse, /dev/fuse)";
    detach.mounted = true;
    ASSERT_NE(link(media("private.mp4").c_str(), (mnt + "/refused").c_str()), 0)
        << "this exFAT takes hard links after all";

    std::string o = mnt + "/out.mp4";
    int id = spindrel_start(media("private.mp4").c_str(), o.c_str(), 90);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    EXPECT_EQ(parsed(spindrel_result(id))["out_path"], o);
    spindrel_free(id);
    EXPECT_EQ(listing(mnt), std::set<std::string>{"out.mp4"});
    EXPECT_EQ(parsed(spindrel_probe(o.c_str()))["streams"][0]["width"], 120);

    // A second job to the same name: refused at start, the first untouched.
    std::string first = read_file(o);
    id = spindrel_start(media("private.mp4").c_str(), o.c_str(), 0);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(wait_end(id), JOB_FAILED);
    EXPECT_EQ(std::string(spindrel_result(id)), failed_text("output exists"));
    spindrel_free(id);
    EXPECT_EQ(read_file(o), first);
    EXPECT_EQ(listing(mnt), std::set<std::string>{"out.mp4"});
}

// The progress follows the sound where the sound is the job: 20 s of FLAC
// made AAC beside a fifth of a second of video. Fed through a FIFO, the job
// is still running, its first part read, when the progress has passed the
// video's end.
TEST_F(Safety, ProgressFollowsALongSoundReEncoded)
{
    Feeder feed(out("in.fifo"), "long_sound.mkv");
    std::string o = out("out.mp4");
    int id = spindrel_start(out("in.fifo").c_str(), o.c_str(), 0);
    ASSERT_EQ(id, 0);
    feed.start();
    auto until = Clock::now() + std::chrono::duration<double>(kHangGuardS);
    long long processed = 0;
    while (Clock::now() < until && processed <= 1000) {
        processed = parsed(spindrel_progress(id)).value("processed_ms", 0LL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(processed, 1000) << "past the video's 200 ms";
    EXPECT_EQ(spindrel_status(id), SPINDREL_JOB_RUNNING);
    feed.finish();
    EXPECT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    spindrel_free(id);
}

// ---- Streams and threads ----

// Dozens of streams made AAC cost a decoder and an encoder each, but no
// threads: only the video decoder has threads of its own, so the job's
// count stays that of a clip with one sound stream (a thread for each
// stream's decoder would be 40 times the cores here).
TEST_F(Safety, FortyStreamsMadeAacTakeNoThreadsOfTheirOwn)
{
    int before = thread_count();
    std::string o = out("out.mp4");
    int id = spindrel_start(media("flac_40_streams.mkv").c_str(), o.c_str(), 0);
    ASSERT_EQ(id, 0);
    int most = 0;
    for (int s = spindrel_status(id); s != JOB_DONE && s != JOB_FAILED; s = spindrel_status(id))
        most = std::max(most, thread_count());
    ASSERT_EQ(spindrel_status(id), JOB_DONE) << spindrel_result(id);
    spindrel_free(id);
    // The job's worker and reader, and a few of libavcodec's own.
    EXPECT_LE(most, before + 8);
    json p = parsed(spindrel_probe(o.c_str()));
    EXPECT_EQ(p["streams"].size(), 41u);
}

// ---- What the input really holds ----

// The output holds what the input really holds, and the result says how
// long the output is: edit lists that replay the clip make the demuxer give
// its packets again, but a file gives at most twice its size in packets;
// a header that lies about the duration is not believed; sound packets
// that repeat a time (two clips joined) are moved on as ffmpeg's copy
// moves them, so MP4 and MOV take them.
struct HoldsCase {
    const char *name;
    const char *clip;
    const char *ext;
};

const HoldsCase kHolds[] = {
    {"edit_lists_replaying_10000_times_into_mp4", "replay_edits.mp4", "mp4"},
    {"edit_lists_replaying_10000_times_into_mkv", "replay_edits.mp4", "mkv"},
    {"header_declaring_an_hour", "hour_declared.mkv", "mkv"},
    {"aac_clips_joined_into_mp4", "aac_joined.mkv", "mp4"},
    {"aac_clips_joined_into_mov", "aac_joined.mkv", "mov"},
};

void PrintTo(const HoldsCase &c, std::ostream *os) { *os << c.name; }

class InputHolds : public Safety, public ::testing::WithParamInterface<HoldsCase> {};

TEST_P(InputHolds, TheOutputHoldsAndTheResultTellsWhatTheInputReallyHolds)
{
    const HoldsCase &c = GetParam();
    std::string in = media(c.clip), o = out(std::string("out.") + c.ext);
    for (int degrees : {0, 90}) {
        SCOPED_TRACE(degrees);
        int id = spindrel_start(in.c_str(), o.c_str(), degrees);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
        json r = parsed(spindrel_result(id));
        spindrel_free(id);
        json p = parsed(spindrel_probe(o.c_str()));
        ASSERT_EQ(p["ok"], true) << p;
        EXPECT_NEAR(r["duration_ms"].get<double>(), p["duration_ms"].get<double>(), 50)
            << "the output's duration";
        struct stat in_st, out_st;
        ASSERT_EQ(stat(in.c_str(), &in_st), 0);
        ASSERT_EQ(stat(o.c_str(), &out_st), 0);
        EXPECT_LT(out_st.st_size, 4 * in_st.st_size + (1 << 20)) << "bounded by the input";
        EXPECT_LT(r["duration_ms"].get<long long>(), 60 * 1000);
        unlink(o.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, InputHolds, ::testing::ValuesIn(kHolds),
                         [](const auto &info) { return std::string(info.param.name); });

// A copy keeps room in front for the index of what it writes, and no more
// than the media where that passes a mebibyte: an index that declares
// 200,000 samples of 0 bytes (which give no packet) or 100,000 of a byte
// each makes no output many times what the ffmpeg command line's copy with
// fast start writes. The output holds that copy's packets and its index in
// front. (A lossless turn of these keeps their own index: it edits boxes.)
struct DeclaredCase {
    const char *name;
    const char *clip; // beside it CLIP.ffmpeg_copy.mp4
    int degrees;
    const char *options;
    int rotation; // the output's, as the probe reads it
};

const DeclaredCase kDeclared[] = {
    {"empty_samples_upright", "empty_samples", 0, "{}", 0},
    {"byte_samples_upright", "byte_samples", 0, "{}", 0},
};

void PrintTo(const DeclaredCase &c, std::ostream *os) { *os << c.name; }

class DeclaredSamples : public Safety, public ::testing::WithParamInterface<DeclaredCase> {};

TEST_P(DeclaredSamples, ACopyKeepsRoomOnlyForTheIndexOfWhatItWrites)
{
    const DeclaredCase &c = GetParam();
    std::string in = media(std::string(c.clip) + ".mp4");
    std::string ref = media(std::string(c.clip) + ".ffmpeg_copy.mp4"), o = out("out.mp4");
    int id = spindrel_start_with(in.c_str(), o.c_str(), c.degrees, c.options);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
    spindrel_free(id);
    struct stat ref_st, out_st;
    ASSERT_EQ(stat(ref.c_str(), &ref_st), 0);
    ASSERT_EQ(stat(o.c_str(), &out_st), 0);
    EXPECT_LT(out_st.st_size, 3 * ref_st.st_size) << "ffmpeg's copy: " << ref_st.st_size;
    json p = parsed(spindrel_probe(o.c_str()));
    ASSERT_EQ(p["ok"], true) << p;
    EXPECT_EQ(p["rotation"], c.rotation);
    EXPECT_TRUE(index_in_front(o));
    std::vector<std::string> want = packet_sums(ref);
    EXPECT_GT(want.size(), 100u);
    EXPECT_TRUE(packet_sums(o) == want) << "the packets of ffmpeg's copy";
}

INSTANTIATE_TEST_SUITE_P(Holds, DeclaredSamples, ::testing::ValuesIn(kDeclared),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Pictures beyond the limit midway ----

// A picture past the limit that the header did not declare is dropped by
// every decoder the job opens, as a damaged one: the job turns the rest.
struct LargeCase {
    const char *name;
    const char *clip;
    int frames; // turned: all but the large one
};

const LargeCase kLarge[] = {
    {"hevc_midway", "hevc_large_midway.mkv", 50},
    {"prores_first_under_a_small_header", "prores_large_first.mkv", 25},
};

void PrintTo(const LargeCase &c, std::ostream *os) { *os << c.name; }

class LargePicture : public Safety, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargePicture, IsDroppedAndTheRestTurned)
{
    const LargeCase &c = GetParam();
    for (const char *ext : {"mp4", "mkv"}) {
        SCOPED_TRACE(ext);
        std::string o = out(std::string("out.") + ext);
        int id = spindrel_start(media(c.clip).c_str(), o.c_str(), 90);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_end(id), JOB_DONE) << spindrel_result(id);
        json r = parsed(spindrel_result(id));
        EXPECT_EQ(r["frames"], c.frames);
        EXPECT_EQ(r["width"], 240);
        EXPECT_EQ(r["height"], 320);
        spindrel_free(id);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, LargePicture, ::testing::ValuesIn(kLarge),
                         [](const auto &info) { return std::string(info.param.name); });

// The first picture of a source above 8 bits is read once more for its HDR
// metadata by a decoder of its own: that one refuses the large picture too.
// A job over the large first picture peaks as one over the small ones alone
// (with the large picture decoded, some 55 MB more). Each peak is the least
// of three runs. Under ThreadSanitizer the peaks of one clip spread by more
// than that 55 MB (its shadow memory grows as the threads happen to run: 37
// MB apart even as the least of three), so the comparison is left to the
// other trees, which run the same code.
TEST_F(Safety, TheHdrPeekRefusesALargeFirstPicture)
{
#if defined(SPINDREL_TSAN) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "peak memory under ThreadSanitizer's shadow spreads past the 55 MB this tells apart";
#endif
    std::string rotate = env_or("SPINDREL_ROTATE", SPINDREL_ROTATE_HOST);
    long peak_kb[2] = {0, 0};
    const char *clips[2] = {"prores_small.mkv", "prores_large_first.mkv"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(clips[i]);
        for (int run = 0; run < 3; run++) {
            std::string o = out(std::to_string(i) + "_" + std::to_string(run) + ".mp4");
            pid_t pid = spawn({rotate, media(clips[i]), o, "90"});
            ASSERT_GT(pid, 0);
            int status = 0;
            struct rusage use;
            ASSERT_EQ(wait4(pid, &status, 0, &use), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            if (run == 0 || use.ru_maxrss < peak_kb[i])
                peak_kb[i] = use.ru_maxrss;
        }
    }
    EXPECT_LT(peak_kb[1], peak_kb[0] + 32 * 1024)
        << "small alone: " << peak_kb[0] << " KB, large first: " << peak_kb[1] << " KB";
}

// ---- Free ----

// Two frees of the same running job from two threads: each returns only
// once the job's threads have stopped and its temporary is gone.
TEST_F(Safety, ASecondFreeReturnsOnlyOnceTheJobHasStopped)
{
    int threads = thread_count();
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        std::string fifo = out("in" + std::to_string(round) + ".fifo");
        Feeder feed(fifo);
        std::string o = out("out.mp4");
        int id = spindrel_start(fifo.c_str(), o.c_str(), 90);
        ASSERT_EQ(id, 0);
        feed.start();
        ASSERT_TRUE(wait_running(id)) << spindrel_result(id);
        std::set<std::string> seen_by_other;
        int status_seen_by_other = 0;
        std::thread other([&] {
            spindrel_free(id);
            seen_by_other = listing(dir);
            status_seen_by_other = spindrel_status(id);
        });
        spindrel_free(id);
        std::set<std::string> seen = listing(dir);
        int status_seen = spindrel_status(id);
        other.join();
        EXPECT_EQ(temporary_in(dir, "out.mp4"), "");
        for (const auto *names : {&seen, &seen_by_other})
            for (const std::string &n : *names)
                EXPECT_TRUE(is_fifo_name(n)) << n << ": the job's file outlived a free";
        EXPECT_EQ(status_seen, -1);
        EXPECT_EQ(status_seen_by_other, -1);
        feed.finish();
    }
    EXPECT_EQ(thread_count_settled(threads), threads);
}

} // namespace
