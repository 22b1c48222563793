// The runner's portable files: the checkpoint line written whole and read
// back, the fraction-done file's tail, and the job's weighted fraction.
// Every test runs in a fresh temporary directory as its working directory.
// Portable: native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runner/checkpoint.h"
#include "runner/run.h"
#include "tests/test_util.h"

namespace {

class RunnerFiles : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cwd_.entered()); }
    void TearDown() override {
        if (!cwd_.entered()) return;  // the removals below are for that directory only
        for (const char* f : {"fd.txt", CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE}) remove(f);
        EXPECT_TRUE(cwd_.is_empty()) << "left behind: " << cwd_.dir();
    }
    static void write(const char* name, const std::string& text) { write_whole_file(name, text); }

    TEMP_CWD cwd_{"checkpoint"};
};

TEST_F(RunnerFiles, FractionDoneTakesTheLastNumberOfTheTail) {
    struct {
        const char* content;
        double expected;
    } cases[] = {
        {"0.2\n0.4\n", 0.4},
        {"1.5\n", 1},
        {"-1\n", 0},
        {"", 0},
        {"only text\n", 0},
        {"0.3\nnan\n", 0.3},
        // Only the last 32 bytes are read: the line 0.9 lies before them and
        // the tail begins inside a text line.
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 0.7\n", 0},
        {"0.1\n0.2 done, now waiting for the next step\n", 0},
        // A last line longer than 32 bytes is read from its 32nd-last byte:
        // "xyz" falls before the tail, which then begins with 0.75.
        {"0.1\nxyz0.75 of the work, nearly there!\n", 0.75},
        {"0.25", 0.25},
    };
    for (const auto& c : cases) {
        write("fd.txt", c.content);
        EXPECT_DOUBLE_EQ(read_fraction_done("fd.txt"), c.expected) << "content: " << c.content;
    }
    EXPECT_EQ(read_fraction_done("missing.txt"), 0);
}

TEST_F(RunnerFiles, CheckpointLineIsWrittenWholeAndReadBack) {
    int n = -1;
    double cpu = -1;
    EXPECT_EQ(read_checkpoint(n, cpu), -108);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cpu, 0);

    ASSERT_EQ(0, write_checkpoint_file(CHECKPOINT_FILE, 2, 123.5));
    // One text line (C text mode: CRLF on Windows).
    EXPECT_EQ(crlf_to_lf(read_whole_file(CHECKPOINT_FILE)), "2 123.500000\n");
    EXPECT_EQ(read_checkpoint(n, cpu), 0);
    EXPECT_EQ(n, 2);
    EXPECT_DOUBLE_EQ(cpu, 123.5);

    EXPECT_EQ(-103, write_checkpoint_file("no_such_dir/checkpoint.txt", 1, 1.0));
}

// What a file that someone else wrote or cut short reads as: a damaged
// checkpoint is nothing done (0 tasks, 0 s) with the damage named, never a
// CPU time that is no number, negative or infinite, nor a count that
// msvcrt's %d would have turned into INT_MAX.
TEST_F(RunnerFiles, CheckpointContentIsSoundOrDamagedNeverInBetween) {
    struct {
        std::string content;
        int result;
        int ntasks;
        double cpu;
        const char* why;  // the damage named; null for a sound line
    } cases[] = {
        {"2 123.500000\n", 0, 2, 123.5, nullptr},
        {"  3 10.0 \r\n\n", 0, 3, 10, nullptr},
        {"4 0", 0, 4, 0, nullptr},  // more tasks than the job has: the caller's to judge
        {"2147483647 1", 0, 2147483647, 1, nullptr},
        {"1 -0", 0, 1, 0, nullptr},
        {"", CHECKPOINT_DAMAGED, 0, 0, "empty"},
        {" \n\n", CHECKPOINT_DAMAGED, 0, 0, "empty"},
        {"x\n", CHECKPOINT_DAMAGED, 0, 0, "no task count"},
        {"-1 5\n", CHECKPOINT_DAMAGED, 0, 0, "no task count"},
        {"+1 5\n", CHECKPOINT_DAMAGED, 0, 0, "no task count"},
        {"3\n", CHECKPOINT_DAMAGED, 0, 0, "no CPU time after the task count"},
        {"4 abc\n", CHECKPOINT_DAMAGED, 0, 0, "no CPU time after the task count"},
        {"1,5\n", CHECKPOINT_DAMAGED, 0, 0, "no CPU time after the task count"},
        {"99999999999 1\n", CHECKPOINT_DAMAGED, 0, 0, "task count out of range"},
        {"2147483648 1\n", CHECKPOINT_DAMAGED, 0, 0, "task count out of range"},
        {"0 nan\n", CHECKPOINT_DAMAGED, 0, 0, "CPU time not a finite number of seconds >= 0"},
        {"0 -1e9\n", CHECKPOINT_DAMAGED, 0, 0, "CPU time not a finite number of seconds >= 0"},
        {"1 1e400\n", CHECKPOINT_DAMAGED, 0, 0, "CPU time not a finite number of seconds >= 0"},
        {"1 inf\n", CHECKPOINT_DAMAGED, 0, 0, "CPU time not a finite number of seconds >= 0"},
        {"1 2.5 junk\n", CHECKPOINT_DAMAGED, 0, 0, "text after the CPU time"},
        {"1 2.5\n3 4.5\n", CHECKPOINT_DAMAGED, 0, 0, "text after the CPU time"},
        {std::string("1 2\0", 4), CHECKPOINT_DAMAGED, 0, 0, "holds a zero byte"},
        {"1 2" + std::string(300, ' '), CHECKPOINT_DAMAGED, 0, 0, "longer than a checkpoint line"},
    };
    for (const auto& c : cases) {
        write(CHECKPOINT_FILE, c.content);
        int n = -1;
        double cpu = -1;
        const char* why = "untouched";
        EXPECT_EQ(read_checkpoint(n, cpu, &why), c.result) << "content: " << c.content;
        EXPECT_EQ(n, c.ntasks) << "content: " << c.content;
        EXPECT_EQ(cpu, c.cpu) << "content: " << c.content;
        if (c.why) {
            EXPECT_STREQ(why, c.why) << "content: " << c.content;
        } else {
            EXPECT_EQ(why, nullptr) << "content: " << c.content;
        }
    }
}

