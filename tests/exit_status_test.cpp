// How an exit code is told (support/exit_status): the status codes of a
// crash or a failed start by name, every other code as the number the
// program chose.  Portable: runs natively and under Wine.
#include <gtest/gtest.h>

#include <string.h>

#include "support/exit_status.h"

TEST(DescribeExitCode, NamesCrashesAndFailedStartsAndGivesOtherCodesAsNumbers) {
    const struct {
        unsigned long code;
        EXIT_KIND kind;
        const char* text;
    } cases[] = {
        {0, EXIT_NORMAL, "exited with code 0"},
        {3, EXIT_NORMAL, "exited with code 3"},
        {300, EXIT_NORMAL, "exited with code 300 (0x12c)"},
        {0xFFFFFFFFUL, EXIT_NORMAL, "exited with code -1 (0xffffffff)"},
        // A code with the error bits that is no status the system gives.
        {0xC0001234UL, EXIT_NORMAL, "exited with code -1073737164 (0xc0001234)"},
        {0xC0000005UL, EXIT_CRASH, "crashed: access violation (0xc0000005)"},
        {0xC0000094UL, EXIT_CRASH, "crashed: integer division by zero (0xc0000094)"},
        {0xC00000FDUL, EXIT_CRASH, "crashed: stack overflow (0xc00000fd)"},
        {0x80000003UL, EXIT_CRASH, "crashed: breakpoint (0x80000003)"},
        {0xE06D7363UL, EXIT_CRASH, "crashed: uncaught C++ exception (0xe06d7363)"},
        {0xC0000135UL, EXIT_START_FAILED, "could not start: a DLL it needs was not found (0xc0000135)"},
    };
    for (const auto& c : cases) {
        char buf[128];
        EXPECT_STREQ(c.text, describe_exit_code(c.code, buf, sizeof buf)) << std::hex << c.code;
        EXPECT_EQ(c.kind, exit_status_info(c.code).kind) << std::hex << c.code;
        EXPECT_EQ(c.kind == EXIT_NORMAL, exit_status_info(c.code).name == nullptr) << std::hex << c.code;
    }
}

TEST(DescribeExitCode, CutsToTheBuffer) {
    char small[12];
    memset(small, 'Z', sizeof small);
    describe_exit_code(0xC0000005UL, small, 8);
    EXPECT_STREQ("crashed", small);
    EXPECT_EQ('Z', small[8]);
}
