// The time utilities (support/timeutil): the log prefix, the clock and
// sleep, and the time text.  Portable: runs in the native sanitizer tree and
// under Wine.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "support/timeutil.h"

// The process id straight from the C library, not through the helper that
// the log prefix uses.
static unsigned long own_process_id() {
#ifdef _WIN32
    return (unsigned long)_getpid();
#else
    return (unsigned long)getpid();
#endif
}

TEST(LogPrefix, FormatsTimeAndPid) {
    char buf[LOG_PREFIX_SIZE];
    log_prefix(buf, sizeof buf);
    char want_tail[64];
    snprintf(want_tail, sizeof want_tail, " (%lu):", own_process_id());
    std::string s(buf);
    ASSERT_GE(s.size(), 8u + strlen(want_tail));
    EXPECT_EQ(':', s[2]);
    EXPECT_EQ(':', s[5]);
    EXPECT_EQ(want_tail, s.substr(8));
}

TEST(LogPrefix, AlwaysTerminatesSmallBuffers) {
    for (size_t len = 1; len < 16; len++) {
        char buf[32];
        memset(buf, 'Z', sizeof buf);
        log_prefix(buf, len);
        EXPECT_EQ(len - 1, strlen(buf)) << len;
        EXPECT_EQ('Z', buf[len]);
    }
}

TEST(Clock, DtimeIsTheSystemTime) {
    // Seconds since 1970, as the C library's own clock counts them (a wrong
    // epoch or unit is off by hours or more).
    time_t before = time(nullptr);
    double now = dtime();
    time_t after = time(nullptr);
    EXPECT_GE(now, (double)before - 1) << now;
    EXPECT_LT(now, (double)after + 2) << now;
}

TEST(Clock, SleepLastsItsTime) {
    // Zero and negative times return at once: a negative one taken as a
    // huge unsigned wait would run into the test's time limit.
    quorl_sleep(0);
    quorl_sleep(-1);
    double t0 = dtime();
    quorl_sleep(0.25);
    EXPECT_GE(dtime() - t0, 0.2);
}

TEST(TimeToString, EpochInLocalTime) {
    std::string s = time_to_string(0);
    // 31-Dec-1969 or 01-Jan-1970 depending on the zone; the form is fixed.
    ASSERT_EQ(20u, s.size()) << s;
    EXPECT_EQ('-', s[2]);
    EXPECT_EQ('-', s[6]);
    EXPECT_EQ(' ', s[11]);
}
