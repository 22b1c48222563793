// Scenario tests of what comes from outside the job file: the runner's own
// words appended to a task's (to a program, and through cmd.exe to a batch
// file), launches the system would refuse late, a slot named beyond the
// ANSI code page, a checkpoint someone else damaged.  The real runner under
// slotsim.exe in a fresh slot per case (tests/runner_harness.h).
#include <math.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runner_harness.h"

// ---------------------------------------------------------------------------
// Arguments, paths and checkpoints from outside the job file: what the
// client passes on, what a slot holds after someone else wrote into it.

// A slot directory whose own name the ANSI code page cannot spell (CJK, an
// emoji; Wine's code page 1252 turns each into "??"): the runner still
// knows a fraction-done file in it as one of the slot's, named relative to
// it or by its full path, and deletes the old one before the task starts;
// and the runner's own words all reach a task that appends them, also one
// whose ANSI form splits differently (the fullwidth quotation mark U+FF02
// becomes '"' there).
TEST(RunnerScenario, SlotNamedBeyondTheAnsiCodePage) {
    for (const char* name : {"結果", "😀"}) {
        SCOPED_TRACE(name);
        TEST_SLOT s("ansi_slot", name);
        JOB_TASK relative = fx("sleep 0.3");  // neither task writes a fraction of its own
        relative.extra = "    <fraction_done_filename>progress.txt</fraction_done_filename>\n";
        JOB_TASK full = fx("sleep 0.3");
        full.extra = "    <fraction_done_filename>" + xml_escape(s.path("progress_full.txt")) +
                     "</fraction_done_filename>\n";
        // args writes the words as the task's C runtime splits them; argv
        // ends the action list, so the appended words are only data.
        JOB_TASK words = fx("args args.txt argv argv.txt");
        words.append_cmdline_args = true;
        s.write("job.xml", UTF8_DECLARATION + job_xml({relative, full, words}));
        s.write("progress.txt", "0.9\n");  // an earlier run's
        s.write("progress_full.txt", "0.9\n");
        SIM_RESULT r = s.run({}, {"結果", "\"a＂b c\"", "😀"});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_FALSE(s.exists("progress.txt")) << "the old fraction-done file was not deleted\n" << r.describe();
        EXPECT_FALSE(s.exists("progress_full.txt")) << "the old fraction-done file was not deleted\n" << r.describe();
        EXPECT_FALSE(contains(r.stderr_txt, "is outside the slot")) << r.describe();
        for (const SIM_EVENT& e : r.statuses()) {
            EXPECT_FALSE(fabs(e.fraction_done - 0.3) < 1e-6) << "an old fraction was reported: " << e.line;
            EXPECT_FALSE(fabs(e.fraction_done - 0.6) < 1e-6) << "an old fraction was reported: " << e.line;
        }
        EXPECT_EQ(s.read("args.txt"), "args\nargs.txt\nargv\nargv.txt\n結果\na＂b c\n😀\n") << r.describe();
    }
}

