// The library inside a real host process, through the built shared library:
// a host that switched to its users' locale, FIFOs and pipes as inputs, and
// the host's errno. The locales come from make_locales.sh (found through
// LOCPATH), the media from make_fixtures.sh.
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/error.h>
}

#include "spindrel.h"

using nlohmann::json;

namespace {

std::string media(const std::string &name)
{
    const char *dir = std::getenv("SPINDREL_MEDIA");
    return std::string(dir ? dir : "media") + "/" + name;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private folder with a Unix socket in it: opening a socket fails with
// ENXIO, whose message French translates with an accented letter.
struct Scratch {
    std::string dir, socket_path;
    Scratch()
    {
        char tmpl[] = "/tmp/spindrel-host-XXXXXX";
        dir = mkdtemp(tmpl);
        socket_path = dir + "/socket";
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        EXPECT_EQ(bind(s, (const sockaddr *)&a, sizeof a), 0) << socket_path;
        close(s);
    }
    ~Scratch()
    {
        unlink(socket_path.c_str());
        unlink((dir + "/fifo").c_str());
        rmdir(dir.c_str());
    }
};

// FFmpeg's message for an errno value, in the calling thread's locale.
std::string ffmpeg_message(int errnum)
{
    char msg[128];
    av_strerror(AVERROR(errnum), msg, sizeof msg);
    return msg;
}

std::string fixed3(double v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", v);
    return s;
}

// ---- Locales ---------------------------------------------------------------

// Each locale breaks a text the way a host in it would see it if the library
// printed in the host's locale: all three write a decimal comma, and the two
// Latin-1 ones translate the message of errnum with a letter that is one
// byte above 0x7F, which is not UTF-8.
struct HostLocale {
    const char *name;
    int errnum; // 0: no message to check
};
const HostLocale kLocales[] = {
    {"de_DE.UTF-8", 0},
    {"fr_FR.ISO-8859-1", ENXIO},
    {"pt_BR.ISO-8859-1", ENOENT},
};

// LOCPATH is set here rather than in the test's environment: libraries that
// make a locale while they load would otherwise look there too, and glibc
// leaks the path when such a locale is not found.
void use_test_locales()
{
    const char *dir = std::getenv("SPINDREL_LOCALES");
    setenv("LOCPATH", dir ? dir : "locales", 1);
}

void enter_host_locale(const char *name)
{
    use_test_locales();
    setenv("LC_ALL", name, 1);
    unsetenv("LANGUAGE");
    const char *got = std::setlocale(LC_ALL, "");
    const char *locpath = std::getenv("LOCPATH");
    ASSERT_NE(got, nullptr) << name << " not found under LOCPATH=" << (locpath ? locpath : "");
    ASSERT_STREQ(got, name);
}

void leave_host_locale()
{
    unsetenv("LC_ALL");
    std::setlocale(LC_ALL, "C");
}

// Every text a host can get from this build, with the names probed.
struct Texts {
    std::vector<std::string> names, texts;
};

Texts all_texts(const Scratch &scratch)
{
    const std::string paths[] = {
        media("h264_aac.mp4"),  media("fps_third.mp4"), media("fps_ntsc.mp4"),
        media("audio.mp3"),     media("a_directory"),   media("text.txt"),
        "/nonexistent/clip.mp4", scratch.socket_path,   "",
    };
    Texts t;
    for (const std::string &p : paths) {
        t.names.push_back("probe " + p);
        t.texts.push_back(spindrel_probe(p.c_str()));
    }
    for (int id : {0, 1, -1, 2}) {
        t.names.push_back("progress " + std::to_string(id));
        t.texts.push_back(spindrel_progress(id));
        t.names.push_back("result " + std::to_string(id));
        t.texts.push_back(spindrel_result(id));
    }
    t.names.push_back("version");
    t.texts.push_back(spindrel_version());
    return t;
}

TEST(HostLocale, EveryTextIsTheCLocaleTextAndTheHostKeepsItsLocale)
{
    Scratch scratch;
    leave_host_locale();
    const Texts want = all_texts(scratch);
    std::string english[2] = {ffmpeg_message(ENXIO), ffmpeg_message(ENOENT)};
    // The reference itself: digits with a point, English ASCII messages.
    EXPECT_NE(want.texts[1].find("\"fps\":0.333"), std::string::npos) << want.texts[1];
    EXPECT_NE(want.texts[7].find(english[0]), std::string::npos) << want.texts[7];

    for (const HostLocale &loc : kLocales) {
        SCOPED_TRACE(loc.name);
        enter_host_locale(loc.name);
        if (HasFatalFailure())
            return;
        // The faults are live in this host: a bare printf writes a comma, and
        // FFmpeg's message comes translated in Latin-1.
        ASSERT_EQ(fixed3(0.333), "0,333");
        if (loc.errnum) {
            std::string msg = ffmpeg_message(loc.errnum);
            ASSERT_NE(msg, english[loc.errnum == ENXIO ? 0 : 1])
                << "no translated C library messages here (package libc-l10n)";
            ASSERT_FALSE(json::accept("\"" + msg + "\""))
                << "the translated message is expected to hold a Latin-1 letter: " << msg;
        }

        const Texts got = all_texts(scratch);
        for (size_t i = 0; i < got.texts.size(); i++) {
            EXPECT_EQ(got.texts[i], want.texts[i]) << got.names[i];
            if (got.names[i] != "version") {
                EXPECT_TRUE(json::accept(got.texts[i])) << got.names[i] << ": " << got.texts[i];
            }
        }
        // The host's locale is its own again, for the process and the thread.
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), loc.name);
        EXPECT_EQ(uselocale((locale_t)0), LC_GLOBAL_LOCALE);
        EXPECT_EQ(fixed3(25), "25,000");
    }
    leave_host_locale();
}

