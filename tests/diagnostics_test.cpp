// Diagnostics: search-path composition, init-data facts, the thread
// registry in this process, and crash reports of the crashapp fixture run as
// real child processes in fresh directories.
//
// Built twice: diagnostics_test (everything that leaves the per-user
// diagnostics settings alone) and, with DIAG_REGISTRY_TESTS,
// diagnostics_registry_test (the cases that change those settings; they run
// one at a time in a Wine prefix of their own, see tests/diagnostics.cmake).
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/crash_watchdog.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/stack_walker.h"
#include "diagnostics/thread_registry.h"
#include "support/winerror.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string fresh_dir() { return make_temp_dir("diagtest"); }

std::string crashapp_path() {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string s = exe;
    s = s.substr(0, s.find_last_of("\\/"));
    return s + "\\fixtures\\crashapp.exe";
}

struct RUN {
    DWORD exit_code = 0;
    bool timed_out = false;
    std::string err;     // stderr.txt
    std::string result;  // result.txt
    std::string dir;
};

// Starts crashapp with args in dir (a fresh one when empty) and waits for it.
RUN run_crashapp(const std::string& args, std::string dir = "", DWORD timeout_ms = 60000) {
    RUN r;
    r.dir = dir.empty() ? fresh_dir() : dir;
    std::string cmd = "\"" + crashapp_path() + "\" " + args;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, r.dir.c_str(),
                        &si, &pi)) {
        ADD_FAILURE() << "CreateProcessA failed for " << cmd << ": " << GetLastError();
        return r;
    }
    if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        r.timed_out = true;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &r.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.err = read_text_lf(r.dir + "\\stderr.txt");
    r.result = read_text_lf(r.dir + "\\result.txt");
    return r;
}

std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

#ifndef DIAG_REGISTRY_TESTS

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---------------------------------------------------------------- search path

struct PATH_CASE {
    const char* name;
    const char* nt;
    const char* alt;
    bool application;
    const char* symstore;
    const char* expected;
};

TEST(DiagSearchPath, Composition) {
    const char* pub = "https://pub.example/symbols";
    const char* maker = "https://maker.example/store";
    const PATH_CASE cases[] = {
        {"plain application", nullptr, nullptr, true, "", "C:\\slot;C:\\app"},
        {"environment paths", "C:\\nt", "C:\\alt", true, "", "C:\\slot;C:\\app;C:\\nt;C:\\alt"},
        {"project store", nullptr, nullptr, true, "https://proj.example/sym",
         "C:\\slot;C:\\app;srv*C:\\app\\symbols*https://pub.example/symbols;"
         "srv*C:\\app\\symbols*https://proj.example/sym"},
        {"public server already named", "srv*x*https://pub.example/symbols", nullptr, true,
         "https://proj.example/sym",
         "C:\\slot;C:\\app;srv*x*https://pub.example/symbols;srv*C:\\app\\symbols*https://proj.example/sym"},
        {"not an application", nullptr, nullptr, false, "",
         "C:\\slot;C:\\app;srv*C:\\slot\\symbols*https://pub.example/symbols;"
         "srv*C:\\slot\\symbols*https://maker.example/store"},
    };
    for (const PATH_CASE& c : cases) {
        SYMBOL_PATH_INPUTS in;
        in.current_dir = "C:\\slot";
        in.executable_path = "C:\\app\\vorrin.exe";
        in.nt_symbol_path = c.nt;
        in.nt_alt_symbol_path = c.alt;
        in.application = c.application;
        in.symstore = c.symstore;
        in.public_server = pub;
        in.maker_store = maker;
        char out[SYMBOL_PATH_MAX];
        compose_symbol_search_path(in, out, sizeof out);
        EXPECT_STREQ(c.expected, out) << c.name;
    }
}

