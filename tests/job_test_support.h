// What the tests of whole jobs share, each helper with one meaning: where
// the program's clips are, an empty folder for each test, shell commands,
// files and folders, the library's texts, waiting for a job, and what an
// output holds (its packets as ffmpeg reads them, its top-level boxes). A test
// program defines JOB_TEST_MEDIA_ENV (the variable that names its clips'
// folder) and JOB_TEST_MEDIA_DIR (the folder when the variable is not set)
// before it includes this.
#ifndef SPINDREL_JOB_TEST_SUPPORT_H
#define SPINDREL_JOB_TEST_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "spindrel.h"

// Slow builds (valgrind, sanitizers) get the same bound: it only guards
// against a hang, it measures nothing.
constexpr double kHangGuardS = 300;

// A clip of this program's, or a path below its clips' folder.
inline std::string media(const std::string &name)
{
    const char *dir = std::getenv(JOB_TEST_MEDIA_ENV);
    return std::string(dir ? dir : JOB_TEST_MEDIA_DIR) + "/" + name;
}

// s quoted for the shell (the tests' paths hold no quote).
inline std::string q(const std::string &s) { return "'" + s + "'"; }

// What a shell command writes to its standard output.
inline std::string run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Whether anything is at path: a file, a folder, a FIFO, or a symbolic
// link, even one that leads nowhere.
inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, without "." and "..".
inline std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The files without a name (O_TMPFILE) in folder dir that process pid
// holds open, as many as there are: the kernel shows each of its
// descriptors as "DIR/#INODE (deleted)".
inline int unnamed_files_in(const std::string &dir, pid_t pid = getpid())
{
    std::set<ino_t> files;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string head = dir + "/#", tail = " (deleted)";
    for (const std::string &e : listing(fds)) {
        char target[4096];
        ssize_t len = readlink((fds + "/" + e).c_str(), target, sizeof target - 1);
        if (len <= 0)
            continue;
        std::string t(target, (size_t)len);
        struct stat st;
        if (t.size() > head.size() + tail.size() && t.compare(0, head.size(), head) == 0 &&
            t.compare(t.size() - tail.size(), tail.size(), tail) == 0 &&
            stat((fds + "/" + e).c_str(), &st) == 0)
            files.insert(st.st_ino);
    }
    return (int)files.size();
}