// A host thread with a locale of its own (uselocale) gets that same locale
// back, while other threads keep theirs; the first calls race to make the
// library's C locale.
TEST(HostLocale, EachCallingThreadGetsItsOwnLocaleBack)
{
    // A copy of the process's locale: glibc's newlocale would leak its
    // search path under LOCPATH.
    enter_host_locale("de_DE.UTF-8");
    if (HasFatalFailure())
        return;
    locale_t de = duplocale(LC_GLOBAL_LOCALE);
    leave_host_locale();
    ASSERT_NE(de, (locale_t)0);
    std::atomic<bool> go{false};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            bool own = t % 2 == 0;
            if (own)
                uselocale(de);
            while (!go.load())
                ;
            std::string progress = spindrel_progress(t);
            int state = spindrel_status(t);
            spindrel_cancel(t);
            bool kept = uselocale((locale_t)0) == (own ? de : LC_GLOBAL_LOCALE) &&
                        fixed3(25) == (own ? "25,000" : "25.000");
            if (kept && state == -1 && progress == "{\"error\":\"bad id\"}")
                good++;
            uselocale(LC_GLOBAL_LOCALE);
        });
    go = true;
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(good.load(), 8);

    uselocale(de);
    std::string text = spindrel_probe(media("fps_third.mp4").c_str());
    EXPECT_EQ(uselocale((locale_t)0), de);
    uselocale(LC_GLOBAL_LOCALE);
    EXPECT_NE(text.find("\"fps\":0.333"), std::string::npos) << text;
    freelocale(de);
}

// ---- FIFOs and pipes ---------------------------------------------------------

// Probes in a child process that alarm() ends after 60 seconds, so a probe
// that hangs fails its test instead of stalling the run. stdin_fd, if not
// -1, becomes the child's standard input; close_fd is closed in the child
// (the write end of that pipe, which would otherwise keep it open).
std::optional<std::string> probe_in_child(const std::string &path, int stdin_fd = -1,
                                          int close_fd = -1)
{
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        close(out[0]);
        if (close_fd >= 0)
            close(close_fd);
        if (stdin_fd >= 0) {
            dup2(stdin_fd, 0);
            close(stdin_fd);
        }
        const char *text = spindrel_probe(path.c_str());
        size_t n = std::strlen(text);
        bool whole = write(out[1], text, n) == (ssize_t)n;
        _exit(whole ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// A writer of the FIFO at path: writes data, then, when hold_fd is not -1,
// keeps the FIFO open until hold_fd's other end is closed.
pid_t fifo_writer(const std::string &path, const std::string &data, int hold_fd,
                  int close_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        signal(SIGPIPE, SIG_IGN);
        if (close_fd >= 0)
            close(close_fd);
        int fd = open(path.c_str(), O_WRONLY);
        for (size_t done = 0; fd >= 0 && done < data.size();) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        char c;
        if (hold_fd >= 0)
            while (read(hold_fd, &c, 1) > 0)
                ;
        _exit(0);
    }
    return pid;
}

void expect_probed_unmeasured(const std::optional<std::string> &text, size_t streams)
{
    ASSERT_TRUE(text.has_value()) << "the probe hung or died";
    ASSERT_TRUE(json::accept(*text)) << *text;
    json j = json::parse(*text);
    EXPECT_EQ(j["ok"], true) << *text;
    EXPECT_EQ(j["size_bytes"], 0) << *text;
    EXPECT_EQ(j["streams"].size(), streams) << *text;
}

// A FIFO is read once, by libavformat, and never measured: a second open
// would wait for a writer, and a FIFO cannot seek.
TEST(HostInput, FifoIsProbedOnceAndMeasuresZero)
{
    struct Case {
        const char *what, *file;
        bool writer_stays;
        size_t streams;
    } cases[] = {
        // 30 KB fit the pipe at once: the writer has closed long before the
        // probe's size step, and libavformat reads to the end.
        {"writer finished", "h264_aac.mp4", false, 2},
        // libavformat has what it needs from the first seconds and never
        // waits for the end.
        {"writer still open", "ten_seconds.mkv", true, 1},
    };
    Scratch scratch;
    std::string fifo = scratch.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int hold[2] = {-1, -1};
        if (c.writer_stays) {
            ASSERT_EQ(pipe(hold), 0);
        }
        pid_t writer = fifo_writer(fifo, file_bytes(media(c.file)), hold[0], hold[1]);
        if (hold[0] >= 0)
            close(hold[0]);
        std::optional<std::string> text = probe_in_child(fifo, -1, hold[1]);
        if (hold[1] >= 0)
            close(hold[1]);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        expect_probed_unmeasured(text, c.streams);
    }
}

