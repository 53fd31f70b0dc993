// White-box tests of the engine's stage logic, beside the whole-job tests of
// engine_test.cpp: the steps of a free in the orders two hosts' threads can
// take them, what the job does with each stream, the muxer an output name
// picks, the timestamp repair of turned frames, the duration of the last
// video packet and how a finished file is put into place where the file
// system refuses hard links. The engine's room files are compiled into the
// test.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fork_under_sanitizers.h"
#include "../src/engine/encode.h"
#include "../src/engine/files.h"
#include "../src/engine/input.h"
#include "../src/engine/options.h"
#include "../src/engine/plan.h"
#include "../src/engine/output.h"
#include "../src/engine/slots.h"
#include "../src/engine/threads.h"
#include "../src/engine/video.h"

#ifdef SPINDREL_TSAN
// The forked children below start threads of their own, which
// ThreadSanitizer refuses by default in the child of a multithreaded process.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif

// GCC's ThreadSanitizer runtime cannot follow a thread started in such a
// child (the new thread's pthread_t is one of the parent's threads, still
// live in its books, and it ends the child): under it the children start
// none, and check the rest.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

namespace {

const int64_t NONE = AV_NOPTS_VALUE;

// ---- The steps of a free ----

// Slot records of their own (for the life of the process, like the
// library's: unloading frees what they hold) and a folder for the outputs;
// the jobs started read an input that is not there, so each fails at once
// and waits for its free.
session g_slot_records[2];

class SlotFree : public ::testing::Test {
protected:
    session *slots = g_slot_records;
    std::string dir, in, out;