TEST(DiagSearchPath, NoMakerStoreConfiguredLeavesItsEntryOut) {
    SYMBOL_PATH_INPUTS in = {"C:\\slot", "C:\\app\\a.exe", nullptr, nullptr, false, "", "https://pub.example/s", ""};
    char out[SYMBOL_PATH_MAX];
    compose_symbol_search_path(in, out, sizeof out);
    EXPECT_STREQ("C:\\slot;C:\\app;srv*C:\\slot\\symbols*https://pub.example/s", out);
}

TEST(DiagSearchPath, SameDirectoryTwiceAndEmptyCurrent) {
    SYMBOL_PATH_INPUTS in = {"C:\\slot", "C:\\slot\\a.exe", nullptr, nullptr, true, "", "p", "m"};
    char out[SYMBOL_PATH_MAX];
    compose_symbol_search_path(in, out, sizeof out);
    EXPECT_STREQ("C:\\slot;C:\\slot", out);
    in.current_dir = "";
    in.executable_path = "a.exe";
    compose_symbol_search_path(in, out, sizeof out);
    EXPECT_STREQ("", out);
}

TEST(DiagSearchPath, ExecutableDirectory) {
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {{"C:\\a\\b.exe", "C:\\a"}, {"C:/a/b.exe", "C:/a"}, {"C:b.exe", "C:"},
                 {"b.exe", ""},              {"\\b.exe", ""},      {"C:\\b.exe", "C:"}};
    for (auto& c : cases) {
        char out[64];
        executable_directory(c.path, out, sizeof out);
        EXPECT_STREQ(c.dir, out) << c.path;
    }
}

TEST(DiagSearchPath, UrlSettingsHaveDefaultsAndOverrides) {
    SetEnvironmentVariableA(DIAG_PUBLIC_SYMBOL_SERVER_ENV, nullptr);
    _putenv(DIAG_PUBLIC_SYMBOL_SERVER_ENV "=");
    EXPECT_STREQ("https://msdl.microsoft.com/download/symbols", public_symbol_server());
    _putenv(DIAG_PUBLIC_SYMBOL_SERVER_ENV "=https://mirror.example/sym");
    EXPECT_STREQ("https://mirror.example/sym", public_symbol_server());
    _putenv(DIAG_PUBLIC_SYMBOL_SERVER_ENV "=");
    // No maker's store is operated: none by default.
    _putenv(DIAG_MAKER_SYMBOL_STORE_ENV "=https://other.example/s");
    EXPECT_STREQ("https://other.example/s", maker_symbol_store());
    _putenv(DIAG_MAKER_SYMBOL_STORE_ENV "=");
    EXPECT_STREQ("", maker_symbol_store());
}

TEST(DiagSearchPath, SymbolTypeNames) {
    char out[32];
    symbol_type_name(3, out, sizeof out);
    EXPECT_STREQ("PDB", out);
    symbol_type_name(0, out, sizeof out);
    EXPECT_STREQ("-nosymbols-", out);
    symbol_type_name(7, out, sizeof out);
    EXPECT_STREQ("symtype=7", out);
}

// ---------------------------------------------------------------- init data

TEST(DiagInitData, Table) {
    const struct {
        const char* name;
        const char* xml;
        const char* data_dir;
        const char* symstore;
        bool proxy;
        const char* address;
    } cases[] = {
        {"all values",
         "<app_init_data>\n<quorl_dir>C:\\data</quorl_dir>\n<symstore>https://s.example</symstore>\n"
         "<use_http_proxy/>\n<http_server_name>proxy.lan</http_server_name>\n"
         "<http_server_port>0x1F90</http_server_port>\n</app_init_data>\n",
         "C:\\data", "https://s.example", true, "proxy.lan:8080"},
        {"data dir after the end tag", "<app_init_data>\n</app_init_data>\n<quorl_dir>C:\\late</quorl_dir>\n",
         "", "", false, ""},
        {"host and port without the switch",
         "<app_init_data>\n<http_server_name>h</http_server_name>\n<http_server_port>80</http_server_port>\n",
         "", "", false, ""},
        {"port not a number keeps the earlier one",
         "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n<http_server_port>81</http_server_port>\n"
         "<http_server_port>99999999999999999999</http_server_port>\n",
         "", "", true, "h:81"},
    };
    std::string dir = fresh_dir();
    for (auto& c : cases) {
        std::string path = dir + "\\init_data.xml";
        write_file(path, c.xml);
        DIAG_STATE* s = new DIAG_STATE();
        diagnostics_read_init_data(path.c_str(), *s);
        EXPECT_STREQ(c.data_dir, s->data_dir) << c.name;
        EXPECT_STREQ(c.symstore, s->symstore) << c.name;
        EXPECT_EQ(c.proxy, s->proxy_enabled) << c.name;
        EXPECT_STREQ(c.address, s->proxy_address) << c.name;
        delete s;
    }
    DIAG_STATE* s = new DIAG_STATE();
    diagnostics_read_init_data((dir + "\\missing.xml").c_str(), *s);
    EXPECT_STREQ("", s->data_dir);
    delete s;
}

