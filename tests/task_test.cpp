// The task module's launch command (runner/task_win): how an application
// path and its command line become the command that starts the process.
// Windows tree.
#include <gtest/gtest.h>

#include <string>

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
