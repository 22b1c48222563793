// Helpers of the client runtime's tests under Wine (runtime_test.cpp,
// runtime_slow_test.cpp): slotsim plays the client for runtime_app (a
// scripted runtime application) in a fresh temporary slot; a test reads
// slotsim's JSON events, the slot's files, runtime_app.log and stderr.txt.
// Nothing waits for a guessed number of seconds: the program makes a file
// when it has reached a step and slotsim acts on it (--on-file), or the test
// watches the run while it goes on and makes a file that the program waits
// for.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/client_watch.h"
#include "runtime/shm.h"
#include "support/strings.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

namespace {

[[maybe_unused]] bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A fresh, empty slot directory for one test, named after it.
std::string make_slot() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return make_temp_dir((std::string("rt_") + (info ? info->name() : "x")).c_str());
}

// One run of runtime_app under slotsim.
struct RUN {
    std::string slot;                 // the slot directory (make_slot), kept after the run
    std::string json;                 // slotsim's events, one per line
    std::string log;                  // runtime_app.log
    std::string err;                  // stderr.txt
    std::vector<std::string> events;  // the JSON lines
    bool finished = false;            // slotsim ended within the limit
    DWORD slotsim_code = 0;           // slotsim's own exit status
    double seconds = 0;               // wall time of the whole run

    std::string exit_event() const {
        for (const std::string& e : events)
            if (e.find("\"event\":\"exit\"") != std::string::npos) return e;
        return "";
    }
    // The number after "name": in the exit event (-1e300 when absent).
    double exit_number(const char* name) const { return number_in(exit_event(), name); }
    bool exit_flag(const char* name) const {
        std::string key = std::string("\"") + name + "\":true";
        return exit_event().find(key) != std::string::npos;
    }
    std::vector<std::string> events_of(const char* kind) const {
        std::vector<std::string> out;
        std::string key = std::string("\"event\":\"") + kind + "\"";
        for (const std::string& e : events)
            if (e.find(key) != std::string::npos) out.push_back(e);
        return out;
    }
    static double number_in(const std::string& line, const char* name) {
        std::string key = std::string("\"") + name + "\":";
        size_t p = line.find(key);
        if (p == std::string::npos) return -1e300;
        return strtod(line.c_str() + p + key.size(), nullptr);
    }
    // Everything a failing test should show; of stderr.txt its tail (a
    // program may have written megabytes there).
    std::string what() const {
        const size_t tail = 8000;
        std::string err_tail = err.size() > tail ? "[...]" + err.substr(err.size() - tail) : err;
        return "slot " + slot + "\n--- slotsim events\n" + json + "--- runtime_app.log\n" + log +
               "--- stderr.txt\n" + err_tail;
    }
};

// A run of slotsim under way: started by start_app, ended by end_app.  The
// test may act on the slot while it runs (write a trigger file, read
// runtime_app.log, count.txt or slotsim's events so far).
struct RUNNING {
    std::string slot;
    std::string json_path;            // slotsim's event file
    HANDLE process = nullptr;         // slotsim; null when it did not start
    std::string start_error;          // why not
    ULONGLONG t0 = 0;                 // GetTickCount64 at the start
    double limit_seconds = 0;         // slotsim's own timeout

    RUNNING() = default;
    RUNNING(RUNNING&& other) noexcept { *this = std::move(other); }
    RUNNING& operator=(RUNNING&& other) noexcept {
        std::swap(slot, other.slot);
        std::swap(json_path, other.json_path);
        std::swap(process, other.process);
        std::swap(start_error, other.start_error);
        t0 = other.t0;
        limit_seconds = other.limit_seconds;
        return *this;
    }
    // A test that gave up half-way leaves nothing running: slotsim holds its
    // program in a kill-on-close job, so ending slotsim ends the program.
    ~RUNNING() { stop(); }
    void stop() {
        if (!process) return;
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
        process = nullptr;
    }

    bool ended() const { return !process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }
    std::string log() const { return read_text_lf(slot + "\\runtime_app.log"); }
    // The number of slotsim's events of that kind so far.
    size_t events_of(const char* kind) const {
        std::string json = read_whole_file(json_path);
        std::string key = std::string("\"event\":\"") + kind + "\"";
        size_t n = 0;
        for (size_t p = json.find(key); p != std::string::npos; p = json.find(key, p + 1)) n++;
        return n;
    }
    // The count that runtime_app's counter step published; -1 before the first.
    long count() const {
        std::string text = read_whole_file(slot + "\\count.txt");
        char* end = nullptr;
        long n = strtol(text.c_str(), &end, 10);
        return end == text.c_str() ? -1 : n;
    }
    // Makes an empty file in the slot: a trigger for slotsim or runtime_app.
    bool touch(const char* name) const { return write_whole_file(slot + "\\" + name, ""); }

