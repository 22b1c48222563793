// Scenario tests of how vorrin.exe launches a task: the job file's
// encoding reaching the system, shared stream files, batch files with
// exec_dir, which file a bare name starts, a runtime that cannot start, an
// application that is a folder, a quit during the launch checks.  As in
// runner_test.cpp, each case runs the real runner under slotsim.exe in a
// fresh slot with the fixture as its tasks (tests/runner_harness.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runner_harness.h"

// ---------------------------------------------------------------------------
// Launch details: shared stream files, batch files with exec_dir, which file
// a bare name starts, and a runtime that cannot start.

// UTF-8 text as the ISO-8859-1 bytes of its characters (all below U+0100).
static std::string latin1_bytes(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < utf8.size()) {
            out += (char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F));
        } else {
            out += (char)c;
        }
    }
    return out;
}

// job.xml is read in the encoding it declares, or in the system's code page
// (1252 under Wine) when it declares none: the application's name and the
// task's arguments reach the system whole, the arguments as the task's C
// runtime splits them.  The log names them in UTF-8.
TEST(RunnerLaunch, JobFileInItsEncodingNamesTheApplicationAndItsArgumentsWhole) {
    struct {
        const char* name;
        const char* declaration;  // before the document
        bool latin1;              // the document in ISO-8859-1 (or code page 1252) bytes
        const char* application;  // UTF-8
        const char* words;        // the arguments after the fixture's "args FILE out", UTF-8
        const char* args_file;
    } cases[] = {
        {"utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", false, "données_結果.exe", "résumé_😀.txt",
         "引数.txt"},
        {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", true, "données.exe", "résumé.txt",
         "arguments_à_lire.txt"},
        {"undeclared", "", true, "données.exe", "résumé.txt", "arguments_à_lire.txt"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("encoding_") + c.name).c_str());
        s.copy_fixture(c.application);
        JOB_TASK t = app(c.application, std::string("args ") + c.args_file + " out " + c.words);
        std::string job = c.declaration + job_xml({t});
        s.write("job.xml", c.latin1 ? latin1_bytes(job) : job);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_EQ(s.read(c.args_file), std::string("args\n") + c.args_file + "\nout\n" + c.words + "\n") << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, std::string(" vorrin: running ") + c.application + " (args " + c.args_file +
                                               " out " + c.words + ")\n"))
            << r.describe();
    }
}

// A job file that declares UTF-8 but was saved in Latin-1: its text names
// nothing it means, so the job does not run (-112), and stderr.txt, made
// all the same, says on which line and column.  (Such a name once reached
// the input archives' checks, whose uncaught std::out_of_range ended vorrin
// with status 3 and no stderr.txt.)
TEST(RunnerLaunch, JobTextThatIsNotItsDeclaredUtf8StartsNothing) {
    TEST_SLOT s("encoding_broken");
    s.write("job.xml", std::string(UTF8_DECLARATION) +
                           "<job_desc>\n"
                           "  <unzip_input>\n"
                           "    <zipfilename>r\xE9sultats.zip</zipfilename>\n"
                           "  </unzip_input>\n"
                           "  <task>\n"
                           "    <application>" + xml_escape(fixture_exe()) + "</application>\n"
                           "    <command_line>touch ran.txt</command_line>\n"
                           "  </task>\n"
                           "</job_desc>\n");
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, -112) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " job.xml:4:19: text that is not UTF-8, as the file declares\n")) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " can't parse job file: -112\n")) << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt + r.early_stderr, "terminate called")) << r.describe();
    EXPECT_FALSE(s.exists("ran.txt")) << r.describe();
}

// What the job file's reader says comes before the runtime opens
// stderr.txt; it still opens the run's part of the file, ahead of the
// runtime's first line, so that it comes back from a volunteer's host.
TEST(RunnerLaunch, JobFileMessagesOpenTheRunsPartOfStderrTxt) {
    TEST_SLOT s("job_messages");
    s.write("stderr.txt", "a line of an earlier run\n");
    std::string job = job_xml({fx("touch ran.txt")});
    job.insert(job.find("</job_desc>"), "<zip_ouput><zipfilename>r.zip</zipfilename></zip_ouput>\n");
    s.write("job.xml", job);
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    size_t earlier = r.stderr_txt.find("a line of an earlier run\n");
    size_t message = r.stderr_txt.find(": unexpected tag in job.xml: zip_ouput\n");
    size_t starting = r.stderr_txt.find(": vorrin: starting\n");
    ASSERT_NE(earlier, std::string::npos) << r.describe();
    ASSERT_NE(message, std::string::npos) << r.describe();
    ASSERT_NE(starting, std::string::npos) << r.describe();
    EXPECT_LT(earlier, message) << r.describe();
    EXPECT_LT(message, starting) << r.describe();
    EXPECT_TRUE(contains(r.early_stderr, ": unexpected tag in job.xml: zip_ouput\n")) << r.describe();
}

