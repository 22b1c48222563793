// Client runtime: the channel and the client-alive rule in-process, and
// everything else with real processes: slotsim plays the client for runtime_app (a scripted runtime
// application) in a fresh temporary slot; the tests read slotsim's JSON
// events, the slot's files, runtime_app.log and stderr.txt.  Nothing waits
// for a guessed number of seconds: the program makes a file when it has
// reached a step and slotsim acts on it (--on-file), or the test watches
// the run while it goes on and makes a file that the program waits for.
//
// Built twice: runtime_test holds the quick cases, runtime_slow_test (built
// with RUNTIME_SLOW_TESTS, label slow) the ones that wait out the real
// timers (35 s lock wait, 31 s heartbeat loss, 10 s client probe).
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
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

namespace {

[[maybe_unused]] bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A fresh, empty slot directory for one test, named after it.
std::string make_slot() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return make_temp_dir((std::string("rt_") + (info ? info->name() : "x")).c_str());
}

void quote_into(std::string& cmd, const std::string& arg) {
    if (!cmd.empty()) cmd += ' ';
    cmd += '"';
    for (char c : arg) {
        if (c == '"') cmd += '\\';
        cmd += c;
    }
    cmd += '"';
}

// One run of runtime_app under slotsim.
struct RUN {
    std::string slot;                 // the slot directory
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
    bool touch(const char* name) const { return write_text_file(slot + "\\" + name, ""); }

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
    quote_into(cmd, windows_path(SLOTSIM_EXE));
    for (const char* a : {"--quiet", "--slot"}) quote_into(cmd, a);
    quote_into(cmd, slot);
    quote_into(cmd, "--json");
    quote_into(cmd, run.json_path);
    quote_into(cmd, "--timeout");
    quote_into(cmd, std::to_string((int)limit_seconds));
    for (const std::string& a : sim_args) quote_into(cmd, a);
    quote_into(cmd, "--");
    quote_into(cmd, windows_path(RUNTIME_APP_EXE));
    for (const std::string& a : app_args) quote_into(cmd, a);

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

#ifndef RUNTIME_SLOW_TESTS

// ---- the channel, in-process ----

TEST(ShmChannel, ReceiveFromEmptyLeavesBufferAlone) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    char dest[SHM_CHANNEL_SIZE];
    strcpy(dest, "untouched");
    EXPECT_FALSE(ch.receive(dest));
    EXPECT_STREQ(dest, "untouched");
}

TEST(ShmChannel, SecondSendFailsAndKeepsTheFirstText) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    EXPECT_TRUE(ch.send("<heartbeat/>"));
    EXPECT_EQ(ch.full, 1);
    EXPECT_FALSE(ch.send("<quit/>"));
    char dest[SHM_CHANNEL_SIZE];
    ASSERT_TRUE(ch.receive(dest));
    EXPECT_STREQ(dest, "<heartbeat/>");
    EXPECT_EQ(ch.full, 0);
    EXPECT_FALSE(ch.receive(dest));
    EXPECT_TRUE(ch.send("<quit/>"));
}

TEST(ShmChannel, LongTextsAreCutTo1022Characters) {
    struct { size_t length; size_t expected; } cases[] = {{0, 0}, {1022, 1022}, {1023, 1022}, {1500, 1022}};
    for (const auto& c : cases) {
        SHM_CHANNEL ch;
        memset(&ch, 0x55, sizeof ch);
        ch.full = 0;
        std::string text(c.length, 'x');
        ASSERT_TRUE(ch.send(text.c_str()));
        char dest[SHM_CHANNEL_SIZE];
        memset(dest, 0x55, sizeof dest);
        ASSERT_TRUE(ch.receive(dest));
        EXPECT_EQ(strlen(dest), c.expected) << "sent " << c.length;
        EXPECT_EQ(std::string(dest), text.substr(0, c.expected));
    }
}

TEST(ShmChannel, ReceiveNeverTrustsTheWritersTerminator) {
    // The other process may leave the message unterminated.
    SHM_CHANNEL ch;
    memset(&ch, 'y', sizeof ch);
    ch.full = 7;  // any non-zero flag means full
    char dest[SHM_CHANNEL_SIZE + 16];
    memset(dest, 0x55, sizeof dest);
    ASSERT_TRUE(ch.receive(dest));
    EXPECT_EQ(strlen(dest), (size_t)SHM_MESSAGE_MAX);
    EXPECT_EQ((unsigned char)dest[SHM_MESSAGE_MAX + 1], 0x55) << "wrote past the terminator";
    EXPECT_EQ(ch.full, 0);
}