// Threads of the process. The first count starts and joins a thread, which
// wakes whatever helper thread a sanitizer runtime keeps, so that only the
// jobs' own threads make a difference; it waits for that thread to leave the
// listing, where a joined thread stays until the kernel has finished its
// exit (on a loaded machine, long enough to be counted). Later counts start
// no thread: a loop of them would count its own exiting helpers.
inline int thread_count()
{
    static bool woken = false;
    if (!woken) {
        woken = true;
        long tid = 0;
        std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
        std::string task = "/proc/self/task/" + std::to_string(tid);
        for (int i = 0; i < 5000 && access(task.c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return (int)listing("/proc/self/task").size();
}

// The threads of the process once those still ending have ended: a freed
// job's encoder may be closing on its own thread for a frame's time after
// the free returns (and a joined thread can stay listed for a moment).
// Waits for the count to come down to want, generously; returns the last.
inline int thread_count_settled(int want)
{
    int n = thread_count();
    for (int i = 0; i < 6000 && n != want; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

// One of the library's texts as JSON; an empty object (and a failure) when
// it is not JSON.
inline nlohmann::json parsed(const char *text)
{
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    return nlohmann::json::accept(text) ? nlohmann::json::parse(text) : nlohmann::json::object();
}

// The result text of a failed job.
inline std::string failed_text(const std::string &error)
{
    return "{\"state\":5,\"ok\":false,\"error\":\"" + error + "\"}";
}

// Polls the job until it is done or failed (or the id is bad), recording
// each state it shows; INT_MIN when it is still going after guard_s.
inline int wait_end(int id, std::vector<int> *states = nullptr, double guard_s = kHangGuardS)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(guard_s);
    int last = INT_MIN;
    for (;;) {
        int s = spindrel_status(id);
        if (s != last && states)
            states->push_back(s);
        last = s;
        if (s == SPINDREL_JOB_DONE || s == SPINDREL_JOB_FAILED || s < 0)
            return s;
        if (std::chrono::steady_clock::now() > until)
            return INT_MIN;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Waits until the job has written a frame; false when it ended first.
inline bool wait_running(int id)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardS);
    while (std::chrono::steady_clock::now() < until) {
        int s = spindrel_status(id);
        if (s == SPINDREL_JOB_DONE || s == SPINDREL_JOB_FAILED || s < 0)
            return false;
        if (s == SPINDREL_JOB_RUNNING &&
            parsed(spindrel_progress(id))["frames"].get<long long>() > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The non-empty lines of a tool's text, each without the commas and
// carriage return some writers leave at its end (ffprobe's csv).
inline std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string l = text.substr(at, nl - at);
        while (!l.empty() && (l.back() == ',' || l.back() == '\r'))
            l.pop_back();
        if (!l.empty())
            v.push_back(l);
        at = nl + 1;
    }
    return v;
}

// Every packet of a file as the ffmpeg command line's copy reads it: stream,
// size and checksum, without the times (an output counts them on its own
// clock).
inline std::vector<std::string> packet_sums(const std::string &path)
{
    std::vector<std::string> sums;
    for (const std::string &line :
         text_lines(run("ffmpeg -nostdin -v error -i " + q(path) + " -map 0 -c copy -f framemd5 -"))) {
        if (line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, hash
        std::vector<std::string> f;
        size_t from = 0, comma;
        while ((comma = line.find(',', from)) != std::string::npos) {
            f.push_back(line.substr(from, comma - from));
            from = comma + 1;
        }
        f.push_back(line.substr(from));
        if (f.size() == 6)
            sums.push_back(f[0] + f[4] + f[5]);
    }
    return sums;
}

// The top-level boxes of an MP4 or MOV file, in order, and their sizes.
inline std::vector<std::string> top_boxes(const std::string &path, std::vector<uint64_t> *sizes = nullptr)
{
    std::string d = read_file(path);
    std::vector<std::string> boxes;
    size_t at = 0;
    while (at + 8 <= d.size()) {
        auto byte = [&](size_t i) { return (uint64_t)(unsigned char)d[i]; };
        uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (size == 1 && at + 16 <= d.size()) {
            size = 0;
            for (int i = 0; i < 8; i++)
                size = size << 8 | byte(at + 8 + i);
        }
        boxes.push_back(d.substr(at + 4, 4));
        if (sizes)
            sizes->push_back(size);
        if (size < 8)
            break;
        at += size;
    }
    return boxes;
}

// Where the index is, against the media.
inline bool index_in_front(const std::string &path)
{
    std::vector<std::string> b = top_boxes(path);
    auto moov = std::find(b.begin(), b.end(), "moov"), mdat = std::find(b.begin(), b.end(), "mdat");
    return moov != b.end() && mdat != b.end() && moov < mdat;
}

// The process's stderr, fd 2 itself, into a file while the object lives:
// FFmpeg prints there from the job's threads, below any stream of ours.
class StderrCaptured {
public:
    explicit StderrCaptured(const std::string &file)
        : path_(file), saved_(dup(2)),
          fd_(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
    {
        fflush(stderr);
        if (saved_ >= 0 && fd_ >= 0)
            dup2(fd_, 2);
    }
    // What reached fd 2 meanwhile; fd 2 is the process's own again.
    std::string text()
    {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }
    bool ok() const { return saved_ >= 0 && fd_ >= 0; }
    ~StderrCaptured()
    {
        text();
        if (fd_ >= 0)
            close(fd_);
    }

private:
    std::string path_;
    int saved_, fd_;
};

// Each test gets an empty folder of its own below the clips, named by the
// test and the process (the valgrind run of the same tests may run beside
// them); both slots are freed after it, and the folder goes when it passed.
class JobTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : name)
            if (c == '/')
                c = '_';
        dir = media("scratch/" + name + "." + std::to_string(getpid()));
        std::system(("rm -rf " + q(dir) + " && mkdir -p " + q(dir)).c_str());
        ASSERT_TRUE(exists(dir));
    }
    void TearDown() override
    {
        spindrel_free(0);
        spindrel_free(1);
        if (!HasFailure())
            std::system(("rm -rf " + q(dir)).c_str());
    }
    std::string out(const std::string &name) const { return dir + "/" + name; }
};

#endif // SPINDREL_JOB_TEST_SUPPORT_H
