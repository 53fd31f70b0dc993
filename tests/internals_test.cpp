// White-box tests of the routines that never leave the unit: json_escape,
// the job slots held in states no export can reach in this build, and the
// NV12 kernels. The unit's object is linked into this test with these names
// visible (src/internals.h).
#include "internals.h"

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nv12_model.h"

namespace {

// ---- json_escape -----------------------------------------------------------

std::string escape(const std::string &src, size_t cap)
{
    // The whole buffer starts as '#', and 16 bytes lie past cap. If json_escape put its terminator
    // a few bytes too far, those bytes would lengthen the string read back and the size check
    // would fail.
    std::vector<char> dst(cap + 16, '#');
    json_escape(src.c_str(), dst.data(), cap);
    std::string out(dst.data());
    EXPECT_LE(out.size() + 1, cap) << "output with its terminator fits cap";
    return out;
}

// The wanted texts follow one rule: a source byte is taken only while two more bytes and the
// terminator still fit, even if it needs just one. With cap 5, "0123456789" stops after "012",
// since 3 + 2 + 1 is 6. Control bytes are dropped and use up no room, so "\x01\x02\x03abc" still
// yields "ab" at cap 4. Bytes from 0x7F up pass unchanged.
TEST(JsonEscape, EscapesDropsCopiesAndStopsAtCap)
{
    struct Case {
        // Some literals below are split in two because a hex escape takes every hex digit after
        // it: "\x7fcaf" would read c, a and f as part of the number.
        std::string src;
        size_t cap;
        std::string want;
    } cases[] = {
        {"", 256, ""},
        {"a\"b\\c", 256, "a\\\"b\\\\c"},
        {"x\ty\nz\x01!", 256, "xyz!"},
        {"\x7f" "caf\xc3\xa9", 256, "\x7f" "caf\xc3\xa9"},
        {"0123456789", 5, "012"},
        {"01\"23456", 5, "01\\\""},
        {"\"\"\"\"\"", 6, "\\\"\\\""},
        {"\x01\x02\x03" "abc", 4, "ab"},
        {"\"", 3, "\\\""},    // the first byte is always handled
        {"ab\\", 4, "ab"},    // a backslash is never split from its escape
        {"\x01\x02", 3, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escape(c.src, c.cap), c.want) << "src=" << c.src << " cap=" << c.cap;
}

TEST(JsonEscape, LongInputIsCutWithinEveryCallerCap)
{
    std::string quotes(3000, '"');
    for (size_t cap : {256u, 512u, 2048u}) {
        std::string out = escape(quotes, cap);
        // Each quote becomes two bytes, so an odd length would mean an escape was cut in half.
        EXPECT_EQ(out.size() % 2, 0u);
        // The lower bound catches a cut that comes too early. At cap 256 the text ends at 254
        // bytes, because one more pair and the terminator would need 257.
        EXPECT_GE(out.size() + 3, cap);
    }
}

// ---- Job slots ---------------------------------------------------------------

session &hold(int id, int state)
{
    // The reference is to the global slot itself, so a test sees in it what the exports change.
    // Everything but in_use and state starts at zero, whatever an earlier case left there.
    session &s = g_sessions[id];
    memset(&s, 0, sizeof s);
    s.in_use = 1;
    s.state = state;
    return s;
}

// The slots are global to the process, and hold clears only the one it takes, so both are wiped
// after each test to keep a held slot from showing up in the next.
class Slots : public ::testing::Test {
protected:
    void TearDown() override { memset(g_sessions, 0, sizeof g_sessions); }
};

// A total of zero or less counts as 1: 5 of 0 gives 500 percent, cut to 100, and 0 of 0 gives 0.
// Only the upper end is clamped, so -50 of 100 stays -50.0. A done job reads 100.0 even with its
// counter at 10 of 1000.
TEST_F(Slots, ProgressPercentFollowsTheCountersAndClamps)
{
    struct Case {
        int state;
        long long processed, total, frames;
        const char *want;
    } cases[] = {
        {1, 0, 0, 0, "{\"state\":1,\"percent\":0.0,\"processed_ms\":0,\"total_ms\":0,\"frames\":0}"},
        {1, 5, 0, 1, "{\"state\":1,\"percent\":100.0,\"processed_ms\":5,\"total_ms\":0,\"frames\":1}"},
        {2, 250, 1000, 7, "{\"state\":2,\"percent\":25.0,\"processed_ms\":250,\"total_ms\":1000,\"frames\":7}"},
        {1, 1, 3, 0, "{\"state\":1,\"percent\":33.3,\"processed_ms\":1,\"total_ms\":3,\"frames\":0}"},
        {1, -50, 100, 0, "{\"state\":1,\"percent\":-50.0,\"processed_ms\":-50,\"total_ms\":100,\"frames\":0}"},
        {1, 10, -4, 0, "{\"state\":1,\"percent\":100.0,\"processed_ms\":10,\"total_ms\":-4,\"frames\":0}"},
        {JOB_DONE, 10, 1000, 3, "{\"state\":3,\"percent\":100.0,\"processed_ms\":10,\"total_ms\":1000,\"frames\":3}"},
    };
    for (const Case &c : cases) {
        session &s = hold(1, c.state);
        s.processed_ms = c.processed;
        s.total_ms = c.total;
        s.frames = c.frames;
        EXPECT_EQ(spindrel_status(1), c.state);
        const char *p = spindrel_progress(1);
        // This compares addresses, not text: the answer lives in the slot's own buffer, so a
        // caller's pointer lasts only as long as the slot's content does.
        EXPECT_EQ(p, s.progress_json);
        EXPECT_STREQ(p, c.want);
    }
}

// The values are picked to show mistakes: the path needs both kinds of escape, and the size, 5 x
// 2^30, does not fit 32 bits. All fields are set whatever the state, so a test can tell which ones
// a result leaves out.
session &fill_record(int id, int state)
{
    session &s = hold(id, state);
    snprintf(s.out_path, sizeof s.out_path, "/out/a\"b\\c.mp4");
    s.out_size_bytes = 5368709120LL;
    s.width = 1080;
    s.height = 1920;
    s.degrees = 90;
    s.total_ms = 61000;
    s.frames = 1830;
    s.elapsed_ms = 4321;
    return s;
}

TEST_F(Slots, ResultTextsForDoneFailedAndOtherStates)
{
    fill_record(0, JOB_DONE);
    EXPECT_STREQ(spindrel_result(0),
                 "{\"state\":3,\"ok\":true,\"out_path\":\"/out/a\\\"b\\\\c.mp4\","
                 "\"out_size_bytes\":5368709120,\"width\":1080,\"height\":1920,\"degrees\":90,"
                 "\"duration_ms\":61000,\"frames\":1830,\"elapsed_ms\":4321}");

    session &f = fill_record(0, JOB_FAILED);
    // The quotes and the backslash come out escaped, while the newline is dropped. The failed text
    // holds none of the size or timing fields, though the record has them.
    snprintf(f.error, sizeof f.error, "decode \"x\"\\ failed\n");
    EXPECT_STREQ(spindrel_result(0),
                 "{\"state\":5,\"ok\":false,\"error\":\"decode \\\"x\\\"\\\\ failed\"}");

    session &r = fill_record(1, 1);
    EXPECT_EQ(spindrel_result(1), r.result_json);
    EXPECT_STREQ(spindrel_result(1),
                 "{\"state\":1,\"ok\":false,\"out_path\":\"/out/a\\\"b\\\\c.mp4\","
                 "\"out_size_bytes\":5368709120,\"width\":1080,\"height\":1920,\"degrees\":90,"
                 "\"duration_ms\":61000,\"frames\":1830,\"elapsed_ms\":4321}");
}

TEST_F(Slots, PathOfQuotesIsCutInsideTheResultBuffer)
{
    session &s = fill_record(0, 2);
    // The last byte keeps the zero that hold put there, and it ends the path.
    memset(s.out_path, '"', sizeof s.out_path - 1);
    std::string text = spindrel_result(0);
    EXPECT_LT(text.size(), sizeof s.result_json);
    std::string quotes;
    for (int i = 0; i < 1023; i++) // 2,046 bytes: the 1,024th does not fit cap 2,048
        quotes += "\\\"";
    EXPECT_NE(text.find("\"out_path\":\"" + quotes + "\",\"out_size_bytes\""), std::string::npos);
    // The wanted ending is 18 characters long. Finding it whole shows that the cut shortens only
    // the path and leaves the fields after it, and the closing brace, in place.
    EXPECT_EQ(text.substr(text.size() - 18), "\"elapsed_ms\":4321}");
}

// mkstemp creates the file and writes its real name into path. The descriptor is closed at once,
// as the tests only need the file to exist; each caller removes it.
std::string make_output_file()
{
    char path[] = "/tmp/spindrel-out-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

TEST_F(Slots, FreeKeepsOnlyTheOutputOfADoneJob)
{
    for (int state : {(int)JOB_DONE, (int)JOB_FAILED, 1, 0}) {
        std::string out = make_output_file();
        session &s = hold(0, state);
        snprintf(s.out_path, sizeof s.out_path, "%s", out.c_str());
        int dummy;
        // Any address will do here: it makes the handle non-null, so the check below shows that
        // the free cleared it.
        s.job_handle = &dummy;

        spindrel_free(0);
        // The slot is a global array element, so its fields can still be read after the free. The
        // cancel flag stays raised on the freed slot.
        EXPECT_EQ(s.in_use, 0);
        EXPECT_EQ(s.cancel, 1);
        EXPECT_EQ(s.job_handle, nullptr);
        EXPECT_EQ(exists(out), state == JOB_DONE) << "state " << state;
        EXPECT_EQ(spindrel_status(0), -1);
        EXPECT_STREQ(spindrel_progress(0), "{\"error\":\"bad id\"}");
        remove(out.c_str());
    }
}

TEST_F(Slots, SecondFreeAndCancelOnAFreedSlotDoNothing)
{
    std::string out = make_output_file();
    session &s = hold(1, JOB_DONE);
    snprintf(s.out_path, sizeof s.out_path, "%s", out.c_str());
    spindrel_free(1);
    s.state = 1; // a stale record: a second free must not act on it
    // The first free raised this flag, so it is lowered again; otherwise the cancel below could
    // change nothing visible. State 1 matters too: freeing a held slot in that state would delete
    // the file.
    s.cancel = 0;
    spindrel_free(1);
    spindrel_cancel(1);
    EXPECT_TRUE(exists(out));
    EXPECT_EQ(s.cancel, 0);
    remove(out.c_str());
}

TEST_F(Slots, CancelSetsTheFlagOfAHeldSlotOnly)
{
    session &s = hold(0, 1);
    // Slot 1 is in range but not held, while -1 and 2 lie just outside the two slots. None of them
    // may reach slot 0's flag.
    spindrel_cancel(1);
    spindrel_cancel(-1);
    spindrel_cancel(2);
    EXPECT_EQ(s.cancel, 0);
    spindrel_cancel(0);
    EXPECT_EQ(s.cancel, 1);
}

TEST_F(Slots, OutOfRangeIdsAreBadEvenWithBothSlotsHeld)
{
    // With both slots in use, a refusal can come only from the range check and not from an empty
    // slot.
    hold(0, 1);
    hold(1, 1);
    for (int id : {-1, 2, INT_MIN, INT_MAX}) {
        EXPECT_EQ(spindrel_status(id), -1);
        EXPECT_STREQ(spindrel_result(id), "{\"error\":\"bad id\"}");
    }
}

// ---- NV12 kernels -------------------------------------------------------------

size_t nv12_size(int W, int H)
{
    if (W <= 0 || H <= 0)
        return 0;
    // Chroma halves round down, so an odd last column or row has no pair of its own: 5x3 takes 15
    // + 2 * 2 * 1 = 19 bytes. The casts come before the products so that large pictures are
    // counted in size_t, not int.
    return (size_t)W * H + 2 * (size_t)(W / 2) * (H / 2);
}

// Spare bytes after each picture. In a destination they hold 0xEE, and comparing whole buffers,
// guard included, exposes a kernel that writes past its end.
const size_t kGuard = 64;

std::vector<uint8_t> run(nv12_kernel k, const std::vector<uint8_t> &src, int W, int H)
{
    std::vector<uint8_t> dst(nv12_size(W, H) + kGuard, 0xEE);
    k(src.data(), dst.data(), W, H);
    return dst;
}

// The generator's sequence is fixed by the C++ standard, so one seed gives the same picture on
// every run and a failure can be repeated.
std::vector<uint8_t> picture(int W, int H, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(nv12_size(W, H) + kGuard);
    for (auto &b : p)
        b = (uint8_t)rng();
    return p;
}

// Other tests pick a kernel as _spindrel_keep[turn - 1], with turn counting clockwise quarter
// turns, so they rely on this order.
TEST(Nv12, RetentionTableHoldsTheTurnsInOrder)
{
    EXPECT_EQ(_spindrel_keep[0], &nv12_rotate90);
    EXPECT_EQ(_spindrel_keep[1], &nv12_rotate180);
    EXPECT_EQ(_spindrel_keep[2], &nv12_rotate270);
}

TEST(Nv12, SmallPicturesTurnAsDrawn)
{
    // 4x2: luma L0..L7, one chroma row P Q.
    const std::vector<uint8_t> src = {0, 1, 2, 3, 4, 5, 6, 7, 'P', 'p', 'Q', 'q'};
    struct Case {
        int turn;
        std::vector<uint8_t> want;
    } cases[] = {
        {1, {4, 0, 5, 1, 6, 2, 7, 3, 'P', 'p', 'Q', 'q'}},
        {2, {7, 6, 5, 4, 3, 2, 1, 0, 'Q', 'q', 'P', 'p'}},
        {3, {3, 7, 2, 6, 1, 5, 0, 4, 'Q', 'q', 'P', 'p'}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> dst(src.size(), 0);
        _spindrel_keep[c.turn - 1](src.data(), dst.data(), 4, 2);
        EXPECT_EQ(dst, c.want) << "turn " << c.turn;
    }

    // 6x4: chroma p1 p2 p3 / p4 p5 p6.
    std::vector<uint8_t> six(24 + 12, 0);
    for (int i = 0; i < 6; i++)
        six[24 + 2 * i] = six[24 + 2 * i + 1] = (uint8_t)(i + 1);
    // The source chroma is 3 pairs wide and 2 high. A clockwise quarter turn makes it 2 wide and 3
    // high, reading each column from the bottom up: 4 1, 5 2, 6 3. The 4x2 picture has a single
    // chroma row and cannot show this.
    const std::vector<uint8_t> chroma[] = {{4, 1, 5, 2, 6, 3}, {6, 5, 4, 3, 2, 1}, {3, 6, 2, 5, 1, 4}};
    for (int turn = 1; turn <= 3; turn++) {
        std::vector<uint8_t> dst(six.size(), 0);
        _spindrel_keep[turn - 1](six.data(), dst.data(), 6, 4);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(dst[24 + 2 * i], chroma[turn - 1][i]) << "turn " << turn;
            EXPECT_EQ(dst[24 + 2 * i + 1], chroma[turn - 1][i]);
        }
    }
}

TEST(Nv12, EveryTurnMatchesTheModelOverManySizes)
{
    std::vector<std::pair<int, int>> sizes;
    for (int W = 1; W <= 19; W++)
        for (int H = 1; H <= 19; H++)
            sizes.push_back({W, H});
    for (auto s : {std::pair{64, 64}, {65, 33}, {127, 255}, {256, 2}, {2, 256}, {320, 240},
                   {1, 1000}, {1000, 1}, {333, 17}, {1920, 1080}})
        sizes.push_back(s);
    for (auto [W, H] : sizes) {
        std::vector<uint8_t> src = picture(W, H, (uint32_t)(W * 7919 + H));
        for (int turn = 1; turn <= 3; turn++) {
            // Filled like the buffer in run, so the comparison below covers the guard bytes as
            // well as the picture.
            std::vector<uint8_t> want(nv12_size(W, H) + kGuard, 0xEE);
            model_rotate(turn, src.data(), want.data(), W, H);
            ASSERT_EQ(run(_spindrel_keep[turn - 1], src, W, H), want)
                << W << "x" << H << " turn " << turn;
        }
    }
}

TEST(Nv12, NonPositiveDimensionsWriteNothing)
{
    std::vector<uint8_t> src(4096, 1);
    // The pair -1, -1 matters because its product is positive: a check on W * H alone would let it
    // through.
    for (auto [W, H] : {std::pair{16, 0}, {16, -3}, {0, 16}, {-5, 16}, {0, 0}, {-1, -1}})
        for (nv12_kernel k : _spindrel_keep) {
            std::vector<uint8_t> dst(4096, 0xEE);
            k(src.data(), dst.data(), W, H);
            EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0xEE)) << W << "x" << H;
        }
}

TEST(Nv12, ThinPicturesTurnLumaOnly)
{
    for (auto [W, H] : {std::pair{7, 1}, {1, 7}, {1, 1}})
        for (nv12_kernel k : _spindrel_keep) {
            std::vector<uint8_t> src = picture(W, H, 3);
            std::vector<uint8_t> dst = run(k, src, W, H);
            // Half of a side of 1 is 0, so the picture ends with its luma and this is the first
            // guard byte, where a chroma pair would land if one were written.
            EXPECT_EQ(dst[(size_t)W * H], 0xEE) << "no chroma for " << W << "x" << H;
        }
}

TEST(Nv12, TurnsComposeAndUndo)
{
    for (auto [W, H] : {std::pair{2, 2}, {16, 8}, {64, 36}, {320, 180}}) {
        const size_t n = nv12_size(W, H);
        std::vector<uint8_t> src = picture(W, H, 11);
        // The guard is dropped so that the source has the same length as the turned buffers and
        // can be compared with them directly.
        src.resize(n);
        std::vector<uint8_t> a(n), b(n), c(n), d(n);
        nv12_rotate90(src.data(), a.data(), W, H);
        // A quarter turn swaps the sides, so a call that takes its result must be given H, W. A
        // half turn keeps them.
        nv12_rotate270(a.data(), b.data(), H, W);
        EXPECT_EQ(b, src) << "90 then 270";
        nv12_rotate90(a.data(), b.data(), H, W);
        nv12_rotate180(src.data(), c.data(), W, H);
        EXPECT_EQ(b, c) << "90 twice is 180";
        nv12_rotate180(c.data(), d.data(), W, H);
        EXPECT_EQ(d, src) << "180 twice";
        nv12_rotate90(b.data(), c.data(), W, H);
        nv12_rotate90(c.data(), d.data(), H, W);
        EXPECT_EQ(d, src) << "four quarter turns";
    }
}

// W x H beyond the 32-bit range: offsets must not wrap. The source is
// untouched anonymous memory (the zero page) but for a few marked pixels;
// only the destination is really written, 3.2 GB of it.
TEST(Nv12, PicturesBeyond2To31PixelsLandWhereTheyShould)
{
    const int W = 46341, H = 46341; // W * H = 2,147,488,281 > INT_MAX
    const size_t n = nv12_size(W, H);
    auto map = [](size_t bytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : (uint8_t *)p;
    };
    uint8_t *src = map(n), *dst = map(n);
    if (!src || !dst)
        GTEST_SKIP() << "cannot map two pictures of " << n << " bytes";
    const size_t luma = (size_t)W * H, w = W / 2, h = H / 2;
    src[0] = 1;                                 // luma (0, 0)
    src[luma - 1] = 2;                          // luma (W-1, H-1)
    src[(size_t)(H - 1) * W] = 3;               // luma (0, H-1)
    // Both sides are odd, so w and h are 23170 and the last luma column and row have no chroma.
    // This offset is 3,221,186,079, well beyond INT_MAX.
    src[luma + 2 * (w * h - 1)] = 4;            // last chroma pair
    src[luma + 2 * (w * h - 1) + 1] = 5;

    nv12_rotate90(src, dst, W, H);
    EXPECT_EQ(dst[(size_t)H - 1], 1);                    // row 0, last column
    EXPECT_EQ(dst[(size_t)(W - 1) * H], 2);              // last row, column 0
    EXPECT_EQ(dst[0], 3);
    EXPECT_EQ(dst[luma + 2 * ((w - 1) * h)], 4);         // last row, pair column 0
    EXPECT_EQ(dst[luma + 2 * ((w - 1) * h) + 1], 5);

    // The destination still holds the first turn. Each pixel checked below had another value then,
    // such as 3 at offset 0 where 2 is now wanted, so leftovers cannot pass.
    nv12_rotate180(src, dst, W, H);
    EXPECT_EQ(dst[luma - 1], 1);
    EXPECT_EQ(dst[0], 2);
    EXPECT_EQ(dst[(size_t)W - 1], 3);
    EXPECT_EQ(dst[luma], 4);
    EXPECT_EQ(dst[luma + 1], 5);
    munmap(src, n);
    munmap(dst, n);
}

} // namespace