TEST(ShmChannel, SegmentNamesUpTo255CharactersAreNeverCut) {
    char name[SHM_NAME_MAX];
    std::string base(255, 'n');
    ASSERT_EQ(make_shm_name(base.c_str(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "shm_" + base);
    EXPECT_NE(make_shm_name(std::string(256, 'n').c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "");
}

TEST(ShmChannel, AttachFindsAPlainNameSegmentAndKeepsItsWaitingMessage) {
    char name[64];
    snprintf(name, sizeof name, "shm_rt_attach_%lu", GetCurrentProcessId());
    void* mapping = nullptr;
    CLIENT_SHM* view = nullptr;
    EXPECT_NE(attach_client_shm(name, mapping, view), 0) << "attached a segment nobody created";
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(view, nullptr);

    HANDLE created = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, SHM_SEGMENT_SIZE, name);
    ASSERT_NE(created, nullptr);
    CLIENT_SHM* client = (CLIENT_SHM*)MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->control.send("<quit/>"));  // left before the application attaches

    ASSERT_EQ(attach_client_shm(name, mapping, view), 0);
    ASSERT_NE(view, nullptr);
    char dest[SHM_CHANNEL_SIZE];
    ASSERT_TRUE(view->control.receive(dest));
    EXPECT_STREQ(dest, "<quit/>");
    EXPECT_EQ(client->control.full, 0);
    EXPECT_TRUE(view->status.send("<fraction_done>0.5</fraction_done>"));
    EXPECT_EQ(((unsigned char*)client)[5120], 1) << "status channel lives at offset 5120";
    EXPECT_STREQ((char*)client + 5121, "<fraction_done>0.5</fraction_done>");
    UnmapViewOfFile(view);
    CloseHandle((HANDLE)mapping);
    UnmapViewOfFile(client);
    CloseHandle(created);
}

TEST(RuntimeImage, HoldsTheInterfaceVersionText) {
    std::string image = read_whole_file(windows_path(RUNTIME_APP_EXE));
    ASSERT_GT(image.size(), 1000u);
    EXPECT_NE(image.find("API_VERSION_7.2.4"), std::string::npos);
}

// ---- the client-alive rule, in-process ----
//
// Wine makes no access checks, so the case that matters most here, a client
// under another account (a service) whose process may not be opened by us,
// never shows under slotsim: the rule is a pure function and this table
// holds its cases.  The scenario tests below show what Wine can.

TEST(RuntimeClientWatch, StartUpOpenDecidesTheWatchAndEachCheckItsVerdict) {
    const int probe = CLIENT_PROBE_TICKS;
    struct {
        const char* what;
        int client_pid;
        bool opened;
        unsigned long open_error;
        bool process_ended;
        int ticks;
        int heartbeat_deadline;
        CLIENT_VERDICT expected;
    } cases[] = {
        {"no client_pid: heartbeats, still in time", 0, false, 0, false, 300, 300, CLIENT_ALIVE},
        {"no client_pid: heartbeats, late", 0, false, 0, false, 301, 300, CLIENT_HEARTBEAT_LOST},
        {"access denied: the client runs; heartbeats tell", 4712, false, ERROR_ACCESS_DENIED, false, probe, 300,
         CLIENT_ALIVE},
        {"access denied, at every probe", 4712, false, ERROR_ACCESS_DENIED, false, 3 * probe, 300, CLIENT_ALIVE},
        {"access denied, heartbeats late", 4712, false, ERROR_ACCESS_DENIED, false, 301, 300,
         CLIENT_HEARTBEAT_LOST},
        {"no such process: gone at the first probe", 4712, false, ERROR_INVALID_PARAMETER, false, probe, 300,
         CLIENT_PROCESS_GONE},
        {"no such process: not between probes", 4712, false, ERROR_INVALID_PARAMETER, false, probe - 10, 300,
         CLIENT_ALIVE},
        {"any other open failure is no process", 4712, false, ERROR_NOT_ENOUGH_MEMORY, false, probe, 300,
         CLIENT_PROCESS_GONE},
        {"kept handle, process runs", 4712, true, 0, false, probe, 300, CLIENT_ALIVE},
        {"kept handle, process runs, heartbeats missing", 4712, true, 0, false, 4 * probe, 300, CLIENT_ALIVE},
        {"kept handle, process ended: gone at the probe", 4712, true, 0, true, 2 * probe, 300,
         CLIENT_PROCESS_GONE},
        {"kept handle, process ended: not between probes", 4712, true, 0, true, 2 * probe + 10, 300, CLIENT_ALIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CLIENT_WATCH watch = client_watch_for(c.client_pid, c.opened, c.open_error);
        EXPECT_EQ(client_verdict(watch, c.ticks, c.heartbeat_deadline, c.process_ended), c.expected);
    }
}

// ---- start-up and shutdown ----

TEST(RuntimeStartup, WithoutInitDataRunsStandaloneAndStillFinishes) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-init-data"}, {"--owns_slot", "--watch_client", "--read_control", "init",
                                                "report:1:1:0.5", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_TRUE(r.exit_flag("finish_called")) << r.what();
    EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
    EXPECT_HAS(r.log, "init 0\nreport 0\n", r);
    EXPECT_HAS(r.err, "Can't open init data file - running in standalone mode", r);
    EXPECT_HAS(r.err, "called quorl_finish", r);
    EXPECT_TRUE(r.events_of("status").empty()) << r.what();
}

TEST(RuntimeStartup, SegmentNeverCreatedGivesStandaloneWithMinusOne) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-shm"}, {"--runner", "init", "report:1:1:0.5", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.err, "Can't set up shared mem: -1. Will run in standalone mode.", r);
    EXPECT_HAS(r.log, "report 0", r);
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
}

TEST(RuntimeStartup, GlobalNameSegmentIsAttached) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--global-shm"}, {"--runner", "init", "report:3:2:0.5", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_LACKS(r.err, "Can't set up shared mem", r);
    ASSERT_FALSE(r.events_of("status").empty()) << r.what();
    EXPECT_EQ(RUN::number_in(r.events_of("status")[0], "current_cpu_time"), 3) << r.what();
}

