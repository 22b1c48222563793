// The diagnostics cases that change the per-user settings (the debug-output
// monitor, the foreground-window capture), with the crashapp fixture run as
// a real child process.  They run one at a time in a Wine prefix of their
// own (see tests/diagnostics.cmake).
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/diagnostics_harness.h"

namespace {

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

    ASSERT_TRUE(write_whole_file(dir + "\\go.txt", "")) << dir;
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

}  // namespace