TEST(RunnerFraction, FractionOfTheJobIsWeightedAndNeverNotANumber) {
    RUN run;
    run.total_weight = 4;
    run.weight_completed = 1;
    EXPECT_DOUBLE_EQ(job_fraction_done(run, 0.5, 3), 0.625);
    run.total_weight = 0;
    run.weight_completed = 0;
    EXPECT_EQ(job_fraction_done(run, 0.5, 0), 0);
}

// Whatever the weights, the task's file and the arithmetic make of it, the
// fraction sent to the client is a finite number in [0, 1].
TEST(RunnerFraction, FractionIsAlwaysFiniteWithinZeroAndOne) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        double total, completed, task_fraction, weight, want;
    } cases[] = {
        {4, 1, 0.5, 3, 0.625},  {4, 1, nan, 3, 0.25},    {4, 1, 2.0, 3, 1},     {4, 1, -1, 3, 0.25},
        {inf, 1, 0.5, 1, 0},    {nan, 1, 0.5, 1, 0},     {-4, 1, 0.5, 1, 0},    {4, 3, 1, 3, 1},
        {4, 0, 0.5, nan, 0},    {1e-300, 1, 1, 1e300, 1}, {4, -8, 0.5, 1, 0},
    };
    for (const auto& c : cases) {
        RUN run;
        run.total_weight = c.total;
        run.weight_completed = c.completed;
        double f = job_fraction_done(run, c.task_fraction, c.weight);
        EXPECT_TRUE(std::isfinite(f) && f >= 0 && f <= 1) << f;
        EXPECT_DOUBLE_EQ(c.want, f) << c.total << " " << c.completed << " " << c.task_fraction << " " << c.weight;
    }
}

// A CPU figure that its wall time on every core could not give is no
// measurement (under Wine, GetProcessTimes of an ended child gives the
// caller's own times): a task of 0.1 s was credited with 1.9 s of the
// runner's own reading.
TEST(RunnerFraction, CpuFigureIsPossibleOnlyWithinWallTimesCores) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        double cpu, wall;
        int cores;
        bool possible;
    } cases[] = {
        {0, 0, 1, true},       {0.01, 0, 1, true},   {1.9, 0.1, 15, false}, {1.4, 0.1, 15, true},
        {3.9, 1, 4, true},     {4.2, 1, 4, false},   {100, 50, 2, true},    {565, 1, 15, false},
        {1, 0.99, 0, true},    {2, 1, -3, false},    {nan, 1, 4, false},    {inf, 1, 4, false},
        {-0.5, 1, 4, false},   {1, nan, 4, false},   {1, -5, 1, false},     {0.015, -5, 1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.possible, cpu_figure_possible(c.cpu, c.wall, c.cores)) << c.cpu << " s in " << c.wall << " s on "
                                                                           << c.cores;
}

// What a checkpoint of n finished tasks counts as done, which a restart
// reports first and never goes below.
TEST(RunnerFraction, CheckpointCountsTheWeightOfTheFinishedTasks) {
    struct {
        std::vector<double> weights;
        int ntasks;
        double fraction;
    } cases[] = {
        {{1, 3}, 0, 0},    {{1, 3}, 1, 0.25}, {{1, 3}, 2, 1},  {{1, 3}, 5, 1},  // a count beyond the job: all of it
        {{1, 3}, -1, 0},   {{2, 0, 2}, 2, 0.5}, {{0, 0}, 1, 0},  // weights of 0: no measurable progress
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        RUN run;
        for (double w : c.weights) {
            TASK t;
            t.weight = w;
            run.job.tasks.push_back(t);
        }
        EXPECT_DOUBLE_EQ(finished_fraction(run, c.ntasks), c.fraction)
            << c.weights.size() << " tasks, " << c.ntasks << " finished";
    }
}

}  // namespace
