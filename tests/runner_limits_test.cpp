// Scenario tests of texts of more than one byte a character: values past
// their byte counts reach the task whole, the system's limits are counted
// in its own units, and a value that does not fit a buffer refuses the run
// with its field named.  The real runner under slotsim.exe in a fresh slot
// per case (tests/runner_harness.h).
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.h"
#include "tests/runner_harness.h"

// ---------------------------------------------------------------------------
// Texts of more than one byte a character: every limit is the system's, in
// its own UTF-16 units, and no buffer sized for bytes cuts or drops a value
// on the way.  What does not fit a buffer that remains refuses the run with
// a line that names the field.

static std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += unit;
    return out;
}

// The variables of the fixture's env file, Wine's own left out.
static std::string env_value(const TEST_SLOT& s, const std::string& file, const std::string& name) {
    for (const std::string& line : split_lines(s.read(file))) {
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "(not set)";
}

// A command line of 1 500 CJK words is 4 500 UTF-16 units and 10 500 bytes
// of UTF-8: it used to be dropped (the task ran with no arguments) or cut
// at 8 191 bytes.  A setenv value of 3 000 CJK characters, an application
// whose name is 105 characters (307 bytes), a project folder of 90 Hangul
// letters and a batch file's command of 8 200 bytes (some 2 800 units, far
// below cmd.exe's 8 191) all reach the system whole.
TEST(RunnerLimits, TextsPastTheirByteCountReachTheTaskWhole) {
    std::vector<std::string> words;
    std::string line;
    for (int i = 0; i < 1500; i++) {
        words.push_back(i % 2 ? "結果" : "字体");
        line += (line.empty() ? "" : " ") + words.back();
    }
    ASSERT_GT(line.size(), 8191u);
    {
        SCOPED_TRACE("command line");
        TEST_SLOT s("limits_cmdline");
        // args writes the words as the system's parser gives them (argv
        // would give the C runtime's, in the code page); argv then ends the
        // action list, so the words after it are data.
        s.write("job.xml", UTF8_DECLARATION + job_xml({fx("args args.txt argv unused.txt " + line)}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        std::vector<std::string> want = {"args", "args.txt", "argv", "unused.txt"};
        want.insert(want.end(), words.begin(), words.end());
        EXPECT_EQ(split_lines(s.read("args.txt")), want) << r.describe();
    }
    {
        SCOPED_TRACE("setenv");
        TEST_SLOT s("limits_setenv");
        std::string value = repeat("値", 3000);
        JOB_TASK t = fx("env env.txt");
        t.extra = "    <setenv>LONG=" + value + "</setenv>\n";
        s.write("job.xml", UTF8_DECLARATION + job_xml({t}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_EQ(env_value(s, "env.txt", "LONG"), value) << r.describe();
    }
    {
        SCOPED_TRACE("application path");
        TEST_SLOT s("limits_app");
        std::string name = repeat("応", 101) + ".exe";
        s.copy_fixture(name);
        s.write("job.xml", UTF8_DECLARATION + job_xml({app(name, "touch ran.txt")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(s.exists("ran.txt")) << r.describe();
    }
    {
        SCOPED_TRACE("project folder");
        TEST_SLOT s("limits_project");
        std::string project = s.dir + "\\" + repeat("프", 90);
        ASSERT_TRUE(CreateDirectoryW(wide_name(project).c_str(), NULL));
        ASSERT_TRUE(CopyFileW(wide_name(fixture_exe()).c_str(), wide_name(project + "\\app.exe").c_str(), FALSE));
        s.write("job.xml", job_xml({app("$PROJECT_DIR\\app.exe", "touch ran.txt")}));
        SIM_RESULT r = s.run({"--set", "\"project_dir=" + project + "\""});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(s.exists("ran.txt")) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: running " + project + "\\app.exe (touch ran.txt)\n"))
            << r.describe();
    }
    {
        SCOPED_TRACE("batch file");
        TEST_SLOT s("limits_batch");
        s.write("run.bat", "@echo ran> ran.txt\r\n");
        // 8 160 bytes: the value fits any buffer, the whole command
        // (cmd.exe, the quoted path) is past 8 191 bytes and 2 800 units.
        s.write("job.xml", UTF8_DECLARATION + job_xml({app("run.bat", repeat("字", 2720))}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(contains(s.read("ran.txt"), "ran")) << r.describe();
    }
}

// Past the system's own limit the launch is refused before anything runs,
// the length counted as the system counts it: an emoji is two units, a CJK
// character one, whatever their bytes.
TEST(RunnerLimits, CommandLinesPastTheSystemsLimitAreRefusedByItsCount) {
    struct {
        const char* name;
        const char* application;  // in the slot: a copy of the fixture, or a batch file
        std::string command_line;
        const char* limit;
    } cases[] = {
        {"batch", "run.bat", repeat("字", 8200), "cmd.exe's limit of 8191"},
        {"program", "app.exe", repeat("😀", 16400), "system's limit of 32766"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("limits_refused_") + c.name).c_str());
        if (std::string(c.application) == "app.exe") {
            s.copy_fixture(c.application);
        } else {
            s.write(c.application, "@echo ran> ran.txt\r\n");
        }
        s.write("job.xml", UTF8_DECLARATION + job_xml({fx("count runs.txt"), app(c.application, c.command_line)}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        // cmd.exe gets a batch file's full path; a program is named as
        // written.
        bool batch = std::string(c.application) == "run.bat";
        std::string path = batch ? s.slot + "\\" + c.application : std::string(c.application);
        size_t units = batch ? strlen("cmd.exe /c \"\"") + path.size() + strlen("\" ") + 8200 + strlen("\"")
                             : strlen("\"") + path.size() + strlen("\" ") + 2 * 16400;
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: the command line of " + path + " is " + std::to_string(units) +
                                               " characters long, more than the " + c.limit + "\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "the first task ran";
    }
}

// A pattern of 158 Hangul letters (474 bytes) used to be dropped by its
// 256-byte buffer: the archive got nothing and the run ended with 1.
TEST(RunnerLimits, LongHangulPatternSelectsItsFile) {
    TEST_SLOT s("limits_pattern");
    // A name of 158 Hangul letters would be 478 bytes, more than a Linux
    // name holds (255 bytes), so Wine cannot make it: the pattern's 158
    // letters are two alternatives, and the name is the first.
    std::string name = repeat("한", 80) + ".out";
    std::string job = job_xml({fx("touch " + name + " touch other.txt")});
    job.insert(job.find("</job_desc>"), "  <zip_output>\n    <zipfilename>out.zip</zipfilename>\n"
                                        "    <filename>^(" + repeat("한", 80) + "|" + repeat("국", 78) +
                                            ")\\.out$</filename>\n"
                                        "  </zip_output>\n");
    s.write("job.xml", UTF8_DECLARATION + job);
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: packed out.zip: 1 member, 0 bytes")) << r.describe();
    EXPECT_TRUE(contains(s.read("out.zip"), name)) << "the member is not named " << name;
}

// A value longer than the buffer that holds it is refused, never cut or
// dropped: the run ends before anything of the job runs, and the line in
// stderr.txt names the file, the place and the field.  In job.xml the
// document is refused (-112, as any job file that is not a complete job
// document); in init_data.xml the runtime does not start (1).
TEST(RunnerLimits, ValueLongerThanItsBufferIsRefusedWithItsFieldNamed) {
    struct {
        const char* name;
        std::string command_line;
        std::vector<std::string> sim_args;
        long long code;
        std::string line;
    } cases[] = {
        {"job file", repeat("c", 98304), {}, -112,
         "job.xml:8:5: <command_line> is 98304 bytes long, more than the 98303 it may hold"},
        {"init data", "count never.txt", {"--set", "wu_name=" + repeat("w", 300)}, 1,
         "init_data.xml:9:1: <wu_name> is 300 bytes long, more than the 255 it may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("limits_buffer_") + (c.code == 1 ? "init" : "job")).c_str());
        s.write("job.xml", job_xml({fx("count runs.txt"), fx(c.command_line)}));
        SIM_RESULT r = s.run(c.sim_args);
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, c.code) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, c.line + "\n")) << "no [" << c.line << "]\n" << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
        EXPECT_FALSE(s.exists("never.txt")) << "a task ran";
    }
}

// Names in messages are UTF-8 text: Latin-1 bytes in a file that declared
// UTF-8 are refused where they stand, for what they are (not for a length),
// and stderr.txt stays UTF-8.  Two spellings of one name that look alike (é composed, and e
// with a combining accent) are told apart by their code points where a file
// is missing and where a pattern does not take a name.
TEST(RunnerLimits, NamesAreShownAsReadableUtf8AndLookAlikesByTheirCodePoints) {
    {
        SCOPED_TRACE("not UTF-8");
        TEST_SLOT s("names_latin1");
        s.write("job.xml", UTF8_DECLARATION + job_xml({fx("count runs.txt"), app("caf\xE9.exe")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, -112) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, ": job.xml:8:21: text that is not UTF-8, as the file declares\n"))
            << r.describe();
        EXPECT_TRUE(utf8_valid(r.stderr_txt)) << r.describe();
        EXPECT_FALSE(s.exists("runs.txt"));
    }
    const std::string composed = "caf\xC3\xA9.exe";      // U+00E9
    const std::string decomposed = "cafe\xCC\x81.exe";   // U+0065 U+0301
    {
        SCOPED_TRACE("application missing");
        TEST_SLOT s("names_nfd_app");
        s.copy_fixture(decomposed);
        s.write("job.xml", UTF8_DECLARATION + job_xml({app(composed, "touch ran.txt")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, "application " + composed + " missing (there is " + decomposed +
                                               ": U+0065 U+0301 where the job has U+00E9)\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("ran.txt"));
    }
    {
        SCOPED_TRACE("pattern");
        TEST_SLOT s("names_nfd_out");
        std::string name = "re\xCC\x81sume\xCC\x81.out";
        std::string job = job_xml({fx("touch " + name)});
        job.insert(job.find("</job_desc>"), "  <zip_output>\n    <zipfilename>out.zip</zipfilename>\n"
                                            "    <filename>^r\xC3\xA9sum\xC3\xA9\\.out$</filename>\n"
                                            "  </zip_output>\n");
        s.write("job.xml", UTF8_DECLARATION + job);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: " + name +
                                               " matches no filename pattern as it is spelt (U+0065 U+0301 U+0073 "
                                               "U+0075 U+006D U+0065 U+0301), but its composed form (U+00E9 U+0073 "
                                               "U+0075 U+006D U+00E9) matches \"^r\xC3\xA9sum\xC3\xA9\\.out$\"; "
                                               "not packed\n"))
            << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, "quorl_zip() failed: 12\n")) << r.describe();
    }
}
