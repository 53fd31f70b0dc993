// White-box: a job slot held in a state no export of this build reaches,
// read by a host that switched to its users' locale (de_DE.UTF-8 from
// make_locales.sh, found through LOCPATH). The unit's object is linked into
// this test with its slots visible (src/internals.h).
#include "internals.h"

#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class HeldSlotInHostLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(g_sessions, 0, sizeof g_sessions);
        // Set here, not in the environment the test starts with, so that no
        // library loading before it looks there (glibc leaks the path when a
        // locale is not found under it).
        const char *dir = getenv("SPINDREL_LOCALES");
        setenv("LOCPATH", dir ? dir : "locales", 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        ASSERT_STREQ(setlocale(LC_ALL, ""), "de_DE.UTF-8") << "de_DE.UTF-8 not under LOCPATH";
        char comma[16];
        snprintf(comma, sizeof comma, "%.1f", 33.3);
        ASSERT_STREQ(comma, "33,3") << "the host's own printf writes a comma";
    }
    void TearDown() override
    {
        memset(g_sessions, 0, sizeof g_sessions);
        setlocale(LC_ALL, "C");
        unsetenv("LC_ALL");
    }
};

TEST_F(HeldSlotInHostLocale, ProgressPercentKeepsItsPoint)
{
    session &s = g_sessions[1];
    s.in_use = 1;
    s.state = 1;
    s.processed_ms = 1;
    s.total_ms = 3;
    EXPECT_STREQ(spindrel_progress(1),
                 "{\"state\":1,\"percent\":33.3,\"processed_ms\":1,\"total_ms\":3,\"frames\":0}");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "de_DE.UTF-8");
}

// Freeing a slot whose job did not finish removes its output file; a
// missing file makes remove fail, which the caller's errno does not see.
TEST_F(HeldSlotInHostLocale, FreeOfAMissingOutputKeepsErrno)
{
    session &s = g_sessions[0];
    s.in_use = 1;
    s.state = JOB_FAILED;
    snprintf(s.out_path, sizeof s.out_path, "/nonexistent/out.mp4");
    errno = 0;
    spindrel_free(0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(s.in_use, 0);
}

} // namespace