// ---------------------------------------------------------------- thread registry

DWORD WINAPI mark_exempt_thread(void*) {
    mark_thread_exempt();
    return 0;
}

// Stays alive until the event it is given is set.
DWORD WINAPI waiting_thread(void* event) {
    WaitForSingleObject((HANDLE)event, INFINITE);
    return 0;
}

TEST(DiagThreadRegistry, ExemptAndExceptionMarks) {
    ASSERT_EQ(0, diagnostics_init_thread_list());
    HANDLE t = CreateThread(nullptr, 0, mark_exempt_thread, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(t);
    DWORD id = GetThreadId(t);
    EXPECT_FALSE(is_thread_exempt(id));
    ResumeThread(t);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    EXPECT_TRUE(is_thread_exempt(id));
    EXPECT_FALSE(is_thread_exempt(GetCurrentThreadId()));

    // Unregistered: a new entry with the exception, not exempt.
    WaitForSingleObject(hThreadListSync, INFINITE);
    EXPECT_TRUE(find_thread_entry(GetCurrentThreadId()) == nullptr);
    EXPECT_EQ(1, thread_entry_count());
    ReleaseMutex(hThreadListSync);
    EXCEPTION_POINTERS first = {};
    record_thread_exception(&first);
    WaitForSingleObject(hThreadListSync, INFINITE);
    DIAG_THREAD_ENTRY* own = find_thread_entry(GetCurrentThreadId());
    ASSERT_TRUE(own);
    EXPECT_EQ(&first, own->exception);
    EXPECT_EQ(0, own->exempt);
    EXPECT_TRUE(own->thread_handle != nullptr);
    EXPECT_EQ(2, thread_entry_count());
    ReleaseMutex(hThreadListSync);

    // Registered exempt: the same entry keeps the mark and gains the
    // exception (cleared, then another one).
    mark_thread_exempt();
    record_thread_exception(nullptr);
    WaitForSingleObject(hThreadListSync, INFINITE);
    own = find_thread_entry(GetCurrentThreadId());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->exception == nullptr);
    ReleaseMutex(hThreadListSync);
    EXCEPTION_POINTERS second = {};
    record_thread_exception(&second);
    WaitForSingleObject(hThreadListSync, INFINITE);
    own = find_thread_entry(GetCurrentThreadId());
    ASSERT_TRUE(own);
    EXPECT_EQ(&second, own->exception);
    EXPECT_EQ(1, own->exempt);
    EXPECT_EQ(2, thread_entry_count()) << "a registered thread gets no second entry";
    ReleaseMutex(hThreadListSync);
    EXPECT_TRUE(is_thread_exempt(GetCurrentThreadId()));
    thread_list_shutdown();
}