TEST(RuntimeStartup, NonZeroFinishWritesNoMarkerAndExitsWithTheStatus) {
    struct { const char* status; double code; } cases[] = {{"3", 3}, {"-1073741819", 3221225477.0}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        RUN r = run_app(slot, {}, {"--runner", "init", std::string("finish:") + c.status});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_EQ(r.exit_number("code"), c.code) << r.what();
        EXPECT_FALSE(r.exit_flag("finish_called")) << r.what();
        EXPECT_FALSE(r.exit_flag("lockfile")) << "the lock is released on every exit\n" << r.what();
    }
}

TEST(RuntimeStartup, FinishBeforeStartUpSendsNothingAndWritesNoMarker) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--stray-wait", "0"}, {"--runner", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_FALSE(r.exit_flag("finish_called")) << r.what();
    EXPECT_TRUE(r.events_of("status").empty()) << "no timer thread, no final status\n" << r.what();
    EXPECT_GE(RUN::number_in(r.exit_event(), "t"), 2.0) << "the pause still happens\n" << r.what();
}

TEST(RuntimeStartup, MainThreadDropsToIdlePriorityUnlessKept) {
    struct { const char* extra; const char* expected; } cases[] = {
        {"--runner", "priority -15"}, {"--keep_normal_priority", "priority 0"}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        RUN r = run_app(slot, {}, {"--runner", c.extra, "priority", "init", "priority", "finish:0"});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, std::string("priority 0\ninit 0\n") + c.expected + "\n", r);
    }
}

TEST(RuntimeStartup, StderrTxtIsAppendedToAndKeepsEarlierContents) {
    std::string slot = make_slot();
    ASSERT_TRUE(write_text_file(slot + "\\stderr.txt", "line of an earlier run\n"));
    RUN r = run_app(slot, {}, {"--runner", "init", "log:line of this run", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.err.compare(0, 23, "line of an earlier run\n"), 0) << r.what();
    EXPECT_HAS(r.err, "line of this run\n", r);
    EXPECT_HAS(r.err, "called quorl_finish", r);
}

TEST(RuntimeStartup, KillDescendantsOnExitLeavesNoStray) {
    struct { bool kill; bool stray_expected; } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        std::vector<std::string> args = {"--runner"};
        if (c.kill) args.push_back("--kill_descendants_on_exit");
        // The child says when it runs, so that the end meets a started
        // program (with its image name), not one still being created.
        for (const char* a : {"init", "spawn", "waitfile:child_running:60", "finish:0"}) args.push_back(a);
        RUN r = run_app(slot, {}, args);
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "spawned ", r);
        EXPECT_HAS(r.log, "waitfile child_running ok\n", r);
        std::string exit = r.exit_event();
        EXPECT_EQ(has(exit, "runtime_app.exe"), c.stray_expected) << r.what();
    }
}

// ---- timer thread: control, heartbeat, status ----
//
// A control message waits in its channel until the timer thread takes it,
// and slotsim sends the next one only after that, so messages sent at a
// fixed second still arrive in order whenever the program gets there.  A
// reread_app_info sent last is the program's sign that everything before it
// has been handled.  Where the program must be at a certain step when a
// request comes, it makes a file there and slotsim sends on that file.

TEST(RuntimeControl, SuspendAndResumeInOneMessageLeaveSuspendedZero) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--at", "0.3:<suspend/><resume/>", "--at", "0.6:reread_app_info"},
                    {"--runner", "init", "wait:reread_app_info:1:60", "status", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait reread_app_info ok", r);
    EXPECT_HAS(r.log, "status client_lost=0 suspended=0 quit_requested=0 reread_app_info=1", r);
}

TEST(RuntimeControl, QuitStaysSetAfterALaterResume) {
    std::string slot = make_slot();
    RUN r = run_app(slot,
                    {"--at", "0.3:suspend", "--at", "0.3:quit", "--at", "0.3:resume", "--at", "0.3:reread_app_info"},
                    {"--runner", "init", "wait:reread_app_info:1:60", "status", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.events_of("control_sent").size(), 4u) << r.what();
    EXPECT_HAS(r.log, "wait reread_app_info ok\nstatus client_lost=0 suspended=0 quit_requested=1", r);
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
}

TEST(RuntimeControl, MessageWaitingBeforeStartUpIsReceived) {
    std::string slot = make_slot();
    // The program attaches only after slotsim has put the message in.
    RUNNING run = start_app(slot, {"--at", "0:<abort/>"},
                            {"--runner", "waitfile:message_sent:60", "init", "wait:abort_requested:1:60", "finish:0"});
    bool sent = run.wait_for_events("control_sent", 1, 60) && run.touch("message_sent");
    RUN r = end_app(run, !sent);
    ASSERT_TRUE(sent) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "waitfile message_sent ok\ninit 0\nwait abort_requested ok", r);
}

TEST(RuntimeControl, CheckpointCompletedWithPendingRequestExitsEvenWithoutActOnControl) {
    struct { const char* request; const char* field; double code; } cases[] = {
        {"quit", "quit_requested", 0}, {"abort", "abort_requested", 194}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        RUN r = run_app(slot, {"--on-file", std::string("in_section:") + c.request},
                        {"--runner", "init", "begin", "touch:in_section", std::string("wait:") + c.field + ":1:60",
                         "status", "complete", "finish:0"});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, std::string("wait ") + c.field + " ok\n", r);
        EXPECT_HAS(r.log, std::string(c.field) + "=1", r);
        EXPECT_EQ(r.exit_number("code"), c.code) << r.what();
        EXPECT_HAS(r.log, "complete\n", r);
        EXPECT_LACKS(r.log, "completed", r);
        EXPECT_FALSE(r.exit_flag("finish_called")) << r.what();
        EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
    }
}

