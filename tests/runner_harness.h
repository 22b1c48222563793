// Harness of the scenario tests of vorrin.exe: a fresh slot directory per
// case, job.xml written from task records, the real runner started under
// slotsim.exe as a real child process, and slotsim's JSON record, the slot's
// stderr.txt and slotsim's own standard error read back afterwards.  The
// including test binary defines VORRIN_EXE, SLOTSIM_EXE and FIXTURE_EXE.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/processes.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

// ---------------------------------------------------------------------------
// Harness

inline std::string vorrin_exe() { return windows_path(VORRIN_EXE); }
inline std::string slotsim_exe() { return windows_path(SLOTSIM_EXE); }
inline std::string fixture_exe() { return windows_path(FIXTURE_EXE); }

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

inline std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

// The number after "key": in a JSON line, or dflt.
inline double json_number(const std::string& line, const char* key, double dflt) {
    std::string k = std::string("\"") + key + "\":";
    size_t p = line.find(k);
    if (p == std::string::npos) return dflt;
    return strtod(line.c_str() + p + k.size(), NULL);
}

inline std::string json_string(const std::string& line, const char* key) {
    std::string k = std::string("\"") + key + "\":\"";
    size_t p = line.find(k);
    if (p == std::string::npos) return "";
    size_t start = p + k.size();
    size_t end = line.find('"', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

inline bool json_true(const std::string& line, const char* key) {
    return line.find(std::string("\"") + key + "\":true") != std::string::npos;
}

struct SIM_EVENT {
    std::string event;                // "start", "status", "control_sent", "exit", ...
    double t = 0;                     // seconds since the program started
    std::string line;                 // the raw JSON line
    double current_cpu_time = -1;     // status events; -1 when absent
    double checkpoint_cpu_time = -1;  // status events; -1 when absent
    double fraction_done = -1;        // status events; -1 when absent
};

struct SIM_RESULT {
    bool completed = false;      // slotsim ended within the harness's wait
    bool has_exit = false;       // an exit event was recorded
    long long code = -1;         // the program's exit code as int32
    bool finish_called = false;  // "quorl_finish_called" existed afterwards
    bool timed_out = false;      // slotsim's own timeout struck
    bool killed = false;         // slotsim killed the program on request
    std::string stray;           // the exit event's stray list, raw
    std::vector<SIM_EVENT> events;
    std::string stderr_txt;      // the slot's stderr.txt afterwards
    // slotsim's own standard error, which the runner inherits: what the
    // runner writes before its runtime redirects standard error lands here.
    std::string early_stderr;

    std::vector<SIM_EVENT> statuses() const {
        std::vector<SIM_EVENT> out;
        for (const SIM_EVENT& e : events) {
            if (e.event == "status" && e.fraction_done >= 0) out.push_back(e);
        }
        return out;
    }
    bool nothing_left() const { return stray == "[]"; }
    // What a failing assertion shows: the exit event and stderr.txt's tail.
    std::string describe() const {
        std::string s = completed ? "" : "slotsim did not end in time; ";
        for (const SIM_EVENT& e : events) {
            if (e.event == "exit" || e.event == "timeout" || e.event == "killed") s += e.line + "\n";
        }
        std::string tail = stderr_txt.size() > 3000 ? stderr_txt.substr(stderr_txt.size() - 3000)
                                                     : stderr_txt;
        if (!early_stderr.empty()) s += "--- standard error before the runtime:\n" + early_stderr;
        return s + "--- stderr.txt:\n" + tail;
    }
};

struct TEST_SLOT {
    std::string dir;   // the case's own directory
    std::string slot;  // dir\slot_name ("slot" unless given): the runner's working directory
    std::string json;  // dir\events.json
    std::string sim_stderr;  // dir\slotsim_stderr.txt: slotsim's (and so the runner's first) standard error
    std::string runner;      // the vorrin.exe to run; empty: the build tree's

    explicit TEST_SLOT(const char* name, const char* slot_name = "slot") {
        dir = make_temp_dir((std::string("runner_") + name).c_str());
        slot = dir + "\\" + slot_name;
        json = dir + "\\events.json";
        sim_stderr = dir + "\\slotsim_stderr.txt";
        CreateDirectoryW(wide_name(slot).c_str(), NULL);
        DeleteFileW(wide_name(json).c_str());
    }

    // A case that passed leaves nothing behind; a failed one keeps its
    // directory for a look at the slot.
    ~TEST_SLOT() {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }

    std::string path(const std::string& file) const { return slot + "\\" + file; }
    void write(const std::string& file, const std::string& content) const { write_whole_file(path(file), content); }
    std::string read(const std::string& file) const { return read_whole_file(path(file)); }
    bool exists(const std::string& file) const {
        return GetFileAttributesW(wide_name(path(file)).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    void copy_fixture(const std::string& name) const {
        ASSERT_TRUE(CopyFileW(wide_name(fixture_exe()).c_str(), wide_name(path(name)).c_str(), FALSE))
            << "copy " << fixture_exe() << " error " << GetLastError();
    }

    // Starts slotsim [sim_args] --slot S --json J --quiet -- vorrin.exe
    // [vorrin_args]; returns its process handle, or null after a failure.
    HANDLE start(const std::vector<std::string>& sim_args,
                 const std::vector<std::string>& vorrin_args = {}) const {
        DeleteFileW(wide_name(json).c_str());
        std::string cmd = "\"" + slotsim_exe() + "\" --slot \"" + slot + "\" --json \"" + json +
                          "\" --quiet";
        for (const std::string& a : sim_args) cmd += " " + a;
        cmd += " -- \"" + (runner.empty() ? vorrin_exe() : runner) + "\"";
        for (const std::string& a : vorrin_args) cmd += " " + a;
        std::wstring wcmd = wide_name(cmd);
        std::vector<wchar_t> buf(wcmd.begin(), wcmd.end());
        buf.push_back(L'\0');
        // slotsim's standard output and error go to a file of the case;
        // the runner inherits them from slotsim.
        SECURITY_ATTRIBUTES sa;
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = NULL;
        sa.bInheritHandle = TRUE;
        HANDLE err = CreateFileW(wide_name(sim_stderr).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                 CREATE_ALWAYS, 0, NULL);
        if (err == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot create " << sim_stderr << ": error " << GetLastError();
            return NULL;
        }
        STARTUPINFOW si;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = err;
        si.hStdError = err;
        PROCESS_INFORMATION pi;
        // Wine under heavy parallel load now and then fails a creation with
        // ERROR_INTERNAL_ERROR (1359); a moment later it works.
        BOOL ok = FALSE;
        DWORD error = 0;
        for (int attempt = 0; attempt < 5 && !ok; attempt++) {
            if (attempt) Sleep(200);
            ok = CreateProcessW(NULL, buf.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
            error = ok ? 0 : GetLastError();
            if (!ok && error != ERROR_INTERNAL_ERROR) break;
        }
        CloseHandle(err);
        if (!ok) {
            ADD_FAILURE() << "cannot start " << cmd << ": error " << error;
            return NULL;
        }
        CloseHandle(pi.hThread);
        return pi.hProcess;
    }

    // Waits at most wait_s seconds for slotsim (then kills it, and with it
    // the job object holding the runner's tree), then reads the record.
    SIM_RESULT wait(HANDLE process, double wait_s = 120) const {
        SIM_RESULT r;
        if (!process) return r;
        DWORD w = WaitForSingleObject(process, (DWORD)(wait_s * 1000));
        r.completed = (w == WAIT_OBJECT_0);
        if (!r.completed) {
            TerminateProcess(process, 99);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
        for (const std::string& line : split_lines(read_whole_file(json))) {
            SIM_EVENT e;
            e.line = line;
            e.event = json_string(line, "event");
            e.t = json_number(line, "t", 0);
            e.current_cpu_time = json_number(line, "current_cpu_time", -1);
            e.checkpoint_cpu_time = json_number(line, "checkpoint_cpu_time", -1);
            e.fraction_done = json_number(line, "fraction_done", -1);
            if (e.event == "exit") {
                r.has_exit = true;
                r.code = (long long)json_number(line, "signed_code", -1);
                r.finish_called = json_true(line, "finish_called");
                r.timed_out = json_true(line, "timed_out");
                size_t p = line.find("\"stray\":");
                if (p != std::string::npos) {
                    size_t end = line.find(']', p);
                    r.stray = line.substr(p + 8, end == std::string::npos ? std::string::npos
                                                                          : end - p - 7);
                }
            }
            if (e.event == "timeout") r.timed_out = true;
            if (e.event == "killed") r.killed = true;
            r.events.push_back(e);
        }
        // Line ends as C text mode wrote them (CRLF) are compared as "\n".
        r.stderr_txt = without_cr(read("stderr.txt"));
        r.early_stderr = without_cr(read_whole_file(sim_stderr));
        return r;
    }

    SIM_RESULT run(const std::vector<std::string>& sim_args,
                   const std::vector<std::string>& vorrin_args = {}, double wait_s = 120) const {
        // Wine fails a process creation now and then with ERROR_INTERNAL_ERROR
        // (1359) when many processes start at once; the runner never ran
        // then, so the same run is simply started again.
        SIM_RESULT r;
        for (int attempt = 0; attempt < 3; attempt++) {
            r = wait(start(sim_args, vorrin_args), wait_s);
            bool start_failed = false;
            for (const SIM_EVENT& e : r.events) {
                if (e.event == "start_failed" && json_number(e.line, "error", 0) == 1359) start_failed = true;
            }
            if (!start_failed) break;
        }
        return r;
    }

    // Events recorded so far while slotsim still runs.
    std::string events_so_far() const { return read_whole_file(json); }
};

// Sets an environment variable of this test process (which slotsim and the
// runner inherit) for the lifetime of the object.
struct SCOPED_ENV {
    std::string name;
    SCOPED_ENV(const char* n, const char* value) : name(n) { SetEnvironmentVariableA(n, value); }
    ~SCOPED_ENV() { SetEnvironmentVariableA(name.c_str(), NULL); }
};

// ---------------------------------------------------------------------------
// Job files

// The declaration of a job file in UTF-8, to put before job_xml's text.
const char UTF8_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Info-ZIP's zip and unzip are Linux programs; a Wine test runs them
// through sh by its Z: path (see run_linux_shell).  Empty when they are
// there, else why they cannot be run.
inline std::string infozip_missing() {
    for (const char* p : {"Z:\\bin\\sh", "Z:\\usr\\bin\\zip", "Z:\\usr\\bin\\unzip"}) {
        if (GetFileAttributesW(wide_name(p).c_str()) == INVALID_FILE_ATTRIBUTES)
            return std::string(p) + " is not there (Info-ZIP's programs: Debian packages zip and unzip, under Wine)";
    }
    return "";
}

// Runs the shell command line script in dir (a Windows path) under Wine's
// Linux side, in a UTF-8 locale, with its output in out_file; waits at most
// 60 s.  Wine runs a Linux program with the given streams and directory,
// but hands it its words in the Linux locale's characters (so script must
// be ASCII) and gives no process object to wait on (a wait on the handle
// fails with error 6): the script's exit status is written into a file of
// dir at its end, and that file is waited for.
inline COMMAND_RUN run_linux_shell(const std::string& script, const std::string& dir, const std::string& out_file) {
    const std::string status = dir + "\\vorrin_linux_status.txt";
    DeleteFileW(wide_name(status).c_str());
    COMMAND_RUN r;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE out = CreateFileW(wide_name(out_file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) {
        r.error = "cannot create " + out_file;
        return r;
    }
    std::wstring cmd = wide_name("Z:\\bin\\sh -c \"LC_ALL=C.UTF-8; export LC_ALL; " + script +
                                 "; echo $? > vorrin_linux_status.txt\"");
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi;
    BOOL ok = CreateProcessW(NULL, buf.data(), NULL, NULL, TRUE, 0, NULL, wide_name(dir).c_str(), &si, &pi);
    CloseHandle(out);
    if (!ok) {
        r.error = "cannot start sh for: " + script;
        return r;
    }
    r.started = true;
    std::string code = wait_for_file_text(status, 60);
    r.ended = !code.empty();
    r.code = (DWORD)strtoul(code.c_str(), nullptr, 10);
    if (!r.ended) r.error = "no exit status within 60 s from: " + script;
    DeleteFileW(wide_name(status).c_str());
    return r;
}

struct JOB_TASK {
    std::string application;  // element text
    std::string command_line;
    double weight = -1;       // -1: no element
    bool daemon = false;
    bool multi_process = false;
    bool append_cmdline_args = false;
    double time_limit = 0;
    std::string extra;        // further raw elements
};

inline std::string job_xml(const std::vector<JOB_TASK>& tasks) {
    std::string x = "<job_desc>\n";
    for (const JOB_TASK& t : tasks) {
        x += "  <task>\n    <application>" + xml_escape(t.application) + "</application>\n";
        if (!t.command_line.empty()) {
            x += "    <command_line>" + xml_escape(t.command_line) + "</command_line>\n";
        }
        if (t.weight >= 0) {
            char w[64];
            snprintf(w, sizeof w, "%g", t.weight);
            x += std::string("    <weight>") + w + "</weight>\n";
        }
        if (t.daemon) x += "    <daemon>1</daemon>\n";
        if (t.multi_process) x += "    <multi_process>1</multi_process>\n";
        if (t.append_cmdline_args) x += "    <append_cmdline_args>1</append_cmdline_args>\n";
        if (t.time_limit > 0) {
            char w[64];
            snprintf(w, sizeof w, "%g", t.time_limit);
            x += std::string("    <time_limit>") + w + "</time_limit>\n";
        }
        x += t.extra;
        x += "  </task>\n";
    }
    return x + "</job_desc>\n";
}

// A task running the fixture (its path in the build tree) with actions.
inline JOB_TASK fx(const std::string& actions, double weight = -1) {
    JOB_TASK t;
    t.application = fixture_exe();
    t.command_line = actions;
    t.weight = weight;
    return t;
}

// A task running any application (a batch file of the slot, a missing one).
inline JOB_TASK app(const std::string& application, const std::string& command_line = "") {
    JOB_TASK t;
    t.application = application;
    t.command_line = command_line;
    return t;
}

inline JOB_TASK fx_daemon(const std::string& actions) {
    JOB_TASK t = fx(actions);
    t.daemon = true;
    return t;
}

inline size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (const std::string& l : split_lines(text)) {
        if (!l.empty()) n++;
    }
    return n;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// CPU seconds of each process in pids from one snapshot; -1 for one that is
// not running.
inline std::vector<double> cpu_of(const std::vector<unsigned>& pids) {
    PROCESS_TABLE table;
    build_process_table(table);
    std::vector<double> out;
    for (unsigned pid : pids) {
        auto it = table.find(pid);
        out.push_back(it == table.end() ? -1 : it->second.user_seconds + it->second.kernel_seconds);
    }
    return out;
}

// The process id that the fixture's pid action wrote into file.
inline unsigned read_pid(const TEST_SLOT& s, const std::string& file) {
    return (unsigned)strtoul(s.read(file).c_str(), NULL, 10);
}

// The C runtime's split of a task's command line, from the fixture's argv
// action: one "[ARG]" line per word, the program's name first.
inline std::vector<std::string> argv_lines(const TEST_SLOT& s, const std::string& file) {
    std::vector<std::string> words;
    for (const std::string& line : split_lines(s.read(file))) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') words.push_back(line.substr(1, line.size() - 2));
    }
    if (!words.empty()) words.erase(words.begin());
    return words;
}

// The checkpoint file's two fields; false when it is missing or unreadable.
inline bool read_slot_checkpoint(const TEST_SLOT& s, int& ntasks, double& cpu) {
    std::string text = s.read("vorrin_checkpoint.txt");
    return sscanf(text.c_str(), "%d %lf", &ntasks, &cpu) == 2;
}