// The runner's own words reach a program each as one argument, unchanged:
// a path with a blank, a word with a quote character and a blank, the
// empty word, and characters that only a shell would act on.  (The words
// pass slotsim's C runtime split and quoting on the way to the runner; a
// word with a double quote cannot, and is covered by task_test.)
TEST(RunnerArguments, AppendedWordsReachAProgramUnchanged) {
    TEST_SLOT s("appendquoted");
    JOB_TASK t = fx("argv args.txt");
    t.command_line = "argv args.txt first";
    t.append_cmdline_args = true;
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({}, {"\"C:\\My Data\\in.dat\"", "\"it's here\"", "\"\"", "50%OS%", "a&b|c", "tail\\"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(argv_lines(s, "args.txt"), (std::vector<std::string>{"argv", "args.txt", "first", "C:\\My Data\\in.dat",
                                                                   "it's here", "", "50%OS%", "a&b|c", "tail\\"}))
        << s.read("args.txt") << r.describe();
}

// Through cmd.exe: the characters it acts on outside quotes reach the batch
// file as text inside them (%1 keeps the quotes, as for any quoted word), and
// no command hidden in a word runs.
TEST(RunnerArguments, AppendedWordsReachABatchFileAsTextAndRunNothing) {
    TEST_SLOT s("appendbatch");
    s.write("args.bat", "@echo [%1] [%2] [%3] [%4] [%5] [%6] [%~7]> args.txt\r\n");
    JOB_TASK t = app("args.bat", "plain");
    t.append_cmdline_args = true;
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({}, {"\"x&echo INJECTED>injected.txt\"", "a|b", "\"c<d e>f\"", "semi;colon=x", "e^f",
                              "\"C:\\My Data\\x\""});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(s.read("args.txt"),
              "[plain] [\"x&echo INJECTED>injected.txt\"] [\"a|b\"] [\"c<d e>f\"] [\"semi;colon=x\"] [\"e^f\"] "
              "[C:\\My Data\\x]\r\n")
        << r.describe();
    EXPECT_FALSE(s.exists("injected.txt")) << "a command in an argument ran";
}

// What cmd.exe acts on even between quotes cannot be passed to a batch
// file: the run is refused before anything starts, and what cmd.exe would
// have expanded (50%OS% became 50Windows_NT) or run never reaches it.
TEST(RunnerArguments, WordsCmdWouldExpandAreRefusedForABatchFile) {
    struct {
        const char* name;
        std::string word;
        const char* what;
    } cases[] = {
        {"percent", "50%OS%", "%"},
        {"bang", "!OS!", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("batchrefused_") + c.name).c_str());
        s.write("args.bat", "@echo [%1]> args.txt\r\n");
        JOB_TASK t = app("args.bat");
        t.append_cmdline_args = true;
        s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever"), fx("count runs.txt"), t}));
        SIM_RESULT r = s.run({}, {c.word});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: argument 1 of the runner's command line (" + c.word +
                                               ") cannot be passed to the batch file " + s.slot +
                                               "\\args.bat: cmd.exe would act on its " + c.what + "\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("args.txt"));
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran before the refusal";
        EXPECT_FALSE(s.exists("daemon.txt")) << "a daemon ran before the refusal";
    }
}

// A batch file reached through a soft link whose path holds %OS%: cmd.exe
// would have run dWindows_NT\run.bat instead.
TEST(RunnerArguments, BatchFilePathThatCmdWouldExpandIsRefused) {
    TEST_SLOT s("batchpath");
    for (const char* d : {"d%OS%", "dWindows_NT"}) {
        CreateDirectoryA((s.dir + "\\" + d).c_str(), NULL);
        write_whole_file(s.dir + "\\" + d + "\\run.bat", std::string("@echo ran> ..\\slot\\ran_") + d + ".txt\r\n");
    }
    s.write("run.bat", "<soft_link>../d%OS%/run.bat</soft_link>\n");
    s.write("job.xml", job_xml({app("run.bat")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: the batch file " + s.dir +
                                           "\\d%OS%\\run.bat cannot be run: cmd.exe would act on the % in its path\n"))
        << r.describe();
    EXPECT_FALSE(s.exists("ran_dWindows_NT.txt")) << "cmd.exe ran the file that the expanded path names";
    EXPECT_FALSE(s.exists("ran_d%OS%.txt"));
}

// What the system would cut or refuse only when the launch comes is
// refused before anything of the job runs: a daemon and a first task
// precede the one that cannot start.
TEST(RunnerArguments, LaunchThatCannotWorkIsRefusedBeforeAnythingRuns) {
    std::string long_dir(250, 'd');  // with the slot's own path, past every limit
    std::vector<std::string> many;
    for (int i = 0; i < 120; i++) many.push_back("w" + std::to_string(i));
    struct CASE {
        const char* name;
        JOB_TASK task;
        std::vector<std::string> vorrin_args;
        std::string line;  // the message, after the log prefix
    };
    std::vector<CASE> cases;
    {
        JOB_TASK t = fx("argv args.txt");
        t.append_cmdline_args = true;
        cases.push_back({"words", t, many,
                         "vorrin: the runner's command line holds 120 words after the program's name, more than the 98 "
                         "that can be appended to the task's (append_cmdline_args)\n"});
    }
    {
        JOB_TASK t = fx("out lost");
        t.extra = "    <stdout_filename>out.txt</stdout_filename>\n";
        cases.push_back({"longlink", t, {},
                         "vorrin: stdout_filename out.txt is a soft link that cannot be followed: its first line ends "
                         "before the end of its path (at most 511 characters are read)\n"});
    }
    {
        JOB_TASK t = fx("count never.txt");
        t.extra = "    <exec_dir>" + long_dir + "</exec_dir>\n";
        cases.push_back({"execdir", t, {}, " characters, longer than the system's limit of 258: "});
    }
    {
        // A short name, through a soft link to a path the system cannot take.
        JOB_TASK t = app("worker.exe", "count never.txt");
        cases.push_back({"apppath", t, {}, " characters, longer than the system's limit of 259: "});
    }
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("precheck_") + c.name).c_str());
        s.write("out.txt", "<soft_link>../" + std::string(600, 'p') + "/out.txt</soft_link>\n");
        s.write("worker.exe", "<soft_link>../" + long_dir + "/fx.exe</soft_link>\n");
        std::string link_before = s.read("out.txt");
        s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever"), fx("count runs.txt"), c.task}));
        SIM_RESULT r = s.run({}, c.vorrin_args);
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, c.line)) << "no [" << c.line << "]\n" << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "the first task ran";
        EXPECT_FALSE(s.exists("daemon.txt")) << "the daemon ran";
        EXPECT_EQ(s.read("out.txt"), link_before) << "the link file was written to";
        EXPECT_TRUE(r.nothing_left()) << r.stray;
    }
}

