// The kill-and-restart reliability run of vorrin.exe (label slow): the
// runner's whole tree is killed at random moments and restarted in the same
// slot until the job is done.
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
// Reliability: the runner's whole tree is killed at random moments (a power
// cut) and restarted in the same slot until the job finishes.
//
// Each case runs KILLS kill points (10 by default; VORRIN_RELIABILITY_KILLS
// sets another number for a longer run) with its own seed.  After every
// kill: the checkpoint file, once it exists, is never empty or unreadable
// and its task count never goes back; no task that the checkpoint recorded
// as finished before a run was started again in that run.  One run in the
// middle is ended by a quit instead, which must leave nothing running.  At
// the end a run without interruption finishes the job with status 0.

enum { RELIABILITY_TASKS = 5 };

static std::string runs_file(int i) { return "runs" + std::to_string(i) + ".txt"; }

static void reliability_case(unsigned seed) {
    int kills = 10;
    if (const char* env = getenv("VORRIN_RELIABILITY_KILLS")) kills = atoi(env);
    TEST_SLOT s(("reliability" + std::to_string(seed)).c_str());
    std::vector<JOB_TASK> tasks;
    for (int i = 0; i < RELIABILITY_TASKS; i++) {
        JOB_TASK t = fx("count " + runs_file(i) + " checkpoint state" + std::to_string(i) +
                         ".chk 1 burnfraction progress.txt 2.5 5", 1 + i % 2);
        t.extra = "    <checkpoint_filename>state" + std::to_string(i) + ".chk</checkpoint_filename>\n"
                  "    <fraction_done_filename>progress.txt</fraction_done_filename>\n";
        tasks.push_back(t);
    }
    tasks.push_back(fx_daemon("spawn 1 \"sleep forever\" sleep forever"));
    s.write("job.xml", job_xml(tasks));

    srand(seed);
    int last_count = 0;
    bool finished = false;
    for (int run = 0; run <= kills && !finished; run++) {
        int before = 0;
        double cpu = 0;
        bool had_checkpoint = s.exists("vorrin_checkpoint.txt");
        if (had_checkpoint) {
            ASSERT_TRUE(read_slot_checkpoint(s, before, cpu))
                << "run " << run << ": checkpoint unreadable: '" << s.read("vorrin_checkpoint.txt") << "'";
        }
        std::vector<size_t> starts_before;
        for (int i = 0; i < RELIABILITY_TASKS; i++) starts_before.push_back(count_lines(s.read(runs_file(i))));

        std::vector<std::string> args;
        char at[64];
        // Kill points spread over the start-up, the tasks and the checkpoint
        // writes: 0.2 to 6 seconds after the start.
        double when = 0.2 + (rand() % 5800) / 1000.0;
        bool quit = (run == kills / 2);
        if (run < kills) {
            snprintf(at, sizeof at, quit ? "%.3f:quit" : "%.3f", when);
            args = {quit ? "--at" : "--kill-tree-at", at};
        }
        SIM_RESULT r = s.run(args, {}, 120);
        ASSERT_TRUE(r.has_exit) << "run " << run << ": " << r.describe();
        // Whatever ended the run (the tree kill, the quit, the job's end),
        // no process of the job outlives it.
        EXPECT_TRUE(r.nothing_left()) << "run " << run << ": left running " << r.stray;
        if (!r.killed && r.code == 0 && r.finish_called) finished = true;
        if (!r.killed && !finished && !quit) {
            ADD_FAILURE() << "run " << run << " ended on its own unfinished: " << r.describe();
        }

        int after = 0;
        if (s.exists("vorrin_checkpoint.txt")) {
            ASSERT_TRUE(read_slot_checkpoint(s, after, cpu))
                << "run " << run << ": checkpoint empty or broken after the kill at " << when
                << ": '" << s.read("vorrin_checkpoint.txt") << "'";
        } else {
            ASSERT_FALSE(had_checkpoint) << "run " << run << ": checkpoint file vanished";
        }
        printf("run %d: %s at %.3f s, checkpoint %d -> %d\n", run,
               run == kills ? "no interruption" : quit ? "quit" : "tree killed", when, before, after);
        EXPECT_GE(after, last_count) << "run " << run << ": task count went back";
        last_count = after;
        for (int i = 0; i < before; i++) {
            EXPECT_EQ(count_lines(s.read(runs_file(i))), starts_before[i])
                << "run " << run << ": task " << i << " ran again although the checkpoint said "
                << before;
        }
    }
    if (!finished) {
        SIM_RESULT r = s.run({}, {}, 180);
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.finish_called) << r.describe();
        EXPECT_TRUE(r.nothing_left()) << r.stray;
        finished = r.code == 0;
    }
    int n = 0;
    double cpu = 0;
    ASSERT_TRUE(read_slot_checkpoint(s, n, cpu));
    EXPECT_EQ(n, RELIABILITY_TASKS);
    for (int i = 0; i < RELIABILITY_TASKS; i++) {
        EXPECT_GE(count_lines(s.read(runs_file(i))), 1u) << "task " << i << " never ran";
    }
}

TEST(RunnerReliability, KilledAndRestartedSeed1) { reliability_case(1); }
TEST(RunnerReliability, KilledAndRestartedSeed2) { reliability_case(2); }
TEST(RunnerReliability, KilledAndRestartedSeed3) { reliability_case(3); }
TEST(RunnerReliability, KilledAndRestartedSeed4) { reliability_case(4); }