TEST(RunnerLaunch, StreamsSharingOneFileAllLand) {
    // The task's two streams in one file, and a daemon writing to it too,
    // each handle opened when that file was still empty.
    TEST_SLOT s("sharedlog");
    JOB_TASK daemon = fx_daemon("waitfor go out daemon-line touch daemon_done sleep forever");
    daemon.extra = "    <stdout_filename>log.txt</stdout_filename>\n";
    JOB_TASK task = fx("out first err second out third touch go waitfor daemon_done err fourth");
    task.extra = "    <stdout_filename>log.txt</stdout_filename>\n    <stderr_filename>log.txt</stderr_filename>\n";
    s.write("job.xml", job_xml({daemon, task}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(without_cr(s.read("log.txt")), "first\nsecond\nthird\ndaemon-line\nfourth\n");
}

TEST(RunnerLaunch, BatchFileRunsInItsExecDir) {
    TEST_SLOT s("batchexecdir");
    CreateDirectoryA(s.path("work").c_str(), NULL);
    s.write("hello.bat", "@cd> where.txt\r\n");
    JOB_TASK t = app("hello.bat");
    t.extra = "    <exec_dir>work</exec_dir>\n";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(s.read("work\\where.txt"), s.slot + "\\work\r\n") << r.describe();
}

TEST(RunnerLaunch, BareNameStartsTheSlotsFileNotOneBesideTheRunner) {
    // A worker.exe beside vorrin.exe (here slotsim, which refuses the
    // fixture's words with status 2) and the real one in the slot.
    TEST_SLOT s("barename");
    std::string bin = s.dir + "\\bin";
    CreateDirectoryA(bin.c_str(), NULL);
    ASSERT_TRUE(CopyFileA(vorrin_exe().c_str(), (bin + "\\vorrin.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(slotsim_exe().c_str(), (bin + "\\worker.exe").c_str(), FALSE));
    s.copy_fixture("worker.exe");
    s.runner = bin + "\\vorrin.exe";
    s.write("job.xml", job_xml({app("worker.exe", "count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << "the file beside the runner ran: " << r.describe();
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u) << r.describe();
}

TEST(RunnerLaunch, RuntimeThatCannotStartRunsNothingAndEndsWithOne) {
    // stderr.txt is a folder: the runtime cannot redirect standard error.
    TEST_SLOT s("noruntime");
    CreateDirectoryA(s.path("stderr.txt").c_str(), NULL);
    s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever"), fx("count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran without the runtime";
    EXPECT_FALSE(s.exists("daemon.txt")) << "a daemon ran without the runtime";
    EXPECT_TRUE(contains(r.early_stderr, " vorrin: the client runtime could not start: -108\n")) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << r.stray;
}

// A folder named as the application is said to be one at once: it used to
// take some 22 s of soft-link read retries before "can't run app: Invalid
// handle. (0x6)".  The run ends with 1 before anything runs.
TEST(RunnerLaunch, ApplicationThatIsAFolderIsRefusedAtOnce) {
    TEST_SLOT s("app_folder");
    ASSERT_TRUE(CreateDirectoryW(wide_name(s.path("worker.exe")).c_str(), NULL));
    s.write("job.xml", job_xml({fx("count runs.txt"), app("worker.exe")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: application worker.exe is a directory, not a program\n"))
        << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, "can't run app")) << r.describe();
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    double exited = -1;
    for (const SIM_EVENT& e : r.events)
        if (e.event == "exit") exited = e.t;
    // Retries would take many seconds; a wide bound for a busy machine.
    EXPECT_LT(exited, 10.0) << r.describe();
}

// The launches of a job of 100 000 tasks are checked before any runs; a
// quit that comes meanwhile ends the run there, with nothing started (it
// used to be acted on only once a task was polled, after minutes of
// checks).  The tasks' applications are all different (and missing: they
// are left to their launch), so nothing is checked once for all of them.
TEST(RunnerLaunch, QuitDuringTheLaunchChecksEndsTheRunBeforeAnyTask) {
    TEST_SLOT s("checks_quit");
    std::string job = "<job_desc>\n<task><application>" + xml_escape(fixture_exe()) +
                      "</application><command_line>touch ran.txt sleep forever</command_line></task>\n";
    for (int i = 0; i < 100000; i++) job += "<task><application>app_" + std::to_string(i) + ".exe</application></task>\n";
    s.write("job.xml", job + "</job_desc>\n");
    // stderr.txt appears when the runtime starts, right before the checks.
    SIM_RESULT r = s.run({"--on-file", "stderr.txt:quit"}, {}, 300);
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: quit requested by the client: ended no task and 0 daemons, 0 "
                                       "processes in all; exiting with 0, the next start resumes from the checkpoint\n"))
        << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, " vorrin: running ")) << r.describe();
    EXPECT_FALSE(s.exists("ran.txt")) << "a task started";
    EXPECT_TRUE(r.nothing_left()) << r.stray;
}