    // Polls done() every 20 ms until it holds; false once seconds have passed
    // or slotsim has ended without it.
    template <class PREDICATE>
    bool wait_until(double seconds, PREDICATE done) const {
        ULONGLONG end = GetTickCount64() + (ULONGLONG)(seconds * 1000);
        for (;;) {
            if (done()) return true;
            if (ended()) return done();
            if (GetTickCount64() >= end) return false;
            Sleep(20);
        }
    }
    bool wait_for_events(const char* kind, size_t n, double seconds) const {
        return wait_until(seconds, [&] { return events_of(kind) >= n; });
    }
    bool wait_for_log(const std::string& text, double seconds) const {
        return wait_until(seconds, [&] { return log().find(text) != std::string::npos; });
    }
    // Waits until the published count has not changed for still_seconds
    // (it stands still, or has not started), at most seconds in all; the
    // count it stands at goes to *at.  A counter that runs, even slowly,
    // moves within a fraction of still_seconds.
    bool wait_for_count_to_stand(double still_seconds, double seconds, long* at) const {
        long last = count();
        ULONGLONG since = GetTickCount64();
        bool stood = wait_until(seconds, [&] {
            long now = count();
            if (now != last) {
                last = now;
                since = GetTickCount64();
            }
            return GetTickCount64() - since >= (ULONGLONG)(still_seconds * 1000);
        });
        *at = last;
        return stood;
    }
};

// Starts slotsim with sim_args, running runtime_app with app_args, in slot.
RUNNING start_app(const std::string& slot, const std::vector<std::string>& sim_args,
                  const std::vector<std::string>& app_args, double limit_seconds = 60) {
    RUNNING run;
    run.slot = slot;
    run.limit_seconds = limit_seconds;
    run.json_path = slot + ".json";
    DeleteFileA(run.json_path.c_str());
    std::string cmd;
    append_quoted_arg(cmd, windows_path(SLOTSIM_EXE));
    for (const char* a : {"--quiet", "--slot"}) append_quoted_arg(cmd, a);
    append_quoted_arg(cmd, slot);
    append_quoted_arg(cmd, "--json");
    append_quoted_arg(cmd, run.json_path);
    append_quoted_arg(cmd, "--timeout");
    append_quoted_arg(cmd, std::to_string((int)limit_seconds));
    for (const std::string& a : sim_args) append_quoted_arg(cmd, a);
    append_quoted_arg(cmd, "--");
    append_quoted_arg(cmd, windows_path(RUNTIME_APP_EXE));
    for (const std::string& a : app_args) append_quoted_arg(cmd, a);

    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back('\0');
    run.t0 = GetTickCount64();
    if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        run.start_error = "cannot start slotsim: " + cmd + "\n";
        return run;
    }
    CloseHandle(pi.hThread);
    run.process = pi.hProcess;
    return run;
}

// Waits for slotsim to end and gathers what the run left behind; with
// give_up (the test saw something go wrong) ends it at once instead.
RUN end_app(RUNNING& run, bool give_up = false) {
    RUN r;
    r.slot = run.slot;
    if (!run.process) {
        r.json = run.start_error;
        return r;
    }
    if (give_up) {
        run.stop();
    } else {
        // slotsim kills the program itself at its own timeout; this is the backstop.
        ULONGLONG deadline = run.t0 + (ULONGLONG)((run.limit_seconds + 20) * 1000);
        ULONGLONG now = GetTickCount64();
        DWORD w = WaitForSingleObject(run.process, now < deadline ? (DWORD)(deadline - now) : 0);
        if (w == WAIT_OBJECT_0) {
            r.finished = true;
            GetExitCodeProcess(run.process, &r.slotsim_code);
        }
        run.stop();
    }
    r.seconds = (GetTickCount64() - run.t0) / 1000.0;
    r.json = read_whole_file(run.json_path);
    r.log = read_text_lf(run.slot + "\\runtime_app.log");
    r.err = read_text_lf(run.slot + "\\stderr.txt");
    size_t start = 0;
    while (start < r.json.size()) {
        size_t nl = r.json.find('\n', start);
        if (nl == std::string::npos) nl = r.json.size();
        r.events.push_back(r.json.substr(start, nl - start));
        start = nl + 1;
    }
    return r;
}

// Runs slotsim with sim_args, then runtime_app with app_args, in slot, to the end.
RUN run_app(const std::string& slot, const std::vector<std::string>& sim_args,
            const std::vector<std::string>& app_args, double limit_seconds = 60) {
    RUNNING run = start_app(slot, sim_args, app_args, limit_seconds);
    return end_app(run);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A process that plays the client's process for the alive check: runtime_app
// sleeping, without the runtime.  The caller owns both; end_stand_in ends
// it and closes the handle, so that its id is free for reuse.
[[maybe_unused]] HANDLE start_stand_in_client(DWORD* pid) {
    std::string line = "\"" + windows_path(RUNTIME_APP_EXE) + "\" sleep:300";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // Wine under heavy parallel load now and then fails a creation with
    // ERROR_INTERNAL_ERROR (1359); a moment later it works.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (attempt) Sleep(200);
        if (CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            *pid = pi.dwProcessId;
            return pi.hProcess;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    return nullptr;
}

[[maybe_unused]] void end_stand_in(HANDLE& process) {
    if (!process) return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    process = nullptr;
}

#define EXPECT_HAS(text, part, run) EXPECT_TRUE(has(text, part)) << "missing: " << (part) << "\n" << (run).what()
#define EXPECT_LACKS(text, part, run) EXPECT_FALSE(has(text, part)) << "unexpected: " << (part) << "\n" << (run).what()

}  // namespace