TEST(DiagThreadRegistry, SnapshotRefreshAddsEachThreadOnce) {
    ASSERT_EQ(0, diagnostics_init_thread_list());
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(done);
    HANDLE t = CreateThread(nullptr, 0, waiting_thread, done, 0, nullptr);
    ASSERT_TRUE(t);
    ASSERT_EQ(0, refresh_thread_list_snapshot());
    int first = thread_entry_count();
    EXPECT_GE(first, 2);
    WaitForSingleObject(hThreadListSync, INFINITE);
    EXPECT_TRUE(find_thread_entry(GetThreadId(t)) != nullptr);
    EXPECT_TRUE(find_thread_entry(GetCurrentThreadId()) != nullptr);
    ReleaseMutex(hThreadListSync);
    EXPECT_EQ(0, refresh_thread_list());
    EXPECT_EQ(first, thread_entry_count());
    // The process-list form finds the same threads and fills the counters
    // (Wine leaves priorities, states and I/O counters 0).
    EXPECT_EQ(0, refresh_thread_list_sysinfo());
    EXPECT_EQ(first, thread_entry_count());
    EXPECT_EQ(GetCurrentProcessId(), process_counters.process_id);
    EXPECT_GT(process_counters.VirtualSize, 0u);
    SetEvent(done);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    CloseHandle(done);
    thread_list_shutdown();
}

TEST(DiagThreadRegistry, StatusTexts) {
    const struct {
        int state, wait, base, prio;
        const char* text;
        const char* state_name;
    } cases[] = {
        {5, 13, 0, 0, "Wait Reason: UserRequest, ", "Waiting"},
        {5, 6, 0, 0, "Wait Reason: UserRequest, ", "Waiting"},
        {5, 14, 0, 0, "Wait Reason: EventPairHigh, ", "Waiting"},
        {5, 20, 0, 0, "Wait Reason: Unknown, ", "Waiting"},
        {2, 0, 8, 10, "Base Priority: Unknown, Priority: Unknown, ", "Running"},
        {0, 0, -15, 15, "Base Priority: Idle, Priority: Time Critical, ", "Initialized"},
        {7, 0, -1, 1, "Base Priority: Below Normal, Priority: Above Normal, ", "Unknown"},
    };
    for (auto& c : cases) {
        DIAG_THREAD_ENTRY e = {};
        e.state = c.state;
        e.wait_reason = c.wait;
        e.base_priority = c.base;
        e.priority = c.prio;
        char buf[128];
        thread_status_text(&e, buf, (int)sizeof buf);
        EXPECT_STREQ(c.text, buf);
        EXPECT_STREQ(c.state_name, thread_state_name(c.state));
    }
}

TEST(DiagThreadRegistry, InformationBlockHasTwoCommas) {
    std::string dir = fresh_dir();
    std::string path = dir + "\\block.txt";
    fflush(stderr);
    int saved = _dup(_fileno(stderr));
    FILE* f = freopen(path.c_str(), "w", stderr);
    ASSERT_TRUE(f);
    DIAG_THREAD_ENTRY e = {};
    e.thread_id = 1234;
    e.state = 5;
    e.wait_reason = 13;
    e.kernel_time = 1.5f;
    print_thread_information(&e);
    fflush(stderr);
    _dup2(saved, _fileno(stderr));
    _close(saved);
    EXPECT_EQ(
        "*** Dump of thread ID 1234 (state: Waiting): ***\n\n- Information -\nStatus: Wait Reason: "
        "UserRequest, , Kernel Time: 1.500000, User Time: 0.000000, Wait Time: 0.000000\n\n",
        read_text_lf(path));
}

// ---------------------------------------------------------------- set-up in a child

TEST(DiagSetup, RuntimeFlagsAppendToStderrOnly) {
    std::string dir = fresh_dir();
    write_file(dir + "\\stderr.txt", "earlier line\n");
    RUN r = run_crashapp("start 0x227", dir);
    EXPECT_EQ(0u, r.exit_code);
    EXPECT_EQ("earlier line\nline to stderr\n", r.err);
    EXPECT_NE(std::string::npos, r.result.find("first 0 second -178")) << r.result;
    EXPECT_NE(std::string::npos, r.result.find("started 1")) << r.result;
    EXPECT_NE(std::string::npos, r.result.find("after shutdown 0")) << r.result;
    EXPECT_FALSE(exists(dir + "\\stderr.old"));
    EXPECT_FALSE(exists(dir + "\\stdout.txt"));
}