TEST(RuntimeControl, ActOnControlQuitEndsTheProcessWithZero) {
    // The program idles once it has started; only the quit can end it (or
    // slotsim's timeout, with code 1).
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--on-file", "started:quit"},
                    {"--owns_slot", "--read_control", "--act_on_control", "init", "touch:started", "idle"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_LACKS(r.log, "finish", r);
    EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
}

TEST(RuntimeControl, ActOnControlQuitInsideCriticalSectionWaitsForItsEnd) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--on-file", "in_section:quit"},
                    {"--owns_slot", "--read_control", "--act_on_control", "init", "begin", "touch:in_section",
                     "wait:quit_requested:1:60", "status", "complete", "finish:5"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait quit_requested ok\nstatus client_lost=0 suspended=0 quit_requested=1", r);
    EXPECT_HAS(r.log, "complete\n", r);
    EXPECT_LACKS(r.log, "completed", r);
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
}

// The suspend tests watch the main thread's published count from here: it
// stands still once the suspension has taken effect and moves again after
// the resume.  "Still" means unchanged for three seconds; a counter that
// runs moves a hundred times a second.  A reread_app_info ends the counting.

TEST(RuntimeControl, ActOnControlSuspendStopsTheMainThread) {
    // The suspend goes out twice: one resume must still undo it.
    for (const char* extra : {"--keep_normal_priority", "--suspend_all_threads"}) {
        SCOPED_TRACE(extra);
        std::string slot = make_slot();
        RUNNING run = start_app(slot,
                                {"--on-file", "suspend_now:suspend", "--on-file", "suspend_now:suspend", "--on-file",
                                 "resume_now:resume", "--on-file", "stop_now:reread_app_info"},
                                {"--read_control", "--act_on_control", "--keep_normal_priority", extra, "init",
                                 "counter:reread_app_info", "status", "finish:0"},
                                120);
        long stood_at = -2;
        bool counting = run.wait_until(60, [&] { return run.count() >= 10; });
        bool sent = counting && run.touch("suspend_now") && run.wait_for_events("control_sent", 2, 60);
        bool stood = sent && run.wait_for_count_to_stand(3, 60, &stood_at);
        bool moved = stood && run.touch("resume_now") && run.wait_until(60, [&] { return run.count() > stood_at; });
        bool stopped = moved && run.touch("stop_now");
        RUN r = end_app(run, !stopped);
        ASSERT_TRUE(counting) << "the count never moved\n" << r.what();
        ASSERT_TRUE(sent) << r.what();
        ASSERT_TRUE(stood) << "the count never stood still after the suspend\n" << r.what();
        ASSERT_TRUE(moved) << "the count stayed at " << stood_at << " after the resume\n" << r.what();
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "status client_lost=0 suspended=0", r);
        EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    }
}

TEST(RuntimeControl, ActOnControlSuspendInsideCriticalSectionTakesEffectAtItsEnd) {
    // The suspend arrives while the program is inside the section (it says
    // so with a file) and is held back: the status still shows suspended=0
    // once the runtime has taken it.  Leaving the section applies it: the
    // counter after the section stands still (or never starts) until the
    // resume, then moves.
    for (const char* extra : {"--keep_normal_priority", "--suspend_all_threads"}) {
        SCOPED_TRACE(extra);
        std::string slot = make_slot();
        RUNNING run = start_app(slot,
                                {"--on-file", "in_section:suspend", "--on-file", "resume_now:resume", "--on-file",
                                 "stop_now:reread_app_info"},
                                {"--read_control", "--act_on_control", "--keep_normal_priority", extra, "init", "begin",
                                 "touch:in_section", "wait:suspend_pending:1:60", "status", "complete",
                                 "counter:reread_app_info", "status", "finish:0"},
                                120);
        long stood_at = -2;
        bool left = run.wait_for_log("complete\n", 60);
        bool stood = left && run.wait_for_count_to_stand(3, 60, &stood_at);
        bool moved = stood && run.touch("resume_now") && run.wait_until(60, [&] { return run.count() > stood_at; });
        bool stopped = moved && run.touch("stop_now");
        RUN r = end_app(run, !stopped);
        ASSERT_TRUE(left) << "the program never left the section\n" << r.what();
        ASSERT_TRUE(stood) << "the held-back suspension never happened\n" << r.what();
        ASSERT_TRUE(moved) << "the count stayed at " << stood_at << " after the resume\n" << r.what();
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "wait suspend_pending ok\nstatus client_lost=0 suspended=0", r);  // held back while inside
        EXPECT_HAS(r.log, "completed\ncounter ", r);
        size_t counted = r.log.find("\ncounter ");
        ASSERT_NE(counted, std::string::npos) << r.what();
        EXPECT_HAS(r.log.substr(counted), "\nstatus client_lost=0 suspended=0", r);  // resumed
        EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    }
}

