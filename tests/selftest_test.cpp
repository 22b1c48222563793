// slotsim selftest, run as an administrator runs it, here under Wine: every
// check holds, or says that it cannot be checked here and why (none may
// pass in silence or fail), and a behaviour broken on purpose (vorrin
// without job objects, whose tasks then outlive an abrupt end) is seen by
// its check.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/strings.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

namespace {

struct SELFTEST_RUN {
    COMMAND_RUN run;
    std::string output;  // the console's text
    std::string report;  // the report file's
    std::string command;
};

SELFTEST_RUN selftest(const std::string& dir, const std::vector<std::string>& args) {
    SELFTEST_RUN r;
    std::string report = dir + "\\report.txt";
    std::string out = dir + "\\output.txt";
    append_quoted_arg(r.command, windows_path(SLOTSIM_EXE));
    append_quoted_arg(r.command, "selftest");
    append_quoted_arg(r.command, "--report");
    append_quoted_arg(r.command, report);
    for (const std::string& a : args) append_quoted_arg(r.command, a);
    r.run = run_with_output(r.command, out, 300, INVALID_HANDLE_VALUE);
    r.output = without_cr(read_whole_file(out));
    r.report = without_cr(read_whole_file(report));
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The checks of a report: each check's line and the detail under it.
struct CHECK_LINE {
    std::string name;
    std::string verdict;
    std::string detail;
};

std::vector<CHECK_LINE> checks_of(const std::string& report) {
    std::vector<CHECK_LINE> out;
    std::vector<std::string> lines = lines_of(report);
    const char* const VERDICTS[] = {"held", "FAILED", "cannot be checked here", "recorded"};
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.size() < 52 || l[0] == ' ') continue;
        std::string rest = l.substr(51);
        for (const char* v : VERDICTS) {
            if (rest.compare(0, strlen(v), v) != 0) continue;
            CHECK_LINE c;
            c.name = l.substr(0, 50);
            while (!c.name.empty() && c.name.back() == ' ') c.name.pop_back();
            c.verdict = v;
            c.detail = lines[i + 1].size() > 4 ? lines[i + 1].substr(4) : "";
            out.push_back(c);
            break;
        }
    }
    return out;
}

}  // namespace

TEST(SlotsimSelftest, EveryCheckHoldsOrSaysWhyItCannotBeCheckedHere) {
    std::string dir = make_temp_dir("selftest_all");
    SELFTEST_RUN r = selftest(dir, {});
    ASSERT_TRUE(r.run.started && r.run.ended) << r.command << ": " << r.run.error << "\n" << r.output;
    std::vector<CHECK_LINE> checks = checks_of(r.report);
    EXPECT_GE(checks.size(), 14u) << r.report;
    for (const CHECK_LINE& c : checks) {
        EXPECT_NE(c.verdict, "FAILED") << c.name << ": " << c.detail << "\n" << r.report;
        if (c.verdict == "cannot be checked here") {
            EXPECT_GT(c.detail.size(), 10u) << c.name << " says no reason\n" << r.report;
        }
        EXPECT_FALSE(c.detail.empty()) << c.name << "\n" << r.report;
    }
    EXPECT_EQ(r.run.code, 0u) << r.output;
    // The report names the machine, and the console shows the same table.
    EXPECT_NE(r.report.find("machine:  Windows "), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("(Wine "), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("slots in: "), std::string::npos) << r.report;
    EXPECT_NE(r.output.find(r.report.substr(r.report.find("\n\n") + 2, 200)), std::string::npos) << r.output;
    if (!HasFailure()) remove_tree(dir);
}

// With vorrin's job objects switched off, an abrupt end of vorrin leaves its
// tasks running: the check must fail, and the exit status say so.
TEST(SlotsimSelftest, ABrokenContainmentIsSeen) {
    std::string dir = make_temp_dir("selftest_broken");
    // Both switched off: the debugger alone ends what it follows when vorrin
    // ends, so the job objects are not all that contains the job.
    SetEnvironmentVariableW(L"VORRIN_NO_JOB_OBJECTS", L"1");
    SetEnvironmentVariableW(L"VORRIN_NO_DEBUGGER", L"1");
    SELFTEST_RUN r = selftest(dir, {"--only", "containment: an abrupt"});
    SetEnvironmentVariableW(L"VORRIN_NO_JOB_OBJECTS", nullptr);
    SetEnvironmentVariableW(L"VORRIN_NO_DEBUGGER", nullptr);
    ASSERT_TRUE(r.run.started && r.run.ended) << r.command << ": " << r.run.error << "\n" << r.output;
    std::vector<CHECK_LINE> checks = checks_of(r.report);
    ASSERT_EQ(checks.size(), 1u) << r.report;
    EXPECT_EQ(checks[0].verdict, "FAILED") << r.report;
    EXPECT_NE(checks[0].detail.find("left running"), std::string::npos) << r.report;
    EXPECT_EQ(r.run.code, 1u) << r.output;
    if (!HasFailure()) remove_tree(dir);
}

TEST(SlotsimSelftest, HelpSaysWhatItChecks) {
    std::string dir = make_temp_dir("selftest_help");
    std::string out = dir + "\\help.txt";
    std::string cmd;
    append_quoted_arg(cmd, windows_path(SLOTSIM_EXE));
    append_quoted_arg(cmd, "selftest");
    append_quoted_arg(cmd, "--help");
    COMMAND_RUN run = run_with_output(cmd, out, 60, INVALID_HANDLE_VALUE);
    std::string text = read_whole_file(out);
    ASSERT_TRUE(run.started && run.ended) << cmd;
    EXPECT_EQ(run.code, 0u) << text;
    for (const char* part : {"containment", "suspension", "cpu", "priority", "names", "crash", "packing"})
        EXPECT_NE(text.find(std::string("  ") + part + " "), std::string::npos) << part << "\n" << text;
    remove_tree(dir);
}
