// Scenario tests of vorrin.exe bound to real timing (label slow): time
// limits, the heartbeat loss, CPU counted over many seconds.  Each runs the
// real runner under slotsim.exe with the fixture program as its tasks.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/runner_harness.h"
// ---------------------------------------------------------------------------
// Cases bound to real timing (time limits, the 30-second heartbeat loss).

TEST(RunnerSlow, TimeLimitKillsTheTaskAndTheJobGoesOn) {
    TEST_SLOT s("timelimit");
    JOB_TASK t = fx("spawn 1 \"sleep forever\" burn forever");
    t.time_limit = 10;
    s.write("job.xml", job_xml({t, fx("count runs1.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, " reached time limit 10\n")) << r.describe();
    EXPECT_EQ(count_lines(s.read("runs1.txt")), 1u);
    EXPECT_TRUE(r.nothing_left()) << r.stray;
    // Killed on the first poll past 10 s of running: never before, and not
    // left to run on (the upper bound is generous for a busy machine).
    EXPECT_GT(r.events.back().t, 11.0);
    EXPECT_LT(r.events.back().t, 60.0);
}

TEST(RunnerSlow, SuspensionStopsTheCpuAndTheTimeLimit) {
    TEST_SLOT s("suspendlimit");
    JOB_TASK t = fx("burn forever");
    t.time_limit = 8;
    s.write("job.xml", job_xml({t}));
    // Suspended for 10 of the first 13 seconds: the limit strikes only
    // about 8 unsuspended seconds of polling later, near second 19.
    SIM_RESULT r = s.run({"--at", "3:suspend", "--at", "13:resume"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " reached time limit 8\n")) << r.describe();
    double limit_hit = -1;
    for (const SIM_EVENT& e : r.statuses()) {
        // The tenth-pass CPU sample near second 10 falls into the pause.
        if (e.t > 10.5 && e.t < 13.0) {
            EXPECT_LT(e.current_cpu_time, 6.0) << "CPU grew while suspended: " << e.line;
        }
        if (e.fraction_done == 1 && limit_hit < 0) limit_hit = e.t;
    }
    ASSERT_GT(limit_hit, 0) << r.describe();
    EXPECT_GT(limit_hit, 17.0) << "time limit ran on during the suspension";
}

TEST(RunnerSlow, LostClientEndsEverythingWithZero) {
    TEST_SLOT s("clientlost");
    s.write("job.xml", job_xml({fx_daemon("sleep forever"), fx("spawn 1 \"sleep forever\" sleep forever")}));
    SIM_RESULT r = s.run({"--heartbeat-stop", "1"}, {}, 90);
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    // About 30 s without a heartbeat; the upper bound is generous for a
    // busy machine.
    EXPECT_GT(r.events.back().t, 25.0);
    EXPECT_LT(r.events.back().t, 80.0);
    // The runtime's lines, then the runner's on what the loss ended.
    EXPECT_TRUE(contains(r.stderr_txt, " No heartbeat from client for 30 sec - exiting\n")) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: client lost: ended task 1 of 1 (" + fixture_exe() +
                                           ") and 1 daemon, "))
        << r.describe();
}
TEST(RunnerSlow, ProgramsThatABatchFileRunsOneAfterAnotherAreCounted) {
    // Three programs, 5 s of CPU time each, one after another: none of them
    // lives at the end, and most of them never at a sample of the old tree
    // walk.  Under Wine what a program used after the last sample before its
    // end (at most a pass) is lost; Windows counts it through the job.
    TEST_SLOT s("batch_cpu");
    std::string line = "@\"" + fixture_exe() + "\" burncpu 5\r\n";
    s.write("three.bat", line + line + line);
    s.write("job.xml", job_xml({app("three.bat")}));
    SIM_RESULT r = s.run({}, {}, 300);
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    int n = 0;
    double cpu = 0;
    ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << r.describe();
    EXPECT_EQ(n, 1);
    EXPECT_GE(cpu, 12.0) << "credited " << cpu << " s of 15 s\n" << r.describe();
    EXPECT_LE(cpu, 17.0) << "credited " << cpu << " s of 15 s\n" << r.describe();
}