TEST(RuntimeControl, SuspendingEveryThreadNeverHangsOnThreadsStoppedInsideTheCLibrary) {
    // Two workers allocate and format numbers without a pause, so a
    // suspension stops one of them inside the heap's or the number
    // conversion's lock nearly every time.  Suspensions and resumes follow
    // one another as fast as the timer takes them, while heartbeats with
    // figures come in all along (some arrive during the suspensions); then
    // the program logs its status, and a quit comes while it is suspended.
    // A timer thread that took one of those locks meanwhile would wait for
    // ever: the next message would never be taken, and only slotsim's
    // timeout would end the program.
    const int cycles = 10;
    std::vector<std::string> sim;
    for (int i = 0; i < cycles; i++)
        for (const char* m : {"working:suspend", "working:resume"}) sim.insert(sim.end(), {"--on-file", m});
    sim.insert(sim.end(), {"--on-file", "working:reread_app_info", "--on-file", "status_logged:suspend",
                           "--on-file", "status_logged:quit"});
    const std::string figures = "0.3:<heartbeat/><wss>1234567890.123456789</wss>"
                                "<max_wss>9876543210.98765432</max_wss>";
    for (int i = 0; i < 100; i++) sim.insert(sim.end(), {"--heartbeat-at", figures});
    RUN r = run_app(make_slot(), sim,
                    {"--watch_client", "--read_control", "--act_on_control", "--suspend_all_threads", "init",
                     "workers:2", "touch:working", "wait:reread_app_info:1:100", "status", "touch:status_logged",
                     "idle"},
                    120);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << "the program hung: a control message was never handled\n" << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_EQ(r.events_of("control_sent").size(), (size_t)(2 * cycles + 3)) << r.what();
    EXPECT_HAS(r.log, "workers 2\nwait reread_app_info ok\nstatus client_lost=0 suspended=0", r);
    EXPECT_HAS(r.log, "wss=1.23457e+09 max_wss=9.87654e+09", r);
}

TEST(RuntimeControl, ActOnControlAbortEndsWithACrashReport) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--on-file", "started:abort"},
                    {"--owns_slot", "--read_control", "--act_on_control", "init", "touch:started", "idle"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
    EXPECT_EQ(r.exit_number("signed_code"), -197) << r.what();
    EXPECT_LACKS(r.log, "finish", r);
}

TEST(RuntimeStatus, TwoReportsBeforeTheClientReadsGiveZeroThenMinus103) {
    // slotsim leaves the status channel unread until the program has made
    // both reports; the third report waits until the client has read.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--hold-status-until", "two_reports_made"},
                    {"--runner", "init", "report:1.5:1:0.25", "report:2.5:2:0.5", "touch:two_reports_made",
                     "drained:60", "report:3.5:3:0.75", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "report 0\nreport -103\ndrained ok\nreport 0\n", r);
    std::vector<std::string> st = r.events_of("status");
    ASSERT_GE(st.size(), 2u) << r.what();
    EXPECT_EQ(RUN::number_in(st[0], "current_cpu_time"), 1.5) << r.what();
    EXPECT_EQ(RUN::number_in(st[0], "fraction_done"), 0.25) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "current_cpu_time"), 3.5) << r.what();
    EXPECT_LT(r.json.find("\"status_released\""), r.json.find("\"event\":\"status\"")) << r.what();
}

TEST(RuntimeStatus, FinalStatusCarriesOwnCpuTimePlusEarlierRunsAndTheEndOfTheRange) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--set", "wu_cpu_time=100", "--set", "fraction_done_start=0.2", "--set",
                           "fraction_done_end=0.6"},
                    {"--runner", "init", "burn:1", "cpu", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    std::vector<std::string> st = r.events_of("status");
    ASSERT_EQ(st.size(), 1u) << r.what();
    double own = -1;
    size_t p = r.log.find("cpu ");
    if (p != std::string::npos) own = atof(r.log.c_str() + p + 4);
    ASSERT_GE(own, 1.0) << r.what();
    double reported = RUN::number_in(st[0], "current_cpu_time");
    EXPECT_GE(reported, 100 + own - 0.01) << r.what();
    EXPECT_LT(reported, 100 + own + 1.5) << r.what();
    EXPECT_EQ(RUN::number_in(st[0], "checkpoint_cpu_time"), 100) << r.what();
    EXPECT_NEAR(RUN::number_in(st[0], "fraction_done"), 0.6, 1e-9) << r.what();
    EXPECT_TRUE(r.exit_flag("finish_called")) << r.what();
}

TEST(RuntimeStatus, FinalStatusNeverFallsBelowWhatTheApplicationReported) {
    // A program whose work runs in other processes (the job runner) reports
    // far more CPU time than its own: the final status must keep that figure
    // instead of replacing it with the program's own few milliseconds.
    std::string slot = make_slot();
    RUN r = run_app(slot, {}, {"--runner", "init", "report:500:400:0.5", "drained:60", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "report 0\ndrained ok\n", r);
    std::vector<std::string> st = r.events_of("status");
    ASSERT_EQ(st.size(), 2u) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "current_cpu_time"), 500) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "checkpoint_cpu_time"), 400) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "fraction_done"), 1) << r.what();
}

TEST(RuntimeStatus, TimerSendsStatusEverySecondWithoutFractionUntilFinish) {
    // The program finishes once the client has read two timer statuses.
    std::string slot = make_slot();
    RUNNING run = start_app(slot, {"--set", "wu_cpu_time=10"},
                            {"--runner", "--timer_sends_status", "init", "waitfile:two_read:60", "finish:0"});
    bool two = run.wait_for_events("status", 2, 60) && run.touch("two_read");
    RUN r = end_app(run, !two);
    ASSERT_TRUE(two) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "waitfile two_read ok\n", r);
    std::vector<std::string> st = r.events_of("status");
    ASSERT_GE(st.size(), 3u) << r.what();
    EXPECT_FALSE(has(st[0], "fraction_done")) << r.what();
    EXPECT_FALSE(has(st[1], "fraction_done")) << r.what();
    EXPECT_GE(RUN::number_in(st[0], "current_cpu_time"), 10) << r.what();
    EXPECT_EQ(RUN::number_in(st.back(), "fraction_done"), 1) << r.what();
}