// Standard input as a pipe: libavformat reads it once through its name, and
// the size step does not turn the pipe's failed seek into -1. A regular file
// on standard input still measures its full size.
TEST(HostInput, StandardInputIsProbedByName)
{
    const std::string clip = file_bytes(media("h264_aac.mp4"));
    for (const char *name : {"/dev/stdin", "/proc/self/fd/0"}) {
        SCOPED_TRACE(name);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        signal(SIGPIPE, SIG_IGN);
        // The whole clip fits the pipe, so it is written before the probe
        // starts and the probe sees the end once it has read it.
        ASSERT_EQ(write(p[1], clip.data(), clip.size()), (ssize_t)clip.size());
        close(p[1]);
        expect_probed_unmeasured(probe_in_child(name, p[0]), 2);
        close(p[0]);

        int fd = open(media("h264_aac.mp4").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::optional<std::string> text = probe_in_child(name, fd);
        close(fd);
        ASSERT_TRUE(text.has_value());
        ASSERT_TRUE(json::accept(*text)) << *text;
        EXPECT_EQ(json::parse(*text)["size_bytes"], clip.size()) << *text;
    }
}

// ---- errno -------------------------------------------------------------------

TEST(HostErrno, EveryExportLeavesTheCallersErrnoAsItWas)
{
    Scratch scratch;
    const std::string good = media("h264_aac.mp4"), file_name = "file:" + good,
                      dir = media("a_directory"), text = media("text.txt"),
                      sock = scratch.socket_path;
    struct Call {
        const char *what;
        std::function<void()> run;
    } calls[] = {
        {"probe of a good file", [&] { spindrel_probe(good.c_str()); }},
        {"probe of a file: name", [&] { spindrel_probe(file_name.c_str()); }},
        {"probe of a missing file", [] { spindrel_probe("/nonexistent/clip.mp4"); }},
        {"probe of a directory", [&] { spindrel_probe(dir.c_str()); }},
        {"probe of a socket", [&] { spindrel_probe(sock.c_str()); }},
        {"probe of a text file", [&] { spindrel_probe(text.c_str()); }},
        {"probe of an unknown protocol", [] { spindrel_probe("foo:bar"); }},
        {"probe of NULL", [] { spindrel_probe(nullptr); }},
        {"probe of \"\"", [] { spindrel_probe(""); }},
        {"start", [] { spindrel_start("/nonexistent/in.mp4", "/nonexistent/out.mp4", 90); }},
        {"start with NULLs", [] { spindrel_start(nullptr, nullptr, 0); }},
        {"status", [] { spindrel_status(0); spindrel_status(-1); spindrel_status(INT_MIN); }},
        {"progress", [] { spindrel_progress(1); spindrel_progress(2); }},
        {"result", [] { spindrel_result(0); spindrel_result(-1); }},
        {"cancel", [] { spindrel_cancel(0); spindrel_cancel(2); }},
        {"free", [] { spindrel_free(1); spindrel_free(-1); }},
        {"version", [] { spindrel_version(); }},
    };
    for (const Call &c : calls)
        for (int before : {0, ENOTRECOVERABLE}) {
            errno = before;
            c.run();
            int after = errno;
            EXPECT_EQ(after, before) << c.what << " left " << std::strerror(after);
        }
}

} // namespace