// A checkpoint that someone else wrote or cut short is damage: it is
// logged, the job starts again from its first task at 0 s, and nothing that
// is no finite number of seconds >= 0 is reported to the client.  (A task
// count larger than the job's stays the "too large" failure.)
TEST(RunnerCheckpoint, DamagedCheckpointStartsOverAndReportsOnlySoundTimes) {
    struct {
        const char* name;
        const char* content;
        const char* damage;
    } cases[] = {
        {"nan", "0 nan\n", "CPU time not a finite number of seconds >= 0"},
        {"negative", "0 -1e9\n", "CPU time not a finite number of seconds >= 0"},
        {"overflow", "1 1e400\n", "CPU time not a finite number of seconds >= 0"},
        {"hugecount", "99999999999 0\n", "task count out of range"},
        {"empty", "", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("ckdamage_") + c.name).c_str());
        s.write("vorrin_checkpoint.txt", c.content);
        s.write("job.xml", job_xml({fx("count runs0.txt sleep 1.5"), fx("count runs1.txt sleep 1.5")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.finish_called);
        EXPECT_TRUE(contains(r.early_stderr, std::string(" vorrin: vorrin_checkpoint.txt is damaged (") + c.damage +
                                                 "); the job starts again from its first task\n"))
            << r.describe();
        EXPECT_EQ(count_lines(s.read("runs0.txt")), 1u);
        EXPECT_EQ(count_lines(s.read("runs1.txt")), 1u);
        std::vector<SIM_EVENT> st = r.statuses();
        ASSERT_FALSE(st.empty()) << r.describe();
        for (const SIM_EVENT& e : st) {
            EXPECT_TRUE(isfinite(e.current_cpu_time) && e.current_cpu_time >= 0) << e.line;
            EXPECT_TRUE(isfinite(e.checkpoint_cpu_time) && e.checkpoint_cpu_time >= 0) << e.line;
            EXPECT_LT(e.checkpoint_cpu_time, 1e6) << e.line;
            EXPECT_FALSE(contains(e.line, "nan") || contains(e.line, "inf")) << e.line;
        }
        int n = -1;
        double cpu = -1;
        ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << s.read("vorrin_checkpoint.txt");
        EXPECT_EQ(n, 2);
        EXPECT_TRUE(cpu >= 0 && cpu < 1e6) << cpu;
    }
}
