// The task module's launch command (runner/task_win): how an application
// path and its command line become the command that starts the process,
// how the runner's own words are added to it, and a task's environment
// block.  Windows tree.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/task.h"

TEST(RunnerCommand, BatchFilesGoThroughCmdWithOuterQuotes) {
    struct {
        const char* path;
        const char* args;
        const char* command;
    } cases[] = {
        {"C:\\p\\worker.exe", "-t 2", "\"C:\\p\\worker.exe\" -t 2"},
        {"C:\\p\\worker.exe", "", "\"C:\\p\\worker.exe\" "},
        {"C:\\data\\p\\bin\\run.cmd", "a b", "cmd.exe /c \"\"C:\\data\\p\\bin\\run.cmd\" a b\""},
        {"C:\\a b\\run.bat", "\"x y\" z", "cmd.exe /c \"\"C:\\a b\\run.bat\" \"x y\" z\""},
        // Upper case is not taken for a batch file: started directly.
        {"C:\\p\\RUN.BAT", "", "\"C:\\p\\RUN.BAT\" "},
        {"C:\\p\\run.Cmd", "", "\"C:\\p\\run.Cmd\" "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_task_command(c.path, c.args), c.command) << c.path << " / " << c.args;
    }
}

// The runner's own words appended to a program's command line come back
// from the C runtime's split unchanged, quotes and backslashes included.
TEST(RunnerCommand, AppendedWordsComeBackFromTheCRuntimeSplit) {
    const std::vector<std::string> words = {"plain", "C:\\My Data\\in.dat", "say \"hi\"", "next", "", "tail\\",
                                            "C:\\my dir\\", "a\\\"b", "50%OS%", "x&y|z"};
    std::string args = "-n 2";
    for (const std::string& w : words) ASSERT_TRUE(append_task_arg(args, w, false)) << w;
    std::string cmd = build_task_command("C:\\p\\worker.exe", args);
    std::wstring wide(cmd.begin(), cmd.end());  // the cases are ASCII
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
    ASSERT_NE(nullptr, argv) << cmd;
    std::vector<std::string> got;
    for (int i = 1; i < argc; i++) {
        std::wstring w = argv[i];
        got.push_back(std::string(w.begin(), w.end()));
    }
    LocalFree(argv);
    std::vector<std::string> want = {"-n", "2"};
    want.insert(want.end(), words.begin(), words.end());
    EXPECT_EQ(want, got) << cmd;
}

// For a batch file: quoted where cmd.exe would act outside quotes, as it is
// otherwise, and refused where cmd.exe acts even inside them.
TEST(RunnerCommand, BatchFileWordsAreQuotedForCmdOrRefused) {
    struct {
        const char* word;
        bool passed;
        const char* text;  // what follows "a " in the argument text
    } cases[] = {
        {"plain", true, "plain"},
        {"", true, "\"\""},
        {"a b", true, "\"a b\""},
        {"x&echo hi>f", true, "\"x&echo hi>f\""},
        {"a|b", true, "\"a|b\""},
        {"c<d", true, "\"c<d\""},
        {"e^f", true, "\"e^f\""},
        {"k=v", true, "\"k=v\""},
        {"a,b;c", true, "\"a,b;c\""},
        {"(x)", true, "\"(x)\""},
        {"C:\\My Data\\", true, "\"C:\\My Data\\\""},
        {"C:\\dir\\", true, "C:\\dir\\"},
        {"50%OS%", false, ""},
        {"100%", false, ""},
        {"!x!", false, ""},
        {"say \"hi\"", false, ""},
        {"line\nbreak", false, ""},
        {"cr\rx", false, ""},
    };
    for (const auto& c : cases) {
        std::string args = "a";
        EXPECT_EQ(append_task_arg(args, c.word, true), c.passed) << c.word;
        EXPECT_EQ(args, c.passed ? std::string("a ") + c.text : std::string("a")) << c.word;
    }
}

// A literal's bytes, its own terminator left out (the NULs inside kept).
template <size_t N>
static std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(RunnerEnvironment, EmptyEntriesAreSkippedAndSystemRootIsAdded) {
    struct {
        std::vector<std::string> setenv;
        const char* root;
        std::string block;
        int skipped;
    } cases[] = {
        {{"A=1", "", "B=2"}, "C:\\windows", bytes("A=1\0B=2\0SystemRoot=C:\\windows\0\0"), 1},
        {{"A=1", "SYSTEMROOT=D:\\w"}, "C:\\windows", bytes("A=1\0SYSTEMROOT=D:\\w\0\0"), 0},
        {{"", ""}, "C:\\windows", bytes("SystemRoot=C:\\windows\0\0"), 2},
        {{"A=1"}, "", bytes("A=1\0\0"), 0},
        {{""}, "", bytes("\0\0"), 1},
    };
    for (const auto& c : cases) {
        int skipped = -1;
        std::vector<char> block = build_environment_block(c.setenv, c.root, &skipped);
        EXPECT_EQ(std::string(block.begin(), block.end()), c.block);
        EXPECT_EQ(skipped, c.skipped);
    }
}