TEST(DiagSetup, CreatesStderrWhenMissing) {
    RUN r = run_crashapp("start 0x227");
    EXPECT_EQ("line to stderr\n", r.err);
}

TEST(DiagSetup, ConflictingFlagsTouchNoStream) {
    RUN r = run_crashapp("start 0xA0");
    EXPECT_EQ(0u, r.exit_code);
    EXPECT_NE(std::string::npos, r.result.find("first -178 second -178")) << r.result;
    EXPECT_NE(std::string::npos, r.result.find("started 1")) << r.result;
    EXPECT_FALSE(exists(r.dir + "\\stderr.txt"));
}

TEST(DiagSetup, ArchiveAndOverwrite) {
    std::string dir = fresh_dir();
    write_file(dir + "\\stderr.txt", "old run\n");
    write_file(dir + "\\stdout.txt", "old out\n");
    // Archive both, overwrite stderr, append stdout.
    RUN r = run_crashapp("start 0xD8", dir);
    EXPECT_EQ("old run\n", read_text_lf(dir + "\\stderr.old"));
    EXPECT_EQ("old out\n", read_text_lf(dir + "\\stdout.old"));
    EXPECT_EQ("line to stderr\n", r.err);
    EXPECT_EQ("old out\nline to stdout\n", read_text_lf(dir + "\\stdout.txt"));
}

TEST(DiagSetup, InitDataFactsOfTheSlot) {
    std::string dir = fresh_dir();
    write_file(dir + "\\init_data.xml",
               "<app_init_data>\n<quorl_dir>D:\\client</quorl_dir>\n<use_http_proxy/>\n"
               "<http_server_name>px</http_server_name>\n<http_server_port>0x10</http_server_port>\n"
               "</app_init_data>\n");
    RUN r = run_crashapp("init_data 0x227", dir);
    EXPECT_NE(std::string::npos, r.result.find("result 0\ndata_dir [D:\\client]\nsymstore []\nproxy 1 [px:16]"))
        << r.result;
}

// ---------------------------------------------------------------- crash reports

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
                                    "QUORL Windows Runtime Debugger Version 7.2.4\n",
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
    {"abort", (DWORD)-197, {"Reason: Breakpoint Encountered (0x80000003)"}, {}},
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

// Sets an environment variable for the life of the object (value null:
// removes it), both in the C library's copy that getenv reads and in the
// system's block that started children inherit (_putenv updates both).
struct SCOPED_ENV {
    std::string name;
    SCOPED_ENV(const char* n, const char* value) : name(n) { _putenv((name + "=" + (value ? value : "")).c_str()); }
    ~SCOPED_ENV() { _putenv((name + "=").c_str()); }
};

const char* const CUT_SHORT_LINE =
    "\nQUORL Windows Runtime Debugger timed out after 5 seconds, report cut short, terminating "
    "application...\n";

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A report that blocks on the heap's lock is cut short at its deadline and
// the process still ends with the fault's code.  heap_lock_av faults while
// holding the lock, so its report cannot get past its first allocation;
// in heap_churn_av a worker allocates without pause, and the report usually
// suspends it for its stack walk while it holds the lock (it may also slip
// through and finish).  The children get a 5-second deadline; the test
// waits up to a minute for them to end.
struct STUCK_CASE {
    const char* mode;
    bool always_cut;  // the report can never finish
};

