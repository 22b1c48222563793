// Exception monitor: the crash reports of the crashapp fixture, run as a
// real child process in a fresh directory for each fault, with their exit
// statuses, the order of their sections, and what other faulting threads
// and signal handlers do to them.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/diagnostics_harness.h"

namespace {

struct CRASH_CASE {
    const char* mode;
    DWORD exit_code;
    std::vector<std::string> contains;
    std::vector<const char*> absent;
};

// The test list and failure messages show the mode, not the record's bytes.
void PrintTo(const CRASH_CASE& c, std::ostream* os) { *os << c.mode; }

// Every report has these parts, whatever the fault.
const char* const REPORT_PARTS[] = {"\n\nUnhandled Exception Detected...\n\n- Unhandled Exception Record -\n",
                                    "Engaging QUORL Windows Runtime Debugger...\n\n",
                                    "QUORL Windows Runtime Debugger Version 7.2.4\n"
                                    "Program: crashapp.exe, vorrin " VORRIN_VERSION "\n",
                                    "Dump Timestamp    : ",
                                    "Install Directory : \nData Directory    : \nProject Symstore  : \n",
                                    "*** Dump of the Process Statistics: ***\n\n",
                                    "- Registers -\nrax=",
                                    "- Callstack -\nChildEBP RetAddr  Args to Child\n",
                                    "\n*** Debug Message Dump ****\n",
                                    "*** Foreground Window Data ***\n    Window Name      : \n",
                                    "Window Process ID: 0\n    Window Thread ID : 0\n\n",
                                    "Exiting...\n"};

// The crashapp modes that end in a report, and what each report must (and
// must not) hold besides the common parts.
//
// 0xC0000135, 0xC0000139, 0xC0000142 and 0xC0000143 get the system's own
// text where it has one; Wine's table has none for any of them, so under
// Wine the report gives the general reason line with the code and the
// address, never a bare "(unknown error)".
const CRASH_CASE CRASH_CASES[] = {
    {"worker_av", 0xC0000005,
     {"Reason: Access Violation (0xc0000005) at address 0x", "read attempt to address 0x00000000\n\n",
      "crashapp!crash_read_null+0x", "crashapp.cpp:", "crashapp!worker_crash+0x", "crashapp!main+0x"},
     {}},
    {"main_av", 0xC0000005, {"read attempt to address 0x00000000", "crashapp!crash_nested+0x"}, {}},
    {"breakpoint", 0x80000003, {"Reason: Breakpoint Encountered (0x80000003) at address 0x"}, {}},
    {"abort_request", (DWORD)-197, {"Reason: Breakpoint Encountered (0x80000003)"}, {}},
    {"invalid_param", 0x80000003,
     {"ERROR: Invalid parameter detected in function (null). File: (null) Line: 0\n"
      "ERROR: Expression: (null)\n",
      "Breakpoint Encountered", "crashapp!invalid_parameter_report+0x"},
     {}},
    {"invalid_param_texts", 0x80000003,
     {"ERROR: Invalid parameter detected in function fake_function. File: fake.c Line: 42\n"
      "ERROR: Expression: buffer != NULL\n"},
     {}},
    {"sigsegv_ignore_worker", 0xC0000005, {"Access Violation"}, {}},
    {"float_stack_check_worker", 0xC0000092, {"Reason: Float Stack Check (0xc0000092)"}, {"fpe handler"}},
    {"stack_overflow", 0xC00000FD, {"Reason: Stack Overflow (0xc00000fd)"}, {}},
    {"second_fault", 0xC0000005, {"crashapp!worker_crash+0x"}, {}},
    {"idle_thread_av", 0xC0000005, {"crashapp!worker_idle+0x"}, {}},
    {"raise_c0000135", 0xC0000135,
     {"- Unhandled Exception Record -\nReason: Unknown exception (0xc0000135) at address 0x"},
     {"(unknown error)"}},
    {"raise_c0000139", 0xC0000139,
     {"- Unhandled Exception Record -\nReason: Unknown exception (0xc0000139) at address 0x"},
     {"(unknown error)"}},
    {"raise_c0000142", 0xC0000142,
     {"- Unhandled Exception Record -\nReason: Unknown exception (0xc0000142) at address 0x"},
     {"(unknown error)"}},
    {"raise_c0000143", 0xC0000143,
     {"- Unhandled Exception Record -\nReason: Unknown exception (0xc0000143) at address 0x"},
     {"(unknown error)"}},
    {"delayload_dll", 0xC06D007E,
     {"- Unhandled Exception Record -\nDelay Load Failure: Attempting to load 'vorrin_missing.dll' failed.\n\n"},
     {"Unknown exception", "vorrin_missing_proc"}},
    {"delayload_proc", 0xC06D007F,
     {"- Unhandled Exception Record -\nDelay Load Failure: Attempting to find 'vorrin_missing_proc' in "
      "'vorrin_missing.dll' failed.\n\n"},
     {"Unknown exception"}},
    {"delayload_ordinal", 0xC06D007F,
     {"- Unhandled Exception Record -\nDelay Load Failure: Attempting to find '#42' in 'vorrin_missing.dll' "
      "failed.\n\n"},
     {"Unknown exception"}},
    // Uncaught C++ exceptions, on the main thread (where mingw's start-up
    // code hands the throw back to the C++ runtime) and on a worker (where
    // the diagnostics' filter does): the C++ runtime's own lines, then the
    // report with the C++ exception code as reason and exit status.
    {"cpp_bad_alloc", 0xE06D7363,
     {"terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc\n",
      "- Unhandled Exception Record -\nReason: Out Of Memory (C++ Exception) (0xe06d7363) at address 0x",
      "crashapp!grow_beyond_memory+0x"},
     {"Unhandled C++ Exception"}},
    {"cpp_bad_alloc_worker", 0xE06D7363,
     {"terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc\n",
      "- Unhandled Exception Record -\nReason: Out Of Memory (C++ Exception) (0xe06d7363) at address 0x",
      "crashapp!grow_beyond_memory+0x", "crashapp!worker_bad_alloc+0x"},
     {"Unhandled C++ Exception", "Unknown exception"}},
    {"cpp_runtime_error", 0xE06D7363,
     {"terminate called after throwing an instance of 'std::runtime_error'\n"
      "  what():  crashapp: thrown and never caught\n",
      "- Unhandled Exception Record -\nReason: Unhandled C++ Exception (0xe06d7363) at address 0x",
      "crashapp!throw_runtime_error+0x"},
     {"Out Of Memory"}},
    {"cpp_runtime_error_worker", 0xE06D7363,
     {"terminate called after throwing an instance of 'std::runtime_error'\n"
      "  what():  crashapp: thrown and never caught\n",
      "- Unhandled Exception Record -\nReason: Unhandled C++ Exception (0xe06d7363) at address 0x",
      "crashapp!throw_runtime_error+0x", "crashapp!worker_runtime_error+0x"},
     {"Out Of Memory", "Unknown exception"}},
};

// One ctest entry per mode: each runs crashapp once in a fresh directory.
class DiagCrashReport : public ::testing::TestWithParam<CRASH_CASE> {};

TEST_P(DiagCrashReport, Written) {
    const CRASH_CASE& c = GetParam();
    RUN r = run_crashapp(c.mode);
    std::string seen = std::string("mode ") + c.mode + ", exit 0x" + std::to_string(r.exit_code) +
                       ", stderr.txt tail:\n" + tail(r.err) + "\nresult.txt: " + r.result;
    EXPECT_FALSE(r.timed_out) << seen;
    EXPECT_EQ(c.exit_code, r.exit_code) << seen;
    for (const char* s : REPORT_PARTS) EXPECT_NE(std::string::npos, r.err.find(s)) << "missing [" << s << "] in " << seen;
    for (const std::string& s : c.contains) EXPECT_NE(std::string::npos, r.err.find(s)) << "missing [" << s << "] in " << seen;
    for (const char* s : c.absent) {
        EXPECT_EQ(std::string::npos, r.err.find(s)) << "unexpected [" << s << "] in " << seen;
        EXPECT_EQ(std::string::npos, r.result.find(s)) << "unexpected [" << s << "] in " << seen;
    }
    // Nothing after the report's last line: the process ended there.
    EXPECT_EQ(std::string::npos, r.err.find("no crash happened")) << seen;
}

// The ctest entries are named after the mode (the discovery puts the printed
// parameter in place of gtest's index: Mode/DiagCrashReport.Written/worker_av).
INSTANTIATE_TEST_SUITE_P(Mode, DiagCrashReport, ::testing::ValuesIn(CRASH_CASES));

// The kinds of crash that once gave no report, an empty one, or one cut
// at its deadline: each, run a few times, must give a whole report in a
// few seconds, with its own reason and exit status and the faulting
// frame in the faulting thread's block.  The time bound guards against a
// report that waits (twice the goal of 5 s, for a loaded machine); the
// figures are bench/crash_reports.sh's.
struct KIND_CASE {
    const char* mode;
    DWORD exit_code;
    const char* reason;  // the reason line's start
    const char* frame;   // a frame of the faulting thread's stack
};

void PrintTo(const KIND_CASE& c, std::ostream* os) { *os << c.mode; }

const char AV_REASON[] = "Reason: Access Violation (0xc0000005) at address 0x";
const KIND_CASE KIND_CASES[] = {
    // The heap's lock: held by the faulting thread, by a worker for a while,
    // or taken over and over by a busy worker.
    {"heap_lock_av", 0xC0000005, AV_REASON, "crashapp!worker_heap_lock_crash+0x"},
    {"heap_busy_av", 0xC0000005, AV_REASON, "crashapp!crash_read_null+0x"},
    {"heap_churn_av", 0xC0000005, AV_REASON, "crashapp!crash_read_null+0x"},
    // A damaged heap, whose own code faults (Wine; see docs/diagnostics.md).
    {"heap_overrun_free", 0xC0000005, AV_REASON, "crashapp!overrun_and_free+0x"},
    // Eight threads inside the number conversions of both printfs.
    {"number_threads_av", 0xC0000005, AV_REASON, "crashapp!crash_read_null+0x"},
    {"abort", 3, "Reason: Abort Signal (SIGABRT) (0x40000015) at address 0x", "crashapp!call_abort+0x"},
    {"abort_worker", 3, "Reason: Abort Signal (SIGABRT) (0x40000015) at address 0x", "crashapp!worker_abort+0x"},
    {"sigabrt", 3, "Reason: Abort Signal (SIGABRT) (0x40000015) at address 0x", "crashapp!call_raise_sigabrt+0x"},
    {"pure_virtual", 3, "Reason: Pure Virtual Function Call (0x40000015) at address 0x", "crashapp!call_value+0x"},
    // Faults no frame handler can get: a stack pointer on foreign memory,
    // a stack overwritten up to its base.
    {"foreign_stack", 0xC0000005, AV_REASON, "crashapp!fault_on_foreign_stack+0x"},
    {"foreign_stack_main", 0xC0000005, AV_REASON, "crashapp!fault_on_foreign_stack+0x"},
    {"smash_worker", 0xC0000005, AV_REASON, "crashapp!smash_own_stack+0x"},
    // A stack overflow on the main thread, which Wine once ended silently
    // with 0.
    {"stack_overflow_main", 0xC00000FD, "Reason: Stack Overflow (0xc00000fd) at address 0x", "crashapp!deep_recursion+0x"},
};

const int KIND_TRIES = 3;
const double KIND_SECONDS_BOUND = 10.0;

class DiagCrashKind : public ::testing::TestWithParam<KIND_CASE> {};

TEST_P(DiagCrashKind, WholeReportInSeconds) {
    const KIND_CASE& c = GetParam();
    for (int i = 0; i < KIND_TRIES; i++) {
        ULONGLONG start = GetTickCount64();
        RUN r = run_crashapp(c.mode);
        double seconds = (double)(GetTickCount64() - start) / 1000.0;
        std::string seen = std::string("mode ") + c.mode + ", try " + std::to_string(i + 1) + ", " +
                           std::to_string(seconds) + " s, exit 0x" + std::to_string(r.exit_code) +
                           ", stderr.txt tail:\n" + tail(r.err);
        ASSERT_FALSE(r.timed_out) << seen;
        EXPECT_EQ(c.exit_code, r.exit_code) << seen;
        EXPECT_LT(seconds, KIND_SECONDS_BOUND) << seen;
        EXPECT_NE(std::string::npos, r.err.find(c.reason)) << "missing [" << c.reason << "] in " << seen;
        std::string block = faulting_block(r.err);
        EXPECT_NE(std::string::npos, block.find(c.frame)) << "missing [" << c.frame << "] in the faulting thread's block:\n"
                                                           << block << "\n" << seen;
        EXPECT_TRUE(ends_with(r.err, "Exiting...\n")) << seen;
        EXPECT_EQ(std::string::npos, r.err.find("no crash happened")) << seen;
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kind, DiagCrashKind, ::testing::ValuesIn(KIND_CASES));

TEST(DiagCrash, ReportOrderAndExceptionBlock) {
    RUN r = run_crashapp("worker_av");
    size_t header = r.err.find("QUORL Windows Runtime Debugger Version");
    size_t stats = r.err.find("*** Dump of the Process Statistics");
    size_t thread = r.err.find("*** Dump of thread ID");
    size_t messages = r.err.find("*** Debug Message Dump");
    size_t window = r.err.find("*** Foreground Window Data");
    size_t exiting = r.err.find("Exiting...");
    ASSERT_NE(std::string::npos, header) << tail(r.err);
    EXPECT_LT(header, stats);
    EXPECT_LT(stats, thread);
    EXPECT_LT(thread, messages);
    EXPECT_LT(messages, window);
    EXPECT_LT(window, exiting);
    // The faulting thread's block repeats the exception record.
    size_t second = r.err.find("- Unhandled Exception Record -", thread);
    EXPECT_NE(std::string::npos, second) << tail(r.err);
    // Exempt monitor threads get no block: exactly the main and worker threads.
    int blocks = 0;
    for (size_t p = r.err.find("*** Dump of thread ID"); p != std::string::npos;
         p = r.err.find("*** Dump of thread ID", p + 1))
        blocks++;
    EXPECT_EQ(2, blocks) << tail(r.err);
}

// The line after the header names the program by its file name, whatever
// the name: here a copy of crashapp under one beyond the ANSI code page,
// which the report writes in UTF-8 as it writes every other text.
TEST(DiagCrash, ReportNamesTheProgramThatCrashed) {
    std::string dir = fresh_dir();
    const std::string name = "crash \xC3\xA9t\xC3\xA9 \xE8\xA9\xA6\xE9\xA8\x93.exe";  // "crash été 試験.exe"
    std::string copy = dir + "\\" + name;
    ASSERT_TRUE(CopyFileW(wide_name(crashapp_path()).c_str(), wide_name(copy).c_str(), FALSE))
        << "copy to " << copy << ": error " << GetLastError();
    RUN r = run_crashapp("main_av", dir, 60000, copy);
    EXPECT_EQ(0xC0000005u, r.exit_code) << tail(r.err);
    EXPECT_NE(std::string::npos, r.err.find("QUORL Windows Runtime Debugger Version 7.2.4\nProgram: " + name +
                                            ", vorrin " VORRIN_VERSION "\n\n\n"))
        << r.err.substr(0, 2000);
}

int count_of(const std::string& s, const std::string& part) {
    int n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) n++;
    return n;
}

TEST(DiagCrash, SecondFaultWaitsSilently) {
    // The late worker faults while the first fault's report is written: it
    // adds nothing to the file and is found waiting in the filter.
    RUN r = run_crashapp("second_fault");
    EXPECT_EQ(0xC0000005u, r.exit_code) << tail(r.err);
    EXPECT_EQ(1, count_of(r.err, "Unhandled Exception Detected...")) << r.err;
    EXPECT_EQ(1, count_of(r.err, "Engaging QUORL Windows Runtime Debugger...")) << r.err;
    size_t late = r.err.find("crashapp!worker_late_crash+0x");
    ASSERT_NE(std::string::npos, late) << r.err;
    size_t block = r.err.rfind("*** Dump of thread ID", late);
    ASSERT_NE(std::string::npos, block) << r.err;
    EXPECT_NE(std::string::npos, r.err.substr(block, late - block).find("crashapp!unhandled_exception_filter+0x"))
        << r.err.substr(block, late - block);
    EXPECT_TRUE(ends_with(r.err, "Exiting...\n")) << tail(r.err);
}

TEST(DiagCrash, SignalHandlerTakesTheFault) {
    RUN r = run_crashapp("sigsegv_handler");
    EXPECT_EQ(3u, r.exit_code) << tail(r.err);
    EXPECT_NE(std::string::npos, r.result.find("handler 11")) << r.result;
    EXPECT_EQ(std::string::npos, r.err.find("Unhandled Exception Detected")) << tail(r.err);
}

TEST(DiagCrash, UnregisteredFaultStillEndsWithItsCode) {
    // Every non-throwing allocation fails, as in a process whose heap is
    // exhausted.  The registry's table needs none, so the faulting thread is
    // registered all the same; should it not be (a full table), the exit
    // status is still the fault's, never 0 (success).
    RUN r = run_crashapp("unregistered_av");
    EXPECT_FALSE(r.timed_out) << tail(r.err);
    EXPECT_EQ(0xC0000005u, r.exit_code) << tail(r.err);
    EXPECT_NE(std::string::npos, r.err.find("Engaging QUORL Windows Runtime Debugger...\n\n")) << tail(r.err);
    EXPECT_NE(std::string::npos, r.err.find("Exiting...\n")) << tail(r.err);
}

// The fixture library of tests/fixtures/planted_dll.cpp: it appends its
// own path to planted.txt beside itself when it is loaded.
std::string planted_dll_path() { return test_program_dir() + "\\fixtures\\planted_dll.dll"; }

TEST(DiagCrash, LibraryPlantedInWorkingDirectoryNotLoaded) {
    // The working directory is the slot, whose files come from the job.  The
    // report loads symsrv.dll and srcsrv.dll from the client's data
    // directory, else by bare name; copies planted in the working directory
    // must never be the ones found.  The data directory is named (as the
    // client's init_data.xml does) and holds neither library, so the bare
    // names are searched.  With no directory at all the report sets an
    // empty DLL directory, which Windows takes as "not the current
    // directory" and Wine 8 as "the default search", current directory
    // included: that case cannot be shown here.
    std::string dir = fresh_dir();
    std::string data = fresh_dir();
    ASSERT_TRUE(write_whole_file(dir + "\\init_data.xml",
                                 "<app_init_data>\n<quorl_dir>" + data + "</quorl_dir>\n</app_init_data>\n"));
    for (const char* name : {"symsrv.dll", "srcsrv.dll"}) {
        std::string planted = dir + "\\" + name;
        ASSERT_TRUE(CopyFileA(planted_dll_path().c_str(), planted.c_str(), FALSE))
            << planted_dll_path() << " -> " << planted << ": " << GetLastError();
    }

    // The fixture leaves its mark when it is loaded: a copy in another
    // folder, loaded here by its full path.
    std::string control = fresh_dir();
    std::string control_dll = control + "\\symsrv.dll";
    ASSERT_TRUE(CopyFileA(planted_dll_path().c_str(), control_dll.c_str(), FALSE)) << GetLastError();
    HMODULE h = LoadLibraryA(control_dll.c_str());
    ASSERT_NE(nullptr, h) << control_dll << ": " << GetLastError();
    FreeLibrary(h);
    ASSERT_NE("", read_text_lf(control + "\\planted.txt")) << "the fixture library left no mark in " << control;

    RUN r = run_crashapp("main_av", dir);
    EXPECT_FALSE(r.timed_out) << tail(r.err);
    EXPECT_EQ(0xC0000005u, r.exit_code) << tail(r.err);
    EXPECT_NE(std::string::npos, r.err.find("Data Directory    : " + data + "\n")) << tail(r.err);
    EXPECT_NE(std::string::npos, r.err.find("crashapp!crash_nested+0x")) << tail(r.err);
    EXPECT_TRUE(ends_with(r.err, "Exiting...\n")) << tail(r.err);
    std::string marks = read_text_lf(dir + "\\planted.txt");
    EXPECT_EQ("", marks) << "the crash report loaded the planted libraries:\n" << marks << "stderr.txt tail:\n"
                         << tail(r.err);
}

}  // namespace