TEST(RuntimeStatus, ReportsAreScaledIntoTheRangeLikeTheFinalStatus) {
    // This run is the part 0.2 to 0.6 of the result.  The application's
    // reports of its own progress and the final status must both be of the
    // whole, or the client would see 0.9 followed by 0.6.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--set", "fraction_done_start=0.2", "--set", "fraction_done_end=0.6"},
                    {"--runner", "init", "report:1:0:0", "drained:60", "report:2:0:0.5", "drained:60",
                     "report:3:0:0.9", "drained:60", "report:4:0:1", "drained:60", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    std::vector<std::string> st = r.events_of("status");
    ASSERT_EQ(st.size(), 5u) << r.what();
    const double expected[] = {0.2, 0.4, 0.56, 0.6, 0.6};
    double last = 0;
    for (size_t i = 0; i < st.size(); i++) {
        double f = RUN::number_in(st[i], "fraction_done");
        EXPECT_NEAR(f, expected[i], 1e-9) << "status " << i << "\n" << r.what();
        EXPECT_GE(f, 0.2 - 1e-9) << r.what();
        EXPECT_LE(f, 0.6 + 1e-9) << r.what();
        EXPECT_GE(f, last) << "progress went back at status " << i << "\n" << r.what();
        last = f;
    }
}

TEST(RuntimeHeartbeat, WssAndSuspendNetworkComeFromTheHeartbeatMessage) {
    // Each program waits for the field that its message sets last.
    struct { const char* text; const char* last_field; const char* expected; } cases[] = {
        {"0.3:<heartbeat/><wss>1.5e9</wss>", "wss:1.5e9", "wss=1.5e+09 max_wss=0 network_suspended=0"},
        {"0.3:<heartbeat/><max_wss>nan</max_wss><suspend_network>1</suspend_network>", "network_suspended:1",
         "wss=0 max_wss=0 network_suspended=1"},
        {"0.3:<max_wss>2e6</max_wss><suspend_network/>", "network_suspended:1",
         "wss=0 max_wss=2e+06 network_suspended=1"},
    };
    for (const auto& c : cases) {
        std::string slot = make_slot();
        std::string field(c.last_field, strcspn(c.last_field, ":"));
        RUN r = run_app(slot, {"--no-heartbeat", "--heartbeat-at", c.text},
                        {"--runner", "init", std::string("wait:") + c.last_field + ":60", "status", "finish:0"});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "wait " + field + " ok\nstatus ", r);
        EXPECT_HAS(r.log, c.expected, r);
    }
}

// ---- trickle and upload notices ----

TEST(RuntimeNotices, UploadStatusScanReadsBaseZeroAndReportsMalformedFiles) {
    std::string slot = make_slot();
    ASSERT_TRUE(write_text_file(slot + "\\quorl_ufs_result_a", "<status>010</status>\n"));
    ASSERT_TRUE(write_text_file(slot + "\\quorl_ufs_result_b", "<file_xfer_error/>\n"));
    ASSERT_TRUE(write_text_file(slot + "\\quorl_ufs_result_c", "<status>0x1F</status>\n"));
    ASSERT_TRUE(write_text_file(slot + "\\quorl_ufs_result_d", ""));
    // The scan runs in one timer tick: two results, then the next tick, and
    // every file has been looked at.
    RUN r = run_app(slot, {"--trickle-down-at", "0.3:<upload_file_status/>"},
                    {"--runner", "--read_trickle_down", "init", "wait:uploads:2:60", "nexttick:60", "uploads",
                     "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait uploads ok\nnexttick ok\nuploads 2\n", r);
    EXPECT_HAS(r.log, "upload result_a 8\n", r);
    EXPECT_HAS(r.log, "upload result_c 31\n", r);
    EXPECT_HAS(r.err, "handle_upload_file_status: can't parse <file_xfer_error/>\n", r);
    EXPECT_HAS(r.err, "handle_upload_file_status: can't parse quorl_ufs_result_d\n", r);
    EXPECT_TRUE(exists(slot + "\\quorl_ufs_result_a")) << "status files are left in place";
}

TEST(RuntimeNotices, TrickleUpNoticesAreSentOnlyWhenPending) {
    // Both notices are pending before the timer starts, so its first message
    // carries both.  The second upload file comes once the client has read
    // that message and the timer has finished the tick that sent it (and
    // cleared what it sent); the program finishes once the client has read
    // the second message.
    std::string slot = make_slot();
    RUNNING run = start_app(slot, {},
                            {"--runner", "--send_trickle_notices", "trickle_up", "upload_file", "init",
                             "waitfile:first_read:60", "nexttick:60", "upload_file", "waitfile:second_read:60",
                             "finish:0"});
    bool first = run.wait_for_events("trickle_up", 1, 60) && run.touch("first_read");
    bool second = first && run.wait_for_events("trickle_up", 2, 60) && run.touch("second_read");
    RUN r = end_app(run, !second);
    ASSERT_TRUE(second) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "waitfile first_read ok\nnexttick ok\nwaitfile second_read ok\n", r);
    std::vector<std::string> tu = r.events_of("trickle_up");
    ASSERT_EQ(tu.size(), 2u) << r.what();
    EXPECT_HAS(tu[0], "\"text\":\"<have_new_trickle_up/>\\n<have_new_upload_file/>\\n\"", r);
    EXPECT_HAS(tu[1], "\"text\":\"<have_new_upload_file/>\\n\"", r);
}

