// The client-alive rule (runtime/client_watch), in-process (Windows tree:
// the open errors are the system's codes).
#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/client_watch.h"

namespace {

// Wine makes no access checks, so the case that matters most here, a client
// under another account (a service) whose process may not be opened by us,
// never shows under slotsim: the rule is a pure function and this table
// holds its cases.  The scenario tests of runtime_test.cpp show what Wine
// can.

TEST(RuntimeClientWatch, StartUpOpenDecidesTheWatchAndEachCheckItsVerdict) {
    const int probe = CLIENT_PROBE_TICKS;
    struct {
        const char* what;
        int client_pid;
        bool opened;
        unsigned long open_error;
        bool process_ended;
        int ticks;
        int heartbeat_deadline;
        CLIENT_VERDICT expected;
    } cases[] = {
        {"no client_pid: heartbeats, still in time", 0, false, 0, false, 300, 300, CLIENT_ALIVE},
        {"no client_pid: heartbeats, late", 0, false, 0, false, 301, 300, CLIENT_HEARTBEAT_LOST},
        {"access denied: the client runs; heartbeats tell", 4712, false, ERROR_ACCESS_DENIED, false, probe, 300,
         CLIENT_ALIVE},
        {"access denied, at every probe", 4712, false, ERROR_ACCESS_DENIED, false, 3 * probe, 300, CLIENT_ALIVE},
        {"access denied, heartbeats late", 4712, false, ERROR_ACCESS_DENIED, false, 301, 300,
         CLIENT_HEARTBEAT_LOST},
        {"no such process: gone at the first probe", 4712, false, ERROR_INVALID_PARAMETER, false, probe, 300,
         CLIENT_PROCESS_GONE},
        {"no such process: not between probes", 4712, false, ERROR_INVALID_PARAMETER, false, probe - 10, 300,
         CLIENT_ALIVE},
        {"any other open failure is no process", 4712, false, ERROR_NOT_ENOUGH_MEMORY, false, probe, 300,
         CLIENT_PROCESS_GONE},
        {"kept handle, process runs", 4712, true, 0, false, probe, 300, CLIENT_ALIVE},
        {"kept handle, process runs, heartbeats missing", 4712, true, 0, false, 4 * probe, 300, CLIENT_ALIVE},
        {"kept handle, process ended: gone at the probe", 4712, true, 0, true, 2 * probe, 300,
         CLIENT_PROCESS_GONE},
        {"kept handle, process ended: not between probes", 4712, true, 0, true, 2 * probe + 10, 300, CLIENT_ALIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CLIENT_WATCH watch = client_watch_for(c.client_pid, c.opened, c.open_error);
        EXPECT_EQ(client_verdict(watch, c.ticks, c.heartbeat_deadline, c.process_ended), c.expected);
    }
}

}  // namespace
