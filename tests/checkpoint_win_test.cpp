// The runner's checkpoint replacement (runner/checkpoint_win): the line is
// replaced whole or not at all, also when the old file is held open.
// Windows tree; the slot directory comes from the scenario harness.
#include <windows.h>

#include <gtest/gtest.h>

#include "runner/checkpoint.h"
#include "tests/runner_harness.h"

// Runs body with a fresh temporary directory as the working directory.
template <class F>
static void in_temp_dir(const char* name, F body) {
    TEST_SLOT s(name);
    char old[MAX_PATH];
    GetCurrentDirectoryA(sizeof old, old);
    ASSERT_TRUE(SetCurrentDirectoryA(s.slot.c_str()));
    body(s);
    SetCurrentDirectoryA(old);
}

TEST(RunnerFiles, CheckpointIsReplacedWholeOrNotAtAll) {
    in_temp_dir("checkpoint", [&](const TEST_SLOT& s) {
        EXPECT_EQ(write_checkpoint(2, 123.5), 0);
        // One text line (C text mode: CRLF on Windows).
        EXPECT_EQ(s.read("vorrin_checkpoint.txt"), "2 123.500000\r\n");
        EXPECT_FALSE(s.exists("vorrin_checkpoint_temp.txt"));

        // A file held open without sharing cannot be replaced: the old
        // checkpoint survives whole.
        write_checkpoint(3, 1.0);
        HANDLE h = CreateFileA("vorrin_checkpoint.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_NE(write_checkpoint(4, 2.0), 0);
        CloseHandle(h);
        EXPECT_EQ(s.read("vorrin_checkpoint.txt"), "3 1.000000\r\n");
    });
}