TEST(RuntimeCrash, AccessViolationReachesTheClientAsItsFullCode) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {}, {"--runner", "init", "crash"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 3221225477.0) << r.what();
    EXPECT_EQ(r.slotsim_code & 0xFF, 0x05u) << r.what();
}

#else  // RUNTIME_SLOW_TESTS

// The runtime counts its timers in ticks of the timer thread (100 ms each
// when the machine is idle, longer under load).  Waits that must outlast a
// timer wait for the tick count; waits for a timer to fire allow far more
// than its nominal time.

TEST(RuntimeSlow, LockHeldByAnotherProcessWaits35SecondsThenExitsTemporarily) {
    std::string slot = make_slot();
    // This test process holds the lock file the way a second runtime would.
    HANDLE held = CreateFileA((slot + "\\quorl_lockfile").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RUN r = run_app(slot, {}, {"--runner", "init", "finish:0"}, 150);
    CloseHandle(held);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_TRUE(r.exit_flag("temporary_exit")) << r.what();
    EXPECT_EQ(read_text_lf(slot + "\\quorl_temporary_exit"), "600\nWaiting to acquire lock\n") << r.what();
    EXPECT_HAS(r.err, "Can't acquire lockfile (32) - waiting 35s\n", r);
    EXPECT_HAS(r.err, "Can't acquire lockfile (32) - exiting\n", r);
    EXPECT_HAS(r.err, " Error: ", r);
    EXPECT_LACKS(r.log, "init", r);
    EXPECT_GE(r.seconds, 34.5) << r.what();
}

TEST(RuntimeSlow, NoHeartbeatLosesTheClientAfterAbout31Seconds) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-heartbeat"},
                    {"--runner", "init", "wait:client_lost:1:28", "wait:client_lost:1:90", "status", "finish:0"},
                    180);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait client_lost timeout\nwait client_lost ok\n", r);
    EXPECT_HAS(r.log, "status client_lost=1", r);
    EXPECT_HAS(r.err, " No heartbeat from client for 30 sec - exiting\n", r);
    EXPECT_HAS(r.err, " timer handler: client dead, exiting\n", r);
}

TEST(RuntimeSlow, HeartbeatEveryTenSecondsKeepsTheClientAlive) {
    // 360 ticks: without heartbeats the client would be lost at the 310th.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--heartbeat-every", "10"}, {"--runner", "init", "ticks:360:150", "status", "finish:0"},
                    180);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "ticks 360 ok\nstatus client_lost=0", r);
    EXPECT_LACKS(r.err, "No heartbeat", r);
}

TEST(RuntimeSlow, EndedClientProcessIsNoticedAtTheTenthSecond) {
    // Two clients that are gone: a process that has come and gone, whose
    // handle this test keeps (so that its id goes to no new process
    // meanwhile; the runtime tells it by its exit code), and an id that no
    // process has (the runtime cannot open it).  Both runs go side by side.
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    char cmd[] = "cmd.exe /c exit 0";
    ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    const DWORD nobody = 0x7FFFFFFC;
    HANDLE probe = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, nobody);
    ASSERT_EQ(probe, nullptr) << "process id " << nobody << " is taken";
    struct { const char* what; std::string pid; } cases[] = {
        {"ended", std::to_string(pi.dwProcessId)}, {"never existed", std::to_string(nobody)}};
    std::vector<RUNNING> runs;
    for (const auto& c : cases)
        runs.push_back(start_app(make_slot(), {"--set", "client_pid=" + c.pid},
                                 {"--runner", "init", "wait:client_lost:1:8", "wait:client_lost:1:90", "finish:0"},
                                 150));
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        RUN r = end_app(runs[i]);
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "wait client_lost timeout\nwait client_lost ok\n", r);
        EXPECT_HAS(r.err, " QUORL client no longer exists - exiting\n", r);
        EXPECT_HAS(r.err, " timer handler: client dead, exiting\n", r);
    }
    CloseHandle(pi.hProcess);
}

TEST(RuntimeSlow, ClientLostWhileSuspendedInsideAWriteToStderrStillEndsTheProcess) {
    // The main thread writes to standard error without a pause, so the
    // suspension, which comes as soon as it has begun, stops it inside the
    // stream's lock nearly every time; then the client goes, by its process
    // (a stand-in that this test ends) or by its heartbeats (none at all).
    // The runtime must resume before it writes its own lines, or it would
    // wait for that lock for ever and the process would never end (nor
    // release the slot lock).  All four runs go side by side.
    struct {
        const char* what;
        const char* threads;
        bool by_process;
    } cases[] = {
        {"main thread, client process ends", "--keep_normal_priority", true},
        {"main thread, no heartbeat", "--keep_normal_priority", false},
        {"every thread, client process ends", "--suspend_all_threads", true},
        {"every thread, no heartbeat", "--suspend_all_threads", false},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    HANDLE clients[n] = {};
    std::vector<RUNNING> runs;
    for (size_t i = 0; i < n; i++) {
        std::vector<std::string> sim = {"--on-file", "writing:suspend"};
        if (cases[i].by_process) {
            DWORD pid = 0;
            clients[i] = start_stand_in_client(&pid);
            ASSERT_NE(clients[i], nullptr) << "cannot start the stand-in client";
            sim.insert(sim.end(), {"--set", "client_pid=" + std::to_string(pid)});
        } else {
            sim.push_back("--no-heartbeat");
        }
        runs.push_back(start_app(make_slot(), sim,
                                 {"--owns_slot", "--watch_client", "--read_control", "--act_on_control",
                                  "--keep_normal_priority", cases[i].threads, "init", "touch:writing",
                                  "stderr_loop"},
                                 150));
    }
    bool stood[n] = {};
    long stood_at[n] = {};
    for (size_t i = 0; i < n; i++) {
        RUNNING& run = runs[i];
        stood[i] = run.wait_for_events("control_sent", 1, 60) && run.wait_for_count_to_stand(3, 60, &stood_at[i]) &&
                   stood_at[i] > 0;
    }
    for (size_t i = 0; i < n; i++) end_stand_in(clients[i]);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].what);
        RUN r = end_app(runs[i]);
        ASSERT_TRUE(stood[i]) << "the writes never stopped after the suspend\n" << r.what();
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_FALSE(r.exit_flag("timed_out")) << "the process never ended after the client loss\n" << r.what();
        EXPECT_EQ(r.exit_number("code"), 0) << r.what();
        EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
        EXPECT_HAS(r.err, cases[i].by_process ? " QUORL client no longer exists - exiting\n"
                                              : " No heartbeat from client for 30 sec - exiting\n", r);
        EXPECT_HAS(r.err, " timer handler: client dead, exiting\n", r);
    }
}