TEST(DiagCrash, ReportBlockedOnTheHeapEndsAtItsDeadline) {
    SCOPED_ENV deadline(CRASH_REPORT_DEADLINE_ENV, "5");
    const STUCK_CASE cases[] = {{"heap_lock_av", true}, {"heap_churn_av", false}};
    for (const STUCK_CASE& c : cases) {
        RUN r = run_crashapp(c.mode);
        std::string seen = std::string("mode ") + c.mode + ", exit 0x" + std::to_string(r.exit_code) +
                           ", stderr.txt tail:\n" + tail(r.err);
        EXPECT_FALSE(r.timed_out) << seen;
        EXPECT_EQ(0xC0000005u, r.exit_code) << seen;
        EXPECT_NE(std::string::npos, r.err.find("Engaging QUORL Windows Runtime Debugger...\n\n")) << seen;
        bool cut = ends_with(r.err, CUT_SHORT_LINE);
        bool finished = ends_with(r.err, "Exiting...\n");
        // Exactly one ending, and nothing after it (the fixture's main
        // thread never got to go on).
        EXPECT_TRUE(cut != finished) << seen;
        if (c.always_cut) {
            EXPECT_TRUE(cut) << seen;
        }
        EXPECT_EQ(std::string::npos, r.err.find("no crash happened")) << seen;
    }
}

TEST(DiagCrash, DeadlineFromTheEnvironment) {
    const struct {
        const char* value;  // null: unset
        int seconds;
    } cases[] = {{nullptr, 120}, {"5", 5},     {"3600", 3600}, {"1", 1},    {"0", 120},
                 {"-3", 120},    {"3601", 120}, {"7s", 120},    {"ten", 120}};
    for (auto& c : cases) {
        SCOPED_ENV env(CRASH_REPORT_DEADLINE_ENV, c.value);
        EXPECT_EQ(c.seconds, crash_report_deadline_seconds()) << (c.value ? c.value : "(unset)");
    }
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

#else  // DIAG_REGISTRY_TESTS

// ---------------------------------------------------------------- registry-dependent
// These change HKCU values; they run only in their own Wine prefix, one at a
// time (see tests/diagnostics.cmake).  Without that prefix's variable they
// skip: run in the shared prefix they would change the settings under every
// other test's feet.

const char* const SETTINGS_KEY = "SOFTWARE\\Trevalon\\QUORL Diagnostics";

bool private_prefix() { return getenv("VORRIN_DIAG_PRIVATE_PREFIX") != nullptr; }

void set_setting(const char* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &key, nullptr));
    RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
    RegCloseKey(key);
}

void remove_settings() { RegDeleteKeyA(HKEY_CURRENT_USER, SETTINGS_KEY); }

class DiagRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_prefix()) GTEST_SKIP() << "VORRIN_DIAG_PRIVATE_PREFIX is not set: runs only in its own Wine prefix "
                                            "(diagnostics_registry_test under ctest)";
        remove_settings();
    }
    void TearDown() override {
        if (private_prefix()) remove_settings();
    }
};

TEST_F(DiagRegistry, MonitorOffCreatesNoBuffer) {
    RUN r = run_crashapp("dbwin_probe");
    EXPECT_NE(std::string::npos, r.result.find("dbwin 0 gle 2")) << r.result;
    set_setting("CaptureMessages", 0);
    r = run_crashapp("dbwin_probe");
    EXPECT_NE(std::string::npos, r.result.find("dbwin 0 gle 2")) << r.result;
    set_setting("CaptureMessages", 1);
    r = run_crashapp("dbwin_probe");
    EXPECT_NE(std::string::npos, r.result.find("dbwin 1")) << r.result;
}

TEST_F(DiagRegistry, KeepsTheLastFiftyOwnMessages) {
    set_setting("CaptureMessages", 1);
    RUN r = run_crashapp("messages");
    EXPECT_EQ(0xC0000005u, r.exit_code) << tail(r.err);
    size_t dump = r.err.find("\n*** Debug Message Dump ****\n");
    ASSERT_NE(std::string::npos, dump) << tail(r.err);
    std::string section = r.err.substr(dump, r.err.find("*** Foreground Window Data", dump) - dump);
    EXPECT_EQ(std::string::npos, section.find("own message 1\n")) << section;
    size_t last = 0;
    for (int i = 2; i <= 51; i++) {
        std::string m = "] own message " + std::to_string(i) + "\n";
        size_t p = section.find(m);
        ASSERT_NE(std::string::npos, p) << "message " << i << " missing in " << section;
        EXPECT_GT(p, last) << "message " << i << " out of order";
        last = p;
    }
}

