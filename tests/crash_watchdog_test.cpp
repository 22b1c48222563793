// Crash watchdog: the report's deadline as the environment sets it, and
// reports blocked on the heap's lock that are cut short at it, in crashapp
// run as a real child process.
#include <windows.h>

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/crash_watchdog.h"
#include "tests/diagnostics_harness.h"

namespace {

// Sets an environment variable for the life of the object (value null:
// removes it), both in the C library's copy that getenv reads and in the
// system's block that started children inherit (_putenv updates both).
struct SCOPED_ENV {
    std::string name;
    SCOPED_ENV(const char* n, const char* value) : name(n) { _putenv((name + "=" + (value ? value : "")).c_str()); }
    ~SCOPED_ENV() { _putenv((name + "=").c_str()); }
};

const char* const CUT_SHORT_LINE =
    "\nQUORL Windows Runtime Debugger timed out after 5 seconds, report cut short, terminating "
    "application...\n";

// A report that cannot get the heap's lock is cut short at its deadline and
// the process still ends with the fault's code.  In heap_held_av a running
// thread holds the lock for ever, so the report, which takes it before it
// stops any thread, never gets past that.  The crashes where the lock is
// only held for a while (a worker busy on the heap) or by the faulting
// thread itself finish well before (exception_monitor_test).  The child
// gets a 5-second deadline; the test waits up to a minute for it to end.
TEST(DiagCrash, ReportBlockedOnTheHeapEndsAtItsDeadline) {
    SCOPED_ENV deadline(CRASH_REPORT_DEADLINE_ENV, "5");
    RUN r = run_crashapp("heap_held_av");
    std::string seen = "mode heap_held_av, exit 0x" + std::to_string(r.exit_code) + ", stderr.txt tail:\n" + tail(r.err);
    EXPECT_FALSE(r.timed_out) << seen;
    EXPECT_EQ(0xC0000005u, r.exit_code) << seen;
    EXPECT_NE(std::string::npos, r.err.find("Engaging QUORL Windows Runtime Debugger...\n\n")) << seen;
    // The cut line ends the file; nothing of the report comes after it,
    // and the fixture's main thread never got to go on.
    EXPECT_TRUE(ends_with(r.err, CUT_SHORT_LINE)) << seen;
    EXPECT_EQ(std::string::npos, r.err.find("Exiting...")) << seen;
    EXPECT_EQ(std::string::npos, r.err.find("no crash happened")) << seen;
}

TEST(DiagCrash, DeadlineFromTheEnvironment) {
    const struct {
        const char* value;  // null: unset
        int seconds;
    } cases[] = {{nullptr, 120}, {"5", 5},     {"3600", 3600}, {"1", 1},    {"0", 120},
                 {"-3", 120},    {"3601", 120}, {"7s", 120},    {"ten", 120}};
    for (auto& c : cases) {
        SCOPED_ENV env(CRASH_REPORT_DEADLINE_ENV, c.value);
        EXPECT_EQ(c.seconds, crash_report_deadline_seconds()) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