TEST(RuntimeSlow, ClientWhoseProcessIdGoesToAnotherProcessIsStillLost) {
    // The runtime opens the client's process at start-up and keeps the
    // handle; this test then ends the client, closes its own handles and
    // works to hand the id to a new process: it creates and ends threads
    // (process and thread ids come from one pool, reused first in, first
    // out under Wine) until one gets the id, and after the next round a
    // process is created right behind the thread that had the id before
    // it.  While the runtime holds its handle the id is never free, so that
    // never succeeds; a runtime that looked the client up by its id again
    // would have found the new process alive.  Either way the runtime must
    // report the client lost.
    DWORD client_pid = 0;
    HANDLE client = start_stand_in_client(&client_pid);
    ASSERT_NE(client, nullptr) << "cannot start the stand-in client";
    // The program stays until this test is done with the id, so that its
    // handle is held all the while.
    RUNNING run = start_app(make_slot(), {"--no-heartbeat", "--set", "client_pid=" + std::to_string(client_pid)},
                            {"--runner", "init", "touch:started", "wait:client_lost:1:120", "waitfile:id_done:120",
                             "finish:0"},
                            180);
    bool started = run.wait_until(60, [&] { return exists(run.slot + "\\started"); });
    end_stand_in(client);

    auto burn_until = [](DWORD wanted, int limit, DWORD* before) {
        DWORD previous = 0;
        for (int i = 0; i < limit; i++) {
            DWORD tid = 0;
            HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &tid);
            if (!t) return false;
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            if (tid == wanted) {
                if (before) *before = previous;
                return true;
            }
            previous = tid;
        }
        return false;
    };
    HANDLE impostor = nullptr;
    DWORD before = 0;
    for (int round = 0; started && round < 3 && !impostor && burn_until(client_pid, 8000, &before); round++) {
        if (!burn_until(before, 8000, nullptr)) break;
        DWORD pid = 0;
        HANDLE h = start_stand_in_client(&pid);
        if (h && pid == client_pid) impostor = h;
        else end_stand_in(h);
    }
    bool reused = impostor != nullptr;
    bool done = run.touch("id_done");
    RUN r = end_app(run, !done);
    end_stand_in(impostor);
    ASSERT_TRUE(started) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait client_lost ok\nwaitfile id_done ok\n", r);
    EXPECT_HAS(r.err, " QUORL client no longer exists - exiting\n", r);
    EXPECT_FALSE(reused) << "process id " << client_pid << " went to a new process while the runtime watched it";
}

TEST(RuntimeSlow, LiveClientProcessKeepsItAliveWithoutHeartbeats) {
    // 330 ticks: three probes of the process, and past the point where a
    // missing heartbeat would lose the client.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-heartbeat", "--set", "client_pid=self"},
                    {"--runner", "init", "ticks:330:150", "status", "finish:0"}, 180);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "ticks 330 ok\nstatus client_lost=0", r);
}

TEST(RuntimeSlow, ActOnControlClientLossEndsTheProcessWithZero) {
    // The program idles; only the loss of the client can end it with 0
    // (slotsim's timeout would end it with 1).
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-heartbeat"},
                    {"--owns_slot", "--watch_client", "--act_on_control", "init", "idle"}, 150);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
    EXPECT_HAS(r.err, "timer handler: client dead, exiting", r);
    EXPECT_GE(RUN::number_in(r.exit_event(), "t"), 30) << r.what();
}

TEST(RuntimeSlow, FinishPausesTwoSecondsForTheFinalStatus) {
    // The pause runs from the clock reading right before finish to the end
    // of the program; the program's clock starts a little after slotsim's.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--stray-wait", "0"}, {"--runner", "init", "clock", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    size_t p = r.log.find("clock ");
    ASSERT_NE(p, std::string::npos) << r.what();
    double pause = RUN::number_in(r.exit_event(), "t") - atof(r.log.c_str() + p + 6);
    EXPECT_GE(pause, 1.95) << r.what();
    EXPECT_LT(pause, 30) << "the pause is to be two seconds\n" << r.what();
    EXPECT_EQ(r.events_of("status").size(), 1u) << r.what();
}

#endif