TEST_F(DiagRegistry, EmptyOwnMessageIsKeptAsEmptyText) {
    set_setting("CaptureMessages", 1);
    RUN r = run_crashapp("empty_message");
    EXPECT_EQ(0xC0000005u, r.exit_code) << tail(r.err);
    size_t dump = r.err.find("\n*** Debug Message Dump ****\n");
    ASSERT_NE(std::string::npos, dump) << tail(r.err);
    std::string section = r.err.substr(dump, r.err.find("*** Foreground Window Data", dump) - dump);
    // The zero-length message is the last entry: "[date] " and then only the
    // section's closing "\n\n".
    size_t before = section.find("] own before\n");
    ASSERT_NE(std::string::npos, before) << section;
    std::string entry = section.substr(before + strlen("] own before\n"));
    const size_t stamp = strlen("[05-Mar-2011 14:07:09]");
    ASSERT_EQ(stamp + 3, entry.size()) << "after the first message: [" << entry << "]";
    EXPECT_EQ('[', entry[0]) << entry;
    EXPECT_EQ("] \n\n", entry.substr(stamp - 1)) << entry;
}

TEST_F(DiagRegistry, ForeignMessageHandedOnThenReleased) {
    set_setting("CaptureMessages", 1);
    std::string dir = fresh_dir();
    FIXTURE_JOB job;
    HANDLE process = job.start("wait_then_crash", dir, nullptr, crashapp_path());
    ASSERT_TRUE(process) << "cannot start " << crashapp_path();
    ASSERT_TRUE(wait_for_file(dir + "\\ready.txt", 60)) << "crashapp never got ready in " << dir;

    // Write as a foreign process through the convention itself.
    HANDLE ack = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "DBWIN_BUFFER_READY");
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, "DBWIN_DATA_READY");
    HANDLE map = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "DBWIN_BUFFER");
    ASSERT_TRUE(ack && ready && map);
    char* buf = (char*)MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 4096);
    ASSERT_TRUE(buf);
    // The monitor has taken the fixture's own message: the buffer is free.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ack, 30000));
    DWORD pid = GetCurrentProcessId();
    memcpy(buf, &pid, 4);
    strcpy(buf + 4, "foreign message\n");
    ULONGLONG start = GetTickCount64();
    SetEvent(ready);
    // No other listener takes it: the monitor hands it on five times, 100 ms
    // apart, and only then releases the writer, so the release cannot come
    // in less than about half a second (how much later it comes under load
    // is no fault).
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ack, 30000)) << "the writer was never released";
    ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_GE(elapsed, 450u) << "released after " << elapsed << " ms, before five hand-ons";
    UnmapViewOfFile(buf);
    CloseHandle(map);
    CloseHandle(ready);
    CloseHandle(ack);

    write_file(dir + "\\go.txt", "");
    DWORD code = 0;
    ASSERT_TRUE(wait_for_exit(process, 60, &code)) << "crashapp did not end after go.txt";
    std::string err = read_text_lf(dir + "\\stderr.txt");
    EXPECT_EQ(0xC0000005u, code) << tail(err);
    EXPECT_NE(std::string::npos, err.find("] own before\n")) << tail(err);
    EXPECT_EQ(std::string::npos, err.find("foreign message")) << tail(err);
}

TEST_F(DiagRegistry, ForegroundCaptureOnWithoutWindow) {
    // Wine without a display has no foreground window: the block stays empty.
    set_setting("CaptureForegroundWindow", 1);
    RUN r = run_crashapp("worker_av");
    EXPECT_EQ(0xC0000005u, r.exit_code);
    EXPECT_NE(std::string::npos, r.err.find("*** Foreground Window Data ***\n    Window Name      : \n")) << tail(r.err);
}

#endif  // DIAG_REGISTRY_TESTS

}  // namespace