    void SetUp() override
    {
        char name[] = "/tmp/spindrel-slot-free-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        in = dir + "/missing.mp4";
        out = dir + "/out.mp4";
    }
    void TearDown() override
    {
        for (int id = 0; id < 2; id++)
            engine_job_free(slots, id);
        rmdir(dir.c_str());
    }
    int start() { return engine_job_start(slots, in.c_str(), out.c_str(), 90, NULL); }
    void end_claimed(const free_ticket &t)
    {
        ASSERT_EQ(t.claim, FREE_CLAIMED);
        engine_free_stop(&t);
        engine_free_end(slots, &t);
    }
};

// A second free that found the first one's job still in the slot: it waits
// for that free to end and acts on nothing else, even on a job a third
// caller started in the same slot meanwhile.
TEST_F(SlotFree, AFreeThatFoundAFreeUnderWayEndsWithItAndNeverTouchesTheNextJob)
{
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(jobs_claimed(), 1);
    free_ticket first = engine_free_claim(slots, 0);
    free_ticket second = engine_free_claim(slots, 0);
    EXPECT_EQ(first.claim, FREE_CLAIMED);
    EXPECT_EQ(second.claim, FREE_UNDER_WAY);
    EXPECT_EQ(slots[0].cancel, 1);
    end_claimed(first);
    EXPECT_EQ(slots[0].in_use, 0);
    EXPECT_EQ(jobs_claimed(), 0);

    ASSERT_EQ(start(), 0) << "the next job takes the slot";
    EXPECT_EQ(jobs_claimed(), 1);
    engine_free_stop(&second);
    engine_free_end(slots, &second); // returns at once: its job has gone
    EXPECT_EQ(slots[0].in_use, 1) << "the next job is still live";
    EXPECT_EQ(slots[0].cancel, 0) << "and was not cancelled";
    EXPECT_EQ(jobs_claimed(), 1);

    end_claimed(engine_free_claim(slots, 0));
    EXPECT_EQ(jobs_claimed(), 0);
}

// Either free may claim the job first: the other waits, whichever it is.
TEST_F(SlotFree, TheFreeThatClaimsFirstEndsTheJobTheOtherWaits)
{
    for (int claimant = 0; claimant < 2; claimant++) {
        SCOPED_TRACE(claimant);
        ASSERT_EQ(start(), 0);
        free_ticket t[2];
        t[claimant] = engine_free_claim(slots, 0);
        t[1 - claimant] = engine_free_claim(slots, 0);
        EXPECT_EQ(t[1 - claimant].claim, FREE_UNDER_WAY);
        end_claimed(t[claimant]);
        engine_free_stop(&t[1 - claimant]);
        engine_free_end(slots, &t[1 - claimant]);
        EXPECT_EQ(slots[0].in_use, 0);
        EXPECT_EQ(jobs_claimed(), 0);
    }
}

// A free that comes after another has ended finds nothing: the held-jobs
// count (which sizes the jobs' threads) stays exact, and the other slot's
// job is left alone.
TEST_F(SlotFree, AFreeOfAFreedSlotFindsNothingAndTheCountStaysExact)
{
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(jobs_claimed(), 2);
    end_claimed(engine_free_claim(slots, 0));
    EXPECT_EQ(jobs_claimed(), 1);
    for (int round = 0; round < 3; round++) {
        free_ticket late = engine_free_claim(slots, 0);
        EXPECT_EQ(late.claim, FREE_NOTHING);
        engine_free_stop(&late);
        engine_free_end(slots, &late);
        engine_job_free(slots, 0);
        EXPECT_EQ(jobs_claimed(), 1);
    }
    EXPECT_EQ(slots[1].in_use, 1);
    EXPECT_EQ(slots[1].cancel, 0);
    for (int id : {-1, 2})
        EXPECT_EQ(engine_free_claim(slots, id).claim, FREE_NOTHING) << id;
    engine_job_free(slots, 1);
    EXPECT_EQ(jobs_claimed(), 0);
}

// ---- A fork with jobs in the slots ----

// Runs body in a forked child and gives its exit code; a child still there
// after the deadline (hung) is killed, and the answer is -1. The deadline
// only keeps a hang from hanging the run: a child that passes ends at once.
int exit_code_of_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return -2;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A stage thread of the parent's, as an encoder closing after a cancel: it
// ends when the test writes to its pipe.
void *stage_thread_until_written(void *fd)
{
    char c;
    if (read(*(int *)fd, &c, 1) < 0)
        perror("read");
    stage_thread_end();
    return nullptr;
}

void *stage_thread_ending_at_once(void *)
{
    stage_thread_end();
    return nullptr;
}

// The child has none of the parent's stage threads: its unload waits for
// none of them, and it starts and reaps threads of its own in every place
// of the registry.
TEST(ForkedStages, TheChildWaitsForNoThreadOfTheParentsAndStartsItsOwn)
{
    FORK_SKIP_UNDER_ADDRESS_SANITIZER();
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(stage_thread_start(stage_thread_until_written, &gate[0]), 0);
    int code = exit_code_of_child([] {
        stage_threads_wait();
        for (int i = 0; kChildMayStartThreads && i < 20; i++)
            if (stage_thread_start(stage_thread_ending_at_once, nullptr) != 0)
                return 1;
        stage_threads_wait();
        return 0;
    });
    EXPECT_EQ(code, 0) << "(-1: the child hung)";
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    stage_threads_wait();
    close(gate[0]);
    close(gate[1]);
}

// Jobs in both slots at the fork: slot 0's still opening, waiting for its
// input (a FIFO the test holds open and never writes), slot 1's failed.
// The child reads the first as failed, the second as it ended; frees both
// without joining a thread; counts none of them among its jobs; and runs
// a job of its own to its end in the slot it freed.
class ForkedSlots : public SlotFree {
protected:
    std::string fifo;
    int writer = -1;
    void SetUp() override
    {
        SlotFree::SetUp();
        fifo = dir + "/in.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        writer = open(fifo.c_str(), O_RDWR); // a writer that never writes
        ASSERT_GE(writer, 0);
    }
    void TearDown() override
    {
        SlotFree::TearDown();
        close(writer);
        unlink(fifo.c_str());
    }
    // The state of slot id once it is no longer opening, within a bound.
    int ended_state(int id)
    {
        for (int i = 0; i < 120000 && __atomic_load_n(&slots[id].state, __ATOMIC_ACQUIRE) ==
                                          SPINDREL_JOB_OPENING;
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return __atomic_load_n(&slots[id].state, __ATOMIC_ACQUIRE);
    }
};

TEST_F(ForkedSlots, TheChildReadsTheParentsOpeningJobAsFailedAndFreesBothWithoutJoining)
{
    FORK_SKIP_UNDER_ADDRESS_SANITIZER();
    ASSERT_EQ(engine_job_start(slots, fifo.c_str(), out.c_str(), 90, NULL), 0);
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(ended_state(1), SPINDREL_JOB_FAILED);
    std::string failed_error = slots[1].error;
    ASSERT_EQ(slots[0].state, SPINDREL_JOB_OPENING) << slots[0].error;
    ASSERT_EQ(jobs_claimed(), 2);
    int code = exit_code_of_child([&] {
        if (slots[0].state != SPINDREL_JOB_FAILED ||
            strcmp(slots[0].error, "the job runs in the parent process") != 0)
            return 2;
        if (slots[1].state != SPINDREL_JOB_FAILED || slots[1].error != failed_error)
            return 3;
        if (jobs_claimed() != 0 || !slots[0].in_use || !slots[1].in_use)
            return 4;
        engine_job_free(slots, 0);
        engine_job_free(slots, 1);
        if (slots[0].in_use || slots[1].in_use || jobs_claimed() != 0)
            return 5;
        if (kChildMayStartThreads) {
            if (start() != 0 || jobs_claimed() != 1 || ended_state(0) != SPINDREL_JOB_FAILED)
                return 6;
            engine_job_free(slots, 0);
        }
        if (jobs_claimed() != 0 || access(fifo.c_str(), F_OK) != 0)
            return 7;
        stage_threads_wait();
        return 0;
    });
    EXPECT_EQ(code, 0) << "(-1: the child hung)";
    // The parent's jobs are as they were.
    EXPECT_EQ(slots[0].state, SPINDREL_JOB_OPENING);
    EXPECT_EQ(slots[1].error, failed_error);
    EXPECT_EQ(jobs_claimed(), 2);
}

// ---- Job options ----

TEST(JobOptions, EachKeyReadWithinItsRangeAndEveryRefusalHasItsCode)
{
    struct {
        const char *text;
        int code;
    } cases[] = {
        {NULL, 0},
        {"", 0},
        {"{}", 0},
        {" { \"codec\" : \"hevc\" , \"crf\" : 24 } ", 0},
        {"{\"codec\":\"keep\",\"mode\":\"lossless\"}", 0},
        {"{\"size_ratio\":1.1,\"preset\":\"medium\",\"codec\":\"h264\"}", 0},
        {"{\"mode\":\"reencode\",\"crf\":0}", 0},
        {"[]", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":20", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":20} x", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":20,}", SPINDREL_START_BAD_OPTIONS},
        {"{crf:20}", SPINDREL_START_BAD_OPTIONS},
        {"{\"crf\":true}", SPINDREL_START_BAD_OPTIONS},
        {"{\"preset\":\"\\u0041\"}", SPINDREL_START_BAD_OPTIONS},
        {"{\"speed\":1}", SPINDREL_START_UNKNOWN_OPTION},
        {"{\"codec\":\"vp9\"}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"codec\":1}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"crf\":52}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"crf\":-1}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"crf\":20.5}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"crf\":\"20\"}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"size_ratio\":0}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"size_ratio\":1e999}", SPINDREL_START_BAD_OPTIONS},
        {"{\"preset\":\"placebo\"}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"mode\":\"copy\"}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"crf\":20,\"crf\":21}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"crf\":20,\"size_ratio\":1}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"mode\":\"lossless\",\"crf\":20}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"mode\":\"lossless\",\"codec\":\"hevc\"}", SPINDREL_START_BAD_OPTION_VALUE},
        /* in_place takes true or false, and only with the lossless mode */
        {"{\"mode\":\"lossless\",\"in_place\":true}", 0},
        {"{\"mode\":\"lossless\",\"in_place\":false}", 0},
        {"{\"in_place\":false}", 0},
        {"{\"in_place\":true}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"mode\":\"lossless\",\"in_place\":1}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"mode\":\"lossless\",\"in_place\":\"true\"}", SPINDREL_START_BAD_OPTION_VALUE},
        {"{\"mode\":\"lossless\",\"in_place\":truly}", SPINDREL_START_BAD_OPTIONS},
        /* an unknown key is named as such even beside a bad value */
        {"{\"speed\":1,\"crf\":99}", SPINDREL_START_UNKNOWN_OPTION},
    };
    for (const auto &c : cases) {
        job_options o;
        EXPECT_EQ(job_options_parse(c.text, &o), c.code) << (c.text ? c.text : "NULL");
    }
    job_options o;
    ASSERT_EQ(job_options_parse("{\"codec\":\"hevc\",\"crf\":24,\"preset\":\"slow\"}", &o), 0);
    EXPECT_EQ(o.codec, JOB_CODEC_HEVC);
    EXPECT_EQ(o.crf, 24);
    EXPECT_STREQ(o.preset, "slow");
    EXPECT_EQ(o.mode, JOB_MODE_REENCODE);
    ASSERT_EQ(job_options_parse(NULL, &o), 0);
    EXPECT_EQ(o.codec, JOB_CODEC_KEEP);
    EXPECT_EQ(o.crf, -1);
    EXPECT_EQ(o.size_ratio, 0.0);
    EXPECT_STREQ(o.preset, "");
}

TEST(StreamPlan, VideoCopiedOnlyUprightAndTakenAudioCopiedOrAacOthersDropped)
{
    struct Case {
        int is_video;
        AVMediaType type;
        int turn;
        int takes;
        stream_plan want;
    } cases[] = {
        {1, AVMEDIA_TYPE_VIDEO, 0, 1, PLAN_COPY},
        {1, AVMEDIA_TYPE_VIDEO, 0, 0, PLAN_ENCODE}, // upright, but the container refuses it
        {1, AVMEDIA_TYPE_VIDEO, 1, 1, PLAN_ENCODE},
        {1, AVMEDIA_TYPE_VIDEO, 2, 0, PLAN_ENCODE},
        {0, AVMEDIA_TYPE_VIDEO, 0, 1, PLAN_DROP}, // a second video stream
        {0, AVMEDIA_TYPE_AUDIO, 1, 1, PLAN_COPY},
        {0, AVMEDIA_TYPE_AUDIO, 0, 0, PLAN_AAC},
        {0, AVMEDIA_TYPE_SUBTITLE, 0, 1, PLAN_DROP}, // planned by subtitle_plan_for
        {0, AVMEDIA_TYPE_DATA, 0, 1, PLAN_DROP},
        {0, AVMEDIA_TYPE_ATTACHMENT, 0, 1, PLAN_DROP},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stream_plan_for(c.is_video, c.type, c.turn, c.takes), c.want)
            << "video " << c.is_video << " type " << c.type << " turn " << c.turn
            << " takes " << c.takes;
}

TEST(SubtitlePlan, TextKeptOrConvertedBitmapCopiedOutsideMp4AndMov)
{
    struct Case {
        int text, bitmap, mov, takes;
        stream_plan want;
    } cases[] = {
        {1, 0, 0, 1, PLAN_COPY}, // SubRip or ASS into Matroska
        {1, 0, 0, 0, PLAN_TEXT}, // mov_text into Matroska
        {1, 0, 1, 1, PLAN_COPY}, // mov_text into MP4
        {1, 0, 1, 0, PLAN_TEXT}, // SubRip into MP4
        {0, 1, 0, 1, PLAN_COPY}, // DVD subtitles into Matroska
        {0, 1, 1, 1, PLAN_DROP}, // DVD subtitles into MP4, which takes them
        {0, 1, 0, 0, PLAN_DROP},
        {0, 0, 0, 1, PLAN_COPY}, // neither, taken as it is
        {0, 0, 1, 0, PLAN_DROP},
    };
    for (const Case &c : cases)
        EXPECT_EQ(subtitle_plan_for(c.text, c.bitmap, c.mov, c.takes), c.want)
            << "text " << c.text << " bitmap " << c.bitmap << " mov " << c.mov << " takes "
            << c.takes;
}

TEST(AttachedPlan, CoversCopiedAsTheyAreFontsIntoMkvOnly)
{
    struct Case {
        int cover;
        attached_home home;
        int takes, refused;
        stream_plan want;
    } cases[] = {
        {1, ATTACHED_COVER, 1, 0, PLAN_COPY},   // a JPEG cover into MP4
        {1, ATTACHED_COVER, 0, 0, PLAN_DROP},   // a cover MP4 has no codec for
        {1, ATTACHED_COVER, 1, 1, PLAN_DROP},   // refused by the writer's header
        {1, ATTACHED_HEADER, 1, 0, PLAN_ATTACH}, // a cover into Matroska
        {1, ATTACHED_NONE, 1, 0, PLAN_DROP},    // MOV writes none
        {0, ATTACHED_HEADER, 0, 0, PLAN_ATTACH}, // a font into Matroska
        {0, ATTACHED_COVER, 1, 0, PLAN_DROP},   // a font into MP4
        {0, ATTACHED_NONE, 1, 0, PLAN_DROP},
    };
    for (const Case &c : cases)
        EXPECT_EQ(attached_plan_for(c.cover, c.home, c.takes, c.refused), c.want)
            << "cover " << c.cover << " home " << c.home << " takes " << c.takes << " refused "
            << c.refused;
}

TEST(MuxerChoice, ExtensionOfTheLastNameInAnyCase)
{
    struct Case {
        const char *path;
        const char *want; // nullptr: unsupported
    } cases[] = {
        {"out.mp4", "mp4"},
        {"OUT.M4V", "mp4"},
        {"a/b.mov", "mov"},
        {"clip.MKV", "matroska"},
        {"out.avi", nullptr},
        {"out.txt", nullptr},
        {"out", nullptr},
        {"dir.mp4/out", nullptr},
        {"x.mkv.mp4", "mp4"},
        {".mp4", "mp4"},
        {"out.mp4 ", nullptr},
    };
    for (const Case &c : cases) {
        const char *got = output_muxer_for(c.path);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.path;
        else
            EXPECT_EQ(got, nullptr) << c.path;
    }
}

TEST(MuxerChoice, TraitsOfTheMp4AndMovFamilyAndOfMatroska)
{
    struct Case {
        const char *path;
        int mov_family, hvc1, fast_start;
        AVCodecID text_subtitle;
        int keyed_metadata, frame_grid, avc_intra_tags;
        const char *demuxer;
    } cases[] = {
        {"out.mp4", 1, 1, 1, AV_CODEC_ID_MOV_TEXT, 1, 1, 0, "mov"},
        {"OUT.M4V", 1, 1, 1, AV_CODEC_ID_MOV_TEXT, 1, 1, 0, "mov"},
        {"a/b.mov", 1, 1, 1, AV_CODEC_ID_MOV_TEXT, 1, 1, 1, "mov"},
        {"clip.MKV", 0, 0, 0, AV_CODEC_ID_SUBRIP, 0, 0, 0, "matroska"},
    };
    for (const Case &c : cases) {
        muxer_traits t = output_traits_for(c.path);
        EXPECT_STREQ(t.name, output_muxer_for(c.path)) << c.path;
        EXPECT_EQ(t.mov_family, c.mov_family) << c.path;
        EXPECT_EQ(t.hvc1, c.hvc1) << c.path;
        EXPECT_EQ(t.fast_start, c.fast_start) << c.path;
        EXPECT_EQ(t.text_subtitle, c.text_subtitle) << c.path;
        EXPECT_EQ(t.keyed_metadata, c.keyed_metadata) << c.path;
        EXPECT_EQ(t.frame_grid, c.frame_grid) << c.path;
        EXPECT_EQ(t.avc_intra_tags, c.avc_intra_tags) << c.path;
        EXPECT_STREQ(t.demuxer, c.demuxer) << c.path;
    }
    EXPECT_EQ(output_traits_for("out.avi").name, nullptr);
}

TEST(TimestampRepair, PassesRisingTimesAndMovesMissingOrRepeatedOnesAfterTheLast)
{
    const AVRational ms = {1, 1000}, tb90k = {1, 90000};
    struct Case {
        int64_t last; // before the frame
        int64_t pts;  // the decoded frame's, in 1/1000
        int64_t want; // in 1/90000
    } cases[] = {
        {NONE, NONE, 0},    // the first frame without a time starts at 0
        {NONE, 40, 3600},   // the first frame keeps its own
        {3600, 80, 7200},   // rising times pass unchanged
        {7200, NONE, 7201}, // missing: just after its predecessor
        {7200, 80, 7201},   // repeated
        {7200, 40, 7201},   // going back
        {NONE, -40, -3600}, // times before zero stay
    };
    for (const Case &c : cases) {
        int64_t last = c.last;
        EXPECT_EQ(encode_next_pts(&last, c.pts, ms, tb90k), c.want) << c.last << " " << c.pts;
        EXPECT_EQ(last, c.want);
    }
}

// A copied stream's decode times, as the ffmpeg command line's copy keeps
// them rising: MP4 and MOV want each after the last, Matroska takes equal
// ones.
TEST(CopiedDecodeTimes, PassRisingOnesAndMoveRepeatedOrSteppedBackOnesOn)
{
    struct Case {
        const char *what;
        int strict;
        int64_t last, dts, pts;
        int64_t want_dts, want_pts;
    } cases[] = {
        {"the first passes", 1, NONE, 0, 0, 0, 0},
        {"rising ones pass", 1, 1024, 2048, 2048, 2048, 2048},
        {"a repeated one moves a tick on", 1, 2048, 2048, 2048, 2049, 2049},
        {"a repeated one stays where equal ones are taken", 0, 2048, 2048, 2048, 2048, 2048},
        {"one stepping back moves just after the last", 1, 2048, 2028, 2028, 2049, 2049},
        {"its later presentation stays", 1, 2048, 2028, 4096, 2049, 4096},
        {"no decode time is left alone", 1, 2048, NONE, 100, NONE, 100},
        // Decoded after it is shown: both times become the middle one of
        // the two and the next decode time the muxer takes.
        {"decoded after shown, the next one between", 1, 1000, 1200, 900, 1001, 1001},
        {"decoded after shown, both past the next", 1, 1000, 1200, 1100, 1100, 1100},
        {"decoded after shown, both before the next", 1, 1000, 990, 980, 1001, 1001},
        {"decoded after shown as the first", 1, NONE, 40, 0, 0, 0},
    };
    for (const Case &c : cases) {
        AVPacket *p = av_packet_alloc();
        ASSERT_NE(p, nullptr);
        p->dts = c.dts;
        p->pts = c.pts;
        int64_t last = c.last;
        dts_keep_rising(&last, p, c.strict);
        EXPECT_EQ(p->dts, c.want_dts) << c.what;
        EXPECT_EQ(p->pts, c.want_pts) << c.what;
        EXPECT_EQ(last, c.dts == NONE ? c.last : c.want_dts) << c.what;
        av_packet_free(&p);
    }
}

TEST(LastVideoPacket, LastsUntilTheTrackCoversThePresentation)
{
    struct Case {
        const char *what;
        std::initializer_list<int64_t> pts, dts, dur; // every packet, the last one last
        int64_t want_dts, want_dur;
    } cases[] = {
        {"even frames without reordering", {0, 10, 20}, {0, 10, 20}, {10, 10, 10}, 20, 10},
        // B-frames at a constant rate: decode times run a frame behind; the
        // last packet keeps its place and lasts one frame like the others.
        {"b-frames", {0, 30, 10, 20}, {-10, 0, 10, 20}, {10, 10, 10, 10}, 20, 10},
        {"b-frames, two behind", {0, 30, 10, 20, 40}, {-20, -10, 0, 10, 20}, {10, 10, 10, 10, 10},
         20, 10},
        // Decoded less far ahead than the first: stays, lasts the longer.
        {"b-frames, decoded late", {0, 30, 10, 20}, {-10, 0, 10, 15}, {10, 10, 10, 10}, 15, 15},
        // The frame shown last is not the last decoded and lasts long.
        {"long frame shown last", {0, 30, 10, 20}, {-10, 0, 10, 15}, {10, 30, 10, 10}, 15, 35},
        // Uneven spacing: an earlier packet ends the presentation.
        {"longest end decoded earlier", {0, 10, 20}, {0, 10, 20}, {10, 25, 10}, 20, 15},
        {"decode times stop early", {0, 10, 30}, {0, 5, 6}, {10, 20, 10}, 30, 10},
        {"last lasts nothing", {0, 10, 20}, {0, 10, 20}, {10, 10, 0}, 20, 0},
        {"last without pts is left", {0, 10, NONE}, {0, 10, 20}, {10, 10, 10}, 20, 10},
    };
    for (const Case &c : cases) {
        video_times t = {NONE, NONE, NONE};
        AVPacket *p = av_packet_alloc();
        auto pts = c.pts.begin(), dts = c.dts.begin(), dur = c.dur.begin();
        for (; pts != c.pts.end(); ++pts, ++dts, ++dur) {
            p->pts = *pts;
            p->dts = *dts;
            p->duration = *dur;
            video_times_note(&t, p);
        }
        video_last_packet_fix(&t, p);
        EXPECT_EQ(p->dts, c.want_dts) << c.what;
        EXPECT_EQ(p->duration, c.want_dur) << c.what;
        // The track (decode times shifted to start at the first
        // presentation, plus the last duration) covers the presentation.
        if (p->pts != NONE) {
            EXPECT_GE(p->dts + p->duration - t.first_dts, t.end - t.min_pts) << c.what;
            // and the last packet is not shown past the clip's end.
            EXPECT_LE(p->pts + p->duration, t.end) << c.what;
        }
        av_packet_free(&p);
    }
}

// ---- A finished file put into place ----

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder's entries, "." and ".." left out.
int entries(const std::string &dir)
{
    std::string cmd = "ls -A '" + dir + "' | wc -l";
    FILE *p = popen(cmd.c_str(), "r");
    int n = -1;
    if (p) {
        if (fscanf(p, "%d", &n) != 1)
            n = -1;
        pclose(p);
    }
    return n;
}

// Where a file system refuses hard links (FAT, exFAT, many network
// shares) the finished temporary is moved into place instead, and where it
// also has no rename that refuses to replace (exFAT through FUSE), it is
// renamed onto the name once the name is seen free, under the name's lock.
// Each way ends with the job's bytes at the name, no temporary and no lock,
// and never replaces what took the name first.
struct PlaceCase {
    const char *name;
    int refuse;
};

const PlaceCase kPlaces[] = {
    {"unnamed_then_linked", 0},
    {"linked", FILES_REFUSE_UNNAMED},
    {"moved_without_replacing", FILES_REFUSE_LINK},
    {"moved_after_a_look_under_a_lock", FILES_REFUSE_LINK | FILES_REFUSE_NOREPLACE},
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

class FinishedFile : public ::testing::TestWithParam<PlaceCase> {
protected:
    std::string dir;
    job_output_file f;
    void SetUp() override
    {
        char name[] = "/tmp/spindrel-place-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        files_test_refuse = GetParam().refuse;
        output_file_init(&f);
    }
    void TearDown() override
    {
        files_test_refuse = 0;
        output_file_close(&f);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // A temporary for dir/out.mp4 holding bytes.
    void write_temporary(const std::string &bytes)
    {
        ASSERT_EQ(output_file_open_folder(&f, (dir + "/out.mp4").c_str()), 0);
        ASSERT_EQ(output_file_create(&f), 0);
        ASSERT_EQ(write(f.fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
};

TEST_P(FinishedFile, GoesIntoPlaceWithNothingLeftBehind)
{
    write_temporary("the job's bytes");
    const char *what = "";
    ASSERT_EQ(output_file_link(&f, &what), 0) << what;
    EXPECT_EQ(f.linked, 1);
    EXPECT_EQ(f.fd, -1) << "closed before it was put into place";
    EXPECT_EQ(read_all(dir + "/out.mp4"), "the job's bytes");
    EXPECT_EQ(entries(dir), 1) << "no temporary, no lock";
}

TEST_P(FinishedFile, NeverReplacesWhatTookTheNameMeanwhile)
{
    write_temporary("the job's bytes");
    std::ofstream(dir + "/out.mp4") << "someone else's";
    const char *what = "";
    EXPECT_EQ(output_file_link(&f, &what), -EEXIST);
    EXPECT_EQ(read_all(dir + "/out.mp4"), "someone else's");
    output_file_discard(&f);
    EXPECT_EQ(entries(dir), 1) << "the temporary went with the discard";
}

// A flush that fails (a disk error, a network file system's write-back)
// fails the job before anything has the name; the discard that follows
// leaves nothing.
TEST_P(FinishedFile, AFailedFlushLeavesNothingAtTheName)
{
    write_temporary("the job's bytes");
    files_test_refuse |= FILES_FAIL_FLUSH;
    const char *what = "";
    EXPECT_EQ(output_file_link(&f, &what), -EIO);
    EXPECT_STREQ(what, "write");
    EXPECT_EQ(f.linked, 0);
    EXPECT_NE(access((dir + "/out.mp4").c_str(), F_OK), 0);
    output_file_discard(&f);
    EXPECT_EQ(entries(dir), 0);
}

// Another user swaps the temporary's name for their own file while the job
// finishes: a link by descriptor puts the job's own file into place anyway;
// a move by name finds someone else's file arrived and fails.
TEST_P(FinishedFile, AnotherFileAtTheTemporarysNameIsNeverTheResult)
{
    write_temporary("the job's bytes");
    const char *what = "";
    if (!f.temp[0]) {
        // Without a name there is none to swap.
        EXPECT_EQ(entries(dir), 0);
        EXPECT_EQ(output_file_link(&f, &what), 0) << what;
        EXPECT_EQ(read_all(dir + "/out.mp4"), "the job's bytes");
        return;
    }
    std::string temp = dir + "/" + f.temp;
    ASSERT_EQ(rename(temp.c_str(), (dir + "/moved").c_str()), 0);
    std::ofstream(temp) << "another user's file";
    int rc = output_file_link(&f, &what);
    if (!(GetParam().refuse & FILES_REFUSE_LINK)) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read_all(dir + "/out.mp4"), "the job's bytes");
    } else {
        EXPECT_EQ(rc, -EEXIST);
        EXPECT_NE(read_all(dir + "/out.mp4"), "the job's bytes");
    }
}

// What one job's file does at name in dir, the way a job goes: the name
// checked as the job's start checks it, a temporary holding bytes, the
// link into place.
struct Placed {
    int taken = -1;  // output_file_name_taken at the start
    int linked = -1; // output_file_link
    int named = 0;   // the temporary had a name
};

Placed place(const std::string &dir, const std::string &name, const std::string &bytes)
{
    Placed got;
    job_output_file g;
    output_file_init(&g);
    if (output_file_open_folder(&g, (dir + "/" + name).c_str()) == 0) {
        got.taken = output_file_name_taken(&g);
        if (output_file_create(&g) == 0 &&
            write(g.fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size()) {
            got.named = g.temp[0] != '\0';
            const char *what = "";
            got.linked = output_file_link(&g, &what);
        }
    }
    output_file_close(&g);
    return got;
}

void killed_here() { kill(getpid(), SIGKILL); }

// A job killed (kill -9) at the last call before its file has the requested
// name, all before it done, leaves the name free: the next job to it finds
// nothing there, puts its file into place, and leaves beside it no more
// than the killed job's named temporary.
TEST_P(FinishedFile, AJobKilledAsItsFileGoesIntoPlaceLeavesTheNameFree)
{
    pid_t pid = fork();
    if (pid == 0) {
        files_test_before_placing = killed_here;
        place(dir, "out.mp4", "the killed job's bytes");
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the job never reached the call that places its file";
    struct stat st;
    EXPECT_NE(lstat((dir + "/out.mp4").c_str(), &st), 0) << "something was left at the name";

    Placed next = place(dir, "out.mp4", "the next job's bytes");
    EXPECT_EQ(next.taken, 0) << "the next job's start would fail \"output exists\"";
    EXPECT_EQ(next.linked, 0);
    EXPECT_EQ(read_all(dir + "/out.mp4"), "the next job's bytes");
    EXPECT_EQ(entries(dir), next.named ? 2 : 1) << "the output and the killed job's temporary alone";
}

// A job in a child process that stands at the last call before its file
// has the requested name until told to go on.
int g_stopped_fd = -1, g_go_on_fd = -1;

void stopped_here()
{
    char c = 's';
    if (write(g_stopped_fd, &c, 1) != 1 || read(g_go_on_fd, &c, 1) != 1)
        _exit(9);
}

struct StoppedJob {
    pid_t pid = -1;
    int stopped = -1, go_on = -1;
};

// Starts the job and returns once it stands there (pid -1 if it never
// got there).
StoppedJob stop_before_placing(const std::string &dir, const std::string &name,
                               const std::string &bytes)
{
    StoppedJob job;
    int stopped[2], go_on[2];
    if (pipe(stopped) != 0 || pipe(go_on) != 0)
        return job;
    job.pid = fork();
    if (job.pid == 0) {
        g_stopped_fd = stopped[1];
        g_go_on_fd = go_on[0];
        files_test_before_placing = stopped_here;
        int rc = place(dir, name, bytes).linked;
        _exit(rc == 0 ? 0 : rc == -EEXIST ? 1 : 2);
    }
    close(stopped[1]);
    close(go_on[0]);
    job.stopped = stopped[0];
    job.go_on = go_on[1];
    char c = 0;
    if (job.pid > 0 && read(job.stopped, &c, 1) != 1) {
        waitpid(job.pid, nullptr, 0);
        job.pid = -1;
    }
    return job;
}

// Lets the job go on and returns what its link returned: 0, -EEXIST, or -1
// for anything else.
int go_on(StoppedJob &job)
{
    int status = 0;
    bool went = write(job.go_on, "g", 1) == 1 && waitpid(job.pid, &status, 0) == job.pid;
    close(job.stopped);
    close(job.go_on);
    if (!went || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == 1 ? -EEXIST : -1;
}

// Two jobs put a file at the same name at once: one stands at the last call
// before its file has the name while the other puts its own into place.
// Whichever way they go, one of them succeeds and the other fails "output
// exists", and the name holds the winner's bytes.
TEST_P(FinishedFile, OfTwoJobsPlacingAtOnceOneWinsAndNothingIsReplaced)
{
    StoppedJob first = stop_before_placing(dir, "out.mp4", "the stopped job's bytes");
    ASSERT_GT(first.pid, 0) << "the job never reached the call that places its file";
    int other = place(dir, "out.mp4", "the other job's bytes").linked;
    int stopped = go_on(first);
    EXPECT_TRUE((stopped == 0 && other == -EEXIST) || (stopped == -EEXIST && other == 0))
        << "the stopped job " << stopped << ", the other " << other;
    EXPECT_EQ(read_all(dir + "/out.mp4"),
              stopped == 0 ? "the stopped job's bytes" : "the other job's bytes");
}

// What someone else left at the name of the requested name's lock (a
// folder, a FIFO, a link) is no lock: the job puts its file into place
// without one, and leaves that thing as it was.
TEST_P(FinishedFile, WhatLiesAtTheLocksNameNeverStopsTheJob)
{
    const std::string lock = dir + "/.out.mp4.spindrel-lock";
    const char *makers[] = {"mkdir '%s'", "mkfifo '%s'", "ln -s out.mp4 '%s'"};
    for (const char *maker : makers) {
        char cmd[512];
        snprintf(cmd, sizeof cmd, maker, lock.c_str());
        ASSERT_EQ(std::system(cmd), 0) << cmd;
        Placed placed = place(dir, "out.mp4", "the job's bytes");
        EXPECT_EQ(placed.linked, 0) << cmd;
        EXPECT_EQ(read_all(dir + "/out.mp4"), "the job's bytes") << cmd;
        EXPECT_EQ(entries(dir), 2) << cmd;
        std::system(("rm -rf '" + lock + "' '" + dir + "/out.mp4'").c_str());
    }
}

// Jobs at two names never stand in each other's way, not even names of 255
// bytes alike in their first 200, which the temporary's name is cut to.
TEST_P(FinishedFile, JobsAtOtherNamesNeverStandInTheWay)
{
    const std::string stem(200, 'n');
    const std::string one = stem + std::string(55, '1'), two = stem + std::string(55, '2');
    StoppedJob first = stop_before_placing(dir, one, "the first");
    ASSERT_GT(first.pid, 0) << "the job never reached the call that places its file";
    EXPECT_EQ(place(dir, two, "the second").linked, 0);
    EXPECT_EQ(go_on(first), 0);
    EXPECT_EQ(read_all(dir + "/" + one), "the first");
    EXPECT_EQ(read_all(dir + "/" + two), "the second");
    EXPECT_EQ(entries(dir), 2);
}

// A drop folder (mode 1733): others may create files in it but not list
// it. The job, run as such another user, puts its file there all the same.
TEST_P(FinishedFile, GoesIntoAFolderItMayWriteButNotRead)
{
    // As root, the folder is root's and the job runs as "nobody"; else the
    // folder is the test's own, with its read bit taken away.
    ASSERT_EQ(chmod(dir.c_str(), geteuid() == 0 ? 01733 : 0333), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        job_output_file g;
        output_file_init(&g);
        if (output_file_open_folder(&g, (dir + "/out.mp4").c_str()) != 0)
            _exit(1);
        if (output_file_create(&g) != 0)
            _exit(2);
        if (write(g.fd, "dropped", 7) != 7)
            _exit(3);
        const char *what = "";
        if (output_file_link(&g, &what) != 0)
            _exit(4);
        output_file_close(&g);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 open, 2 create, 3 write, 4 link";
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(read_all(dir + "/out.mp4"), "dropped");
    EXPECT_EQ(entries(dir), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, FinishedFile, ::testing::ValuesIn(kPlaces),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FrameGrid, OnlyWhereTheClockCannotCountAFrameInWholeTicks)
{
    const AVRational ms = {1, 1000}, tb15360 = {1, 15360}, tb90k = {1, 90000};
    struct Case {
        AVRational tb, rate;
        int mov_family;
        AVRational want; // 0/0: none
    } cases[] = {
        {ms, {30, 1}, 1, {1, 30}},
        {ms, {30000, 1001}, 1, {1001, 30000}},
        {ms, {24000, 1001}, 1, {1001, 24000}},
        {ms, {60, 1}, 1, {1, 60}},
        {ms, {25, 1}, 1, {0, 0}},     // 40 ms, whole
        {ms, {30, 1}, 0, {0, 0}},     // Matroska counts in milliseconds itself
        {tb15360, {30, 1}, 1, {0, 0}},
        {tb90k, {30000, 1001}, 1, {0, 0}},
        {ms, {0, 1}, 1, {0, 0}},      // no rate
        {ms, {5000, 1}, 1, {0, 0}},   // not a frame rate
        {ms, {1, 5}, 1, {0, 0}},
        {{1, 10}, {30, 1}, 1, {0, 0}}, // frames shorter than a tick
    };
    for (const Case &c : cases) {
        AVRational got = video_frame_grid(c.tb, c.rate, c.mov_family);
        EXPECT_EQ(got.num, c.want.num) << c.tb.den << " " << c.rate.num << "/" << c.rate.den;
        if (c.want.num) {
            EXPECT_EQ(av_cmp_q(got, c.want), 0) << c.rate.num << "/" << c.rate.den;
        }
    }
}

TEST(FrameGrid, TimesWithinHalfATickGoToTheirFrameOthersStayAsTheyAre)
{
    const AVRational ms = {1, 1000}, fps30 = {1, 30}, ntsc = {1001, 30000};
    const AVRational tb15360 = {1, 15360}, tb30000 = {1, 30000};
    struct Case {
        AVRational step, to;
        int64_t origin, t;
        int half_ticks;
        int64_t want;
        int on_grid;
    } cases[] = {
        {fps30, tb15360, 0, 33, 1, 512, 1},      // 33.33 ms
        {fps30, tb15360, 0, 67, 1, 1024, 1},     // 66.67
        {fps30, tb15360, 0, 1000, 1, 15360, 1},
        {fps30, tb15360, 0, 50, 1, 768, 0},      // between frames: as it is
        {fps30, tb15360, 7, 40, 1, 108 + 512, 1}, // counted from the first frame
        {fps30, tb15360, 0, -33, 1, -512, 1},    // before it too
        {ntsc, tb30000, 0, 500, 1, 15015, 1},    // 500.5 rounded down
        {ntsc, tb30000, 0, 501, 1, 15015, 1},    // and up
        {ntsc, tb30000, 0, 1034, 1, 31031, 1},   // 1034.37
        {fps30, tb15360, 0, 32, 1, 492, 0},      // 1.33 ms off: not within half a tick
        {fps30, tb15360, 0, 32, 2, 492, 0},      // nor within one
        {fps30, tb15360, 0, 34, 2, 512, 1},      // 0.67 ms off: within one
        {fps30, tb15360, 0, INT64_C(1) << 40, 1, av_rescale(INT64_C(1) << 40, 15360, 1000), 0},
    };
    for (const Case &c : cases) {
        int on_grid = -1;
        EXPECT_EQ(grid_time(c.step, c.origin, c.t, ms, c.to, c.half_ticks, &on_grid), c.want)
            << c.t << " from " << c.origin;
        EXPECT_EQ(on_grid, c.on_grid) << c.t;
    }
    int on_grid = -1;
    EXPECT_EQ(grid_time(fps30, 0, NONE, ms, tb15360, 1, &on_grid), NONE);
    EXPECT_EQ(on_grid, 0);
}

TEST(CopiedVideoCheck, FailsAFileWhoseCopyLostItsTagOrConfiguration)
{
    const unsigned avc1 = MKTAG('a', 'v', 'c', '1'), ai12 = MKTAG('a', 'i', '1', '2');
    const unsigned aivx = MKTAG('a', 'i', 'v', 'x'), hvc1 = MKTAG('h', 'v', 'c', '1');
    struct Case {
        const char *what;
        copy_expect want;
        AVCodecID codec; // read back
        unsigned tag;
        int extradata;
        bool plays;
    } cases[] = {
        {"h264 as avc1 with its avcC", {0, AV_CODEC_ID_H264, avc1, 1}, AV_CODEC_ID_H264, avc1, 1, true},
        {"untagged h264 as avc1", {0, AV_CODEC_ID_H264, 0, 1}, AV_CODEC_ID_H264, avc1, 1, true},
        {"avc1 turned ai12", {0, AV_CODEC_ID_H264, avc1, 1}, AV_CODEC_ID_H264, ai12, 1, false},
        {"untagged turned aivx", {0, AV_CODEC_ID_H264, 0, 1}, AV_CODEC_ID_H264, aivx, 0, false},
        {"avc-intra stays avc-intra", {0, AV_CODEC_ID_H264, ai12, 1}, AV_CODEC_ID_H264, ai12, 1, true},
        {"avcC lost", {0, AV_CODEC_ID_H264, avc1, 1}, AV_CODEC_ID_H264, avc1, 0, false},
        {"none to lose", {0, AV_CODEC_ID_MJPEG, 0, 0}, AV_CODEC_ID_MJPEG, 0, 0, true},
        {"hvcC lost", {0, AV_CODEC_ID_HEVC, hvc1, 1}, AV_CODEC_ID_HEVC, hvc1, 0, false},
        {"another codec", {0, AV_CODEC_ID_HEVC, hvc1, 1}, AV_CODEC_ID_H264, avc1, 1, false},
    };
    for (const Case &c : cases) {
        AVCodecParameters *par = avcodec_parameters_alloc();
        ASSERT_NE(par, nullptr);
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = c.codec;
        par->codec_tag = c.tag;
        if (c.extradata) {
            par->extradata = (uint8_t *)av_mallocz(8 + AV_INPUT_BUFFER_PADDING_SIZE);
            par->extradata_size = 8;
        }
        const char *why = copy_check(&c.want, par);
        if (c.plays)
            EXPECT_EQ(why, nullptr) << c.what << ": " << why;
        else
            EXPECT_NE(why, nullptr) << c.what;
        avcodec_parameters_free(&par);
    }
}

} // namespace
