// "slotsim selftest": what Wine cannot show, checked on the PC it runs on.
// Every behaviour of vorrin is tested under Wine, but Wine differs from
// Windows exactly where volunteers would notice (priority classes are only
// recorded, a job object counts no CPU, short names follow another rule).
// An administrator runs this on each Windows version a project deploys to,
// with the release's own vorrin.exe and fixture: each check runs a small
// job in a temporary slot (removed afterwards) under the simulated client
// and says held, failed (with what it saw), or that it cannot be checked on
// this machine, and why.  A table goes to the console and the same text to
// a report file for a bug report.
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip.h"
#include "runner/run.h"
#include "support/files.h"
#include "support/utf8_win.h"
#include "tools/slotsim/slotsim.h"

namespace {

const char SELFTEST_USAGE[] =
    "usage: slotsim selftest [--vorrin PATH] [--fixture PATH] [--report FILE] [--only NAME]... [--list]\n"
    "Runs vorrin.exe on small jobs in temporary slots of this PC and checks what only a real\n"
    "Windows shows (run it on each Windows version you deploy to, before a release):\n"
    "  containment  an earlier task's orphan, a batch file's program, a daemon's child and what an\n"
    "               abrupt end of vorrin leaves: nothing of the job may be left running\n"
    "  suspension   every process of the job stops (task, its child, a daemon), the CPU reported\n"
    "               stays flat, and everything runs again after the resume\n"
    "  cpu          the job object's own CPU accounting counts the task's work and agrees with the\n"
    "               figure sent to the client; processes shorter than a pass are counted\n"
    "  priority     tasks run in the idle priority class, and a task cannot raise its own\n"
    "  names        names beyond ASCII, a path near the length limit, and an input archive holding\n"
    "               the short (8.3) name this volume makes for init_data.xml, which must be refused\n"
    "  crash        a task's crash gives a report with the faulting frame in stderr.txt, in seconds\n"
    "  packing      packing and unpacking timed on 1 thread and on every core (for the record)\n"
    "Each check says held, failed (with what it saw) or that it cannot be checked here (why).\n"
    "  --vorrin PATH   the runner (default: vorrin.exe beside slotsim.exe, or the build tree's)\n"
    "  --fixture PATH  the test program the jobs run (default: vorrin_fixture.exe beside slotsim.exe,\n"
    "                  in examples\\ beside it, or the build tree's)\n"
    "  --report FILE   where the report goes (default: slotsim-selftest.txt in the current folder)\n"
    "  --only NAME     run only the checks whose name begins with NAME (repeatable)\n"
    "  --list          list the checks and exit\n"
    "Exit status: 0 when no check failed, 1 when one did, 2 for a usage error.\n"
    "Needs no administrator rights; takes about two minutes.\n";

enum VERDICT { HELD, FAILED, NOT_HERE, RECORDED };

const char* verdict_text(VERDICT v) {
    switch (v) {
    case HELD: return "held";
    case FAILED: return "FAILED";
    case NOT_HERE: return "cannot be checked here";
    case RECORDED: return "recorded";
    }
    return "?";
}

// One check's outcome.
struct OUTCOME {
    VERDICT verdict = HELD;
    std::string detail;  // what was seen; why it cannot be checked; the figures
};

// What the machine is, for the report's head and for the checks that
// depend on it.
struct MACHINE {
    std::string windows;      // "Windows 10.0 build 19045"
    std::string wine;         // Wine's version, empty on Windows
    unsigned cores = 1;       // logical processors
    std::string temp;         // the temporary folder, where the slots go
    std::string file_system;  // of that folder's volume
    bool short_names = false; // the volume makes 8.3 names
};

struct SETUP {
    std::string vorrin;   // the runner
    std::string fixture;  // the test program
    MACHINE machine;
};

std::string dir_part(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

bool file_there(const std::string& p) {
    DWORD a = GetFileAttributesW(wide_of(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string slotsim_dir() {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return ".";
    return dir_part(utf8_of(self));
}

// The first of the candidates (relative to slotsim.exe's folder) that is a
// file, as a full path; "" when none is.
std::string beside_slotsim(const std::vector<std::string>& candidates) {
    std::string dir = slotsim_dir();
    for (const std::string& c : candidates) {
        std::string p = dir + "\\" + c;
        if (file_there(p)) return full_path(p);
    }
    return "";
}

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = open_path(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t got;
    while (text.size() < ((size_t)64 << 20) && (got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    fclose(f);
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = open_path(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) ok = false;
    return ok;
}

// A file's last-write time in 100 ns units, or -1.
long long write_time(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide_of(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    return ((long long)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
}

std::string xml_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

// A task or daemon element running the slot's copy of the fixture.
std::string task_xml(const std::string& application, const std::string& actions, bool daemon = false,
                     const std::string& extra = "") {
    return "<task><application>" + xml_text(application) + "</application><command_line>" + xml_text(actions) +
           "</command_line>" + (daemon ? "<daemon/>" : "") + extra + "</task>\n";
}

const char FIXTURE[] = "vorrin_fixture.exe";  // its name in the slot

// ---------------------------------------------------------------------------
// The machine

std::string windows_version() {
    // GetVersionEx reports what the manifest allows; ntdll's RtlGetVersion
    // reports the real version and build.
    typedef LONG(WINAPI * RTL_GET_VERSION)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (!proc) return "Windows (version unknown)";
    RTL_GET_VERSION get;
    memcpy(&get, &proc, sizeof get);
    OSVERSIONINFOW v;
    memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    if (get(&v) != 0) return "Windows (version unknown)";
    char text[96];
    snprintf(text, sizeof text, "Windows %lu.%lu build %lu", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
    return text;
}

std::string wine_version() {
    typedef const char*(__cdecl * WINE_GET_VERSION)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (!proc) return "";
    WINE_GET_VERSION get;
    memcpy(&get, &proc, sizeof get);
    const char* v = get();
    return v ? v : "?";
}

// Whether the volume of dir makes short names: a file with a long name is
// made there and its short name asked for.
bool makes_short_names(const std::string& dir) {
    std::string probe = dir + "\\slotsim selftest long name probe.txt";
    if (!write_text(probe, "")) return false;
    wchar_t shortname[MAX_PATH];
    DWORD n = GetShortPathNameW(wide_of(probe).c_str(), shortname, MAX_PATH);
    bool made = n > 0 && n < MAX_PATH && utf8_of(shortname) != probe && wcschr(shortname, L'~') != nullptr;
    DeleteFileW(wide_of(probe).c_str());
    return made;
}

MACHINE look_at_machine() {
    MACHINE m;
    m.windows = windows_version();
    m.wine = wine_version();
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    m.cores = si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
    wchar_t tmp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    m.temp = n > 0 && n < MAX_PATH ? utf8_of(tmp) : std::string(".\\");
    while (m.temp.size() > 3 && (m.temp.back() == '\\' || m.temp.back() == '/')) m.temp.pop_back();
    wchar_t root[MAX_PATH];
    wchar_t fs[64];
    if (GetVolumePathNameW(wide_of(m.temp).c_str(), root, MAX_PATH) &&
        GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs, 64))
        m.file_system = utf8_of(fs);
    else
        m.file_system = "unknown";
    m.short_names = makes_short_names(m.temp);
    return m;
}

// ---------------------------------------------------------------------------
// Running a job

// What one job's run showed.
struct JOB_RUN {
    int rc = 0;             // simulate's result (0: it ran)
    SIM_RESULT result;      // exit code, strays, ...
    std::string log;        // the slot's stderr.txt
    std::vector<std::pair<double, double>> cpu;  // (second, CPU reported to the client)
    double last_cpu = 0;    // the last CPU time reported
    std::string why;        // when rc is not 0: what went wrong
};

// The simulation's observer for the checks: the CPU figures reported, and
// a hook for the check's own looks at the slot.
class CHECK_WATCH : public SIM_OBSERVER {
public:
    CHECK_WATCH(const SETUP& setup, const std::string& job, const std::vector<std::pair<std::string, std::string>>& files)
        : setup_(setup), job_(job), files_(files) {}
    JOB_RUN* run = nullptr;
    std::string slot;
    std::string failure;
    // Called on every round with the slot and the second; for the checks
    // that look at files while the job runs.
    std::function<void(const std::string&, double)> look;
    // Called once the slot is ready, before vorrin starts.
    std::function<bool(const std::string&, std::string&)> prepare;

    bool slot_ready(const std::string& s) override {
        slot = s;
        if (!CopyFileW(wide_of(setup_.fixture).c_str(), wide_of(s + "\\" + FIXTURE).c_str(), FALSE)) {
            failure = "cannot copy the fixture into the slot (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        for (const auto& f : files_) {
            if (!write_text(s + "\\" + f.first, f.second)) {
                failure = "cannot write " + f.first + " into the slot";
                return false;
            }
        }
        if (prepare && !prepare(s, failure)) return false;
        // A check that writes job.xml itself (in prepare) gives no text.
        if (!job_.empty() && !write_text(s + "\\job.xml", job_)) {
            failure = "cannot write job.xml into the slot";
            return false;
        }
        return true;
    }
    void status(double t, const char* text) override {
        const char* p = strstr(text, "<current_cpu_time>");
        if (!p) return;
        double v = strtod(p + strlen("<current_cpu_time>"), nullptr);
        if (!isfinite(v)) return;
        run->cpu.push_back({t, v});
        run->last_cpu = v;
    }
    void tick(double t, std::vector<std::string>& send_now) override {
        (void)send_now;
        if (look) look(slot, t);
    }

private:
    const SETUP& setup_;
    std::string job_;
    std::vector<std::pair<std::string, std::string>> files_;
};

// Runs job (the text of job.xml) in a fresh slot with the fixture and the
// given files, under o's timeline; the slot is removed afterwards unless
// the check failed (keep is then set by the caller through the result).
JOB_RUN run_job(const SETUP& setup, const std::string& job, SIM_OPTIONS o, CHECK_WATCH* watch_in = nullptr,
                const std::vector<std::pair<std::string, std::string>>& files = {}) {
    JOB_RUN out;
    CHECK_WATCH own(setup, job, files);
    CHECK_WATCH& watch = watch_in ? *watch_in : own;
    watch.run = &out;
    o.quiet = true;
    if (o.timeout <= 0 || o.timeout > 60) o.timeout = 60;
    o.program = {setup.vorrin};
    o.program_output = setup.machine.temp + "\\slotsim_selftest_output_" + std::to_string(GetCurrentProcessId()) + ".txt";
    sort_timelines(o);
    out.rc = simulate(o, &watch, out.result);
    DeleteFileW(wide_of(o.program_output).c_str());
    if (out.rc != 0) out.why = watch.failure.empty() ? "the slot could not be prepared" : watch.failure;
    if (!out.result.slot.empty()) {
        out.log = read_text(out.result.slot + "\\stderr.txt");
        remove_tree(out.result.slot);
    }
    return out;
}

// The lines of log that hold text, for a failure's detail (at most three).
std::string lines_with(const std::string& log, const char* text) {
    std::string out;
    size_t at = 0;
    int n = 0;
    while (n < 3 && (at = log.find(text, at)) != std::string::npos) {
        size_t start = log.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = log.find('\n', at);
        std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        out += (out.empty() ? "" : " / ") + line;
        at = end == std::string::npos ? log.size() : end;
        n++;
    }
    return out;
}

std::string code_text(unsigned long code) {
    char text[32];
    snprintf(text, sizeof text, "%ld (0x%08lX)", (long)(int)code, code);
    return text;
}

// The outcome of a run that must end with want and leave nothing running.
OUTCOME ended_clean(const JOB_RUN& r, long want, const char* what) {
    OUTCOME o;
    if (r.rc != 0) {
        o.verdict = FAILED;
        o.detail = "the job could not be run: " + r.why;
        return o;
    }
    if ((long)(int)r.result.code != want) {
        o.verdict = FAILED;
        o.detail = std::string("vorrin ended with ") + code_text(r.result.code) + ", not " + std::to_string(want);
        return o;
    }
    if (r.result.stray > 0) {
        o.verdict = FAILED;
        o.detail = std::to_string(r.result.stray) + " process(es) of the job left running after " + what + ":";
        for (const std::string& s : r.result.stray_names) o.detail += " " + s;
        return o;
    }
    o.detail = std::string("nothing left running after ") + what;
    return o;
}

// ---------------------------------------------------------------------------
// The checks

OUTCOME check_orphan(const SETUP& s) {
    // The first task leaves a child that sleeps for ever and ends itself.
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "spawn 1 \"sleep forever\" sleep 0.5") +
                      task_xml(FIXTURE, "sleep 1") + "</job_desc>\n";
    return ended_clean(run_job(s, job, SIM_OPTIONS()), 0, "the job's end");
}

OUTCOME check_batch(const SETUP& s) {
    std::string job = "<job_desc>\n" + task_xml("run.bat", "") + "</job_desc>\n";
    SIM_OPTIONS o;
    o.control.push_back(TIMED_MESSAGE{3, "<quit/>"});
    return ended_clean(run_job(s, job, o, nullptr, {{"run.bat", "@vorrin_fixture.exe sleep forever\r\n"}}), 0,
                       "a quit");
}

OUTCOME check_daemon_child(const SETUP& s) {
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "spawn 1 \"sleep forever\" sleep forever", true) +
                      task_xml(FIXTURE, "sleep 1.5") + "</job_desc>\n";
    return ended_clean(run_job(s, job, SIM_OPTIONS()), 0, "the job's end");
}

OUTCOME check_abrupt_end(const SETUP& s) {
    // vorrin alone is terminated, as by a crash or the task manager; the
    // system must end its tasks, their children and the daemons with it.
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "spawn 1 \"sleep forever\" sleep forever", true) +
                      task_xml(FIXTURE, "spawn 1 \"sleep forever\" sleep forever") + "</job_desc>\n";
    SIM_OPTIONS o;
    o.kill_at = 3;
    o.stray_wait = 3;
    JOB_RUN r = run_job(s, job, o);
    return ended_clean(r, 1, "vorrin was terminated");
}

OUTCOME check_suspension(const SETUP& s) {
    // Every process of the job rewrites a file of its own every 0.1 s: the
    // task, its child and a daemon.  Suspended from 2 s to 5.5 s, none may
    // write between 3 s and 5.3 s, the CPU sent to the client must stay
    // where it was, and after the resume each writes again.
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "checkpoint daemon.txt 0.1 sleep forever", true) +
                      task_xml(FIXTURE, "checkpoint task.txt 0.1 spawn 1 \"checkpoint child.txt 0.1 sleep forever\" "
                                        "burn 9") +
                      "</job_desc>\n";
    const char* const files[] = {"task.txt", "child.txt", "daemon.txt"};
    long long first[3] = {-1, -1, -1}, held[3] = {-1, -1, -1}, after[3] = {-1, -1, -1};
    double cpu_first = -1, cpu_held = -1;
    CHECK_WATCH watch(s, job, {});
    watch.look = [&](const std::string& slot, double t) {
        for (int i = 0; i < 3; i++) {
            long long w = write_time(slot + "\\" + files[i]);
            if (t >= 3.0 && first[i] < 0) first[i] = w;
            if (t >= 5.3 && held[i] < 0) held[i] = w;
            if (t >= 7.5 && after[i] < 0) after[i] = w;
        }
        if (t >= 3.0 && cpu_first < 0) cpu_first = watch.run->last_cpu;
        if (t >= 5.3 && cpu_held < 0) cpu_held = watch.run->last_cpu;
    };
    SIM_OPTIONS o;
    o.control.push_back(TIMED_MESSAGE{2, "<suspend/>"});
    o.control.push_back(TIMED_MESSAGE{5.5, "<resume/>"});
    o.control.push_back(TIMED_MESSAGE{8, "<quit/>"});
    JOB_RUN r = run_job(s, job, o, &watch);
    OUTCOME outcome = ended_clean(r, 0, "a quit");
    if (outcome.verdict == FAILED) return outcome;
    std::string seen;
    for (int i = 0; i < 3; i++) {
        if (first[i] < 0) seen += std::string(files[i]) + " was never written; ";
        else if (held[i] != first[i]) seen += std::string(files[i]) + " was written while suspended; ";
        else if (after[i] == held[i]) seen += std::string(files[i]) + " was not written after the resume; ";
    }
    // The samples of the task's CPU come once a second; a tenth of a second
    // is what a last sample before the suspension may still add.
    if (cpu_first >= 0 && cpu_held >= 0 && cpu_held - cpu_first > 0.15) {
        char text[128];
        snprintf(text, sizeof text, "the CPU sent to the client grew from %.2f s to %.2f s while suspended; ", cpu_first,
                 cpu_held);
        seen += text;
    }
    outcome.verdict = seen.empty() ? HELD : FAILED;
    outcome.detail = seen.empty() ? "the task, its child and a daemon stopped, the CPU stayed flat, all ran again"
                                  : seen.substr(0, seen.size() - 2);
    return outcome;
}

OUTCOME check_cpu_accounting(const SETUP& s) {
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "burncpu 2") + "</job_desc>\n";
    JOB_RUN r = run_job(s, job, SIM_OPTIONS());
    OUTCOME o = ended_clean(r, 0, "the job's end");
    if (o.verdict == FAILED) return o;
    char text[200];
    if (r.result.job_cpu <= 0) {
        o.verdict = s.machine.wine.empty() ? FAILED : NOT_HERE;
        o.detail = s.machine.wine.empty() ? "the job object counted no CPU time for a task that used 2 s"
                                          : "Wine's job objects count no CPU time (vorrin samples the processes there)";
        return o;
    }
    // What was sent to the client must agree with the system's own count:
    // the job object also counts vorrin itself and the starts, so it may be
    // a little larger, never much smaller.
    snprintf(text, sizeof text, "the job object counted %.2f s, the client was sent %.2f s", r.result.job_cpu,
             r.last_cpu);
    o.detail = text;
    if (r.last_cpu < 1.5 || r.last_cpu < 0.8 * r.result.job_cpu - 0.3 || r.last_cpu > r.result.job_cpu + 0.5)
        o.verdict = FAILED;
    return o;
}

OUTCOME check_short_processes(const SETUP& s) {
    // 40 children that each burn 50 ms of CPU and end, all within one pass.
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "spawn 40 \"burncpu 0.05\" sleep 3") + "</job_desc>\n";
    JOB_RUN r = run_job(s, job, SIM_OPTIONS());
    OUTCOME o = ended_clean(r, 0, "the job's end");
    if (o.verdict == FAILED) return o;
    if (r.result.job_cpu <= 0) {
        o.verdict = s.machine.wine.empty() ? FAILED : NOT_HERE;
        o.detail = s.machine.wine.empty()
                       ? "the job object counted no CPU time"
                       : "under Wine a process that lives less than a pass is not counted, and Wine's job objects "
                         "count no CPU time to compare with";
        return o;
    }
    char text[200];
    snprintf(text, sizeof text, "40 processes of 50 ms: the job object counted %.2f s, the client was sent %.2f s",
             r.result.job_cpu, r.last_cpu);
    o.detail = text;
    if (r.last_cpu < 1.0 || r.last_cpu < 0.7 * r.result.job_cpu) o.verdict = FAILED;
    return o;
}

// The priority class a task's process read of itself ("40" is idle).
OUTCOME check_priority(const SETUP& s, bool raise) {
    std::string actions = raise ? "setpriority high priority p.txt" : "priority p.txt";
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, actions) + "</job_desc>\n";
    std::string seen;
    CHECK_WATCH watch(s, job, {});
    watch.look = [&](const std::string& slot, double) {
        if (seen.empty()) seen = read_text(slot + "\\p.txt");
    };
    JOB_RUN r = run_job(s, job, SIM_OPTIONS(), &watch);
    OUTCOME o = ended_clean(r, 0, "the job's end");
    if (o.verdict == FAILED) return o;
    while (!seen.empty() && (seen.back() == '\n' || seen.back() == '\r')) seen.pop_back();
    unsigned long cls = strtoul(seen.c_str(), nullptr, 16);
    if (cls != IDLE_PRIORITY_CLASS && !s.machine.wine.empty()) {
        o.verdict = NOT_HERE;
        o.detail = "Wine only records priority classes: the task reads 0x" + seen + " of itself";
        return o;
    }
    o.verdict = cls == IDLE_PRIORITY_CLASS ? HELD : FAILED;
    o.detail = seen.empty() ? "the task wrote no priority class" : "the task reads 0x" + seen + " of itself" +
                                                                       (raise ? " after asking for the high class" : "");
    return o;
}

OUTCOME check_idle_class(const SETUP& s) { return check_priority(s, false); }
OUTCOME check_cannot_raise(const SETUP& s) { return check_priority(s, true); }

OUTCOME check_names(const SETUP& s) {
    // An application, an argument, an output and its archive member with
    // names in several scripts.
    const std::string app = "fixture \xC3\xA9t\xC3\xA9 \xE7\xB5\x90\xE6\x9E\x9C.exe";       // "fixture été 結果.exe"
    const std::string output = "r\xC3\xA9sultat_\xE7\xB5\x90\xE6\x9E\x9C_\xF0\x9F\x98\x80.txt";  // "résultat_結果_😀.txt"
    std::string job = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job_desc>\n" + task_xml(app, "touch \"" + output + "\"") +
                      "<zip_output><zipfilename>out.zip</zipfilename><filename>^r\xC3\xA9sultat</filename></zip_output>"
                      "\n</job_desc>\n";
    std::vector<ZIP_ENTRY> members;
    CHECK_WATCH watch(s, job, {});
    watch.prepare = [&](const std::string& slot, std::string& why) {
        if (CopyFileW(wide_of(s.fixture).c_str(), wide_of(slot + "\\" + app).c_str(), FALSE)) return true;
        why = "cannot copy the fixture as " + app;
        return false;
    };
    watch.look = [&](const std::string& slot, double) {
        if (members.empty() && file_there(slot + "\\out.zip")) zip_list(slot + "\\out.zip", members);
    };
    JOB_RUN r = run_job(s, job, SIM_OPTIONS(), &watch);
    OUTCOME o = ended_clean(r, 0, "the job's end");
    if (o.verdict == FAILED) return o;
    if (members.size() != 1 || members[0].name != output) {
        o.verdict = FAILED;
        o.detail = "the output archive holds";
        for (const ZIP_ENTRY& m : members) o.detail += " [" + m.name + "]";
        if (members.empty()) o.detail += " nothing";
        o.detail += ", not [" + output + "]";
        return o;
    }
    o.detail = "an application, an output and its archive member named in Latin, CJK and emoji";
    return o;
}

OUTCOME check_long_path(const SETUP& s) {
    // The application at a path of 250 characters, within the system's
    // limit of 259 for a program's path; job.xml names it relative to the
    // slot.
    const size_t want = 250;
    std::string app;
    bool ran = false;
    CHECK_WATCH watch(s, "", {});
    watch.prepare = [&](const std::string& slot, std::string& why) {
        std::string dir = slot;
        while (dir.size() + 1 + 20 < want) {
            size_t room = want - dir.size() - 1 - 20;
            dir += "\\" + std::string(room < 60 ? room : 60, 'd');
            if (!CreateDirectoryW(wide_of(dir).c_str(), nullptr)) {
                why = "cannot make " + dir;
                return false;
            }
        }
        app = dir + "\\" + std::string(want - dir.size() - 1 - 4, 'a') + ".exe";
        if (!CopyFileW(wide_of(s.fixture).c_str(), wide_of(app).c_str(), FALSE)) {
            why = "cannot copy the fixture to a path of " + std::to_string(app.size()) + " characters";
            return false;
        }
        if (!write_text(slot + "\\job.xml", "<job_desc>\n" + task_xml(app.substr(slot.size() + 1), "touch ran.txt") +
                                                  "</job_desc>\n")) {
            why = "cannot write job.xml";
            return false;
        }
        return true;
    };
    watch.look = [&](const std::string& slot, double) { ran = ran || file_there(slot + "\\ran.txt"); };
    JOB_RUN r = run_job(s, "", SIM_OPTIONS(), &watch);
    OUTCOME o = ended_clean(r, 0, "the job's end");
    if (o.verdict == FAILED) return o;
    if (!ran) {
        o.verdict = FAILED;
        o.detail = "the application at a path of " + std::to_string(app.size()) + " characters did not run: " +
                   lines_with(r.log, "vorrin:");
        return o;
    }
    o.detail = "an application at a path of " + std::to_string(app.size()) + " characters ran";
    return o;
}

OUTCOME check_short_name_alias(const SETUP& s) {
    if (!s.machine.short_names) {
        OUTCOME o;
        o.verdict = NOT_HERE;
        o.detail = "this volume (" + s.machine.file_system + ") makes no short (8.3) names, so none can alias a file";
        return o;
    }
    // The archive holds one member named by the short name that this volume
    // gave the slot's init_data.xml: unpacked, it would replace the client's
    // file, and vorrin would run without its client.
    std::string alias;
    std::string init_before;
    std::string job = "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                      task_xml(FIXTURE, "touch alias_ran.txt") + "</job_desc>\n";
    CHECK_WATCH watch(s, job, {});
    bool ran = false;
    std::string init_after;
    watch.prepare = [&](const std::string& slot, std::string& why) {
        wchar_t shortname[MAX_PATH];
        std::string init = slot + "\\init_data.xml";
        DWORD n = GetShortPathNameW(wide_of(init).c_str(), shortname, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            why = "cannot read the short name of " + init;
            return false;
        }
        std::string full = utf8_of(shortname);
        alias = full.substr(full.find_last_of('\\') + 1);
        init_before = read_text(init);
        // The member's data: an init_data.xml of a forger's.
        std::string stage = s.machine.temp + "\\slotsim_selftest_alias_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryW(wide_of(stage).c_str(), nullptr);
        std::string member = stage + "\\" + alias;
        write_text(member, "<app_init_data></app_init_data>\n");
        ZIP_OPTIONS zo;
        memset(&zo, 0, sizeof zo);
        zo.threads = 1;
        int rc = zip_create(slot + "\\in.zip", {member}, zo);
        DeleteFileW(wide_of(member).c_str());
        RemoveDirectoryW(wide_of(stage).c_str());
        if (rc != 0) {
            why = "cannot make the archive (" + std::to_string(rc) + ")";
            return false;
        }
        return true;
    };
    watch.look = [&](const std::string& slot, double) {
        ran = ran || file_there(slot + "\\alias_ran.txt");
        std::string now = read_text(slot + "\\init_data.xml");
        if (!now.empty()) init_after = now;
    };
    JOB_RUN r = run_job(s, job, SIM_OPTIONS(), &watch);
    OUTCOME o;
    if (r.rc != 0) {
        o.verdict = FAILED;
        o.detail = "the job could not be run: " + r.why;
        return o;
    }
    if (init_after != init_before || ran || r.result.code != 1) {
        o.verdict = FAILED;
        o.detail = "an input archive holding " + alias + " (this volume's short name of init_data.xml) was not refused: " +
                   (init_after != init_before ? "init_data.xml was replaced; " : "") + (ran ? "the task ran; " : "") +
                   "vorrin ended with " + code_text(r.result.code);
        return o;
    }
    o.detail = "an input archive holding " + alias + " was refused: " + lines_with(r.log, "in.zip");
    return o;
}

OUTCOME check_crash_report(const SETUP& s) {
    std::string job = "<job_desc>\n" + task_xml(FIXTURE, "crash") + "</job_desc>\n";
    JOB_RUN r = run_job(s, job, SIM_OPTIONS());
    OUTCOME o;
    if (r.rc != 0) {
        o.verdict = FAILED;
        o.detail = "the job could not be run: " + r.why;
        return o;
    }
    bool report = r.log.find("Unhandled Exception") != std::string::npos;
    bool frame = r.log.find("vorrin_fixture") != std::string::npos && report;
    char text[200];
    snprintf(text, sizeof text, "vorrin ended with %s after %.1f s", code_text(r.result.code).c_str(), r.result.wall);
    o.detail = text;
    if ((int)r.result.code != RUNNER_EXIT_TASK_FAILED || !report || !frame || r.result.wall > 20) {
        o.verdict = FAILED;
        o.detail += !report ? "; stderr.txt holds no crash report" : !frame ? "; the report names no frame of the task" : "";
        return o;
    }
    o.detail += "; the report names the task's faulting frame";
    return o;
}

// Packing and unpacking of generated files, timed on one thread and on every
// core: figures for the record, no verdict.
OUTCOME check_packing(const SETUP& s) {
    OUTCOME o;
    o.verdict = RECORDED;
    std::string dir = s.machine.temp + "\\slotsim_selftest_pack_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(wide_of(dir).c_str(), nullptr);
    std::vector<std::string> files;
    // 8 files of 4 MiB: text-like lines and some noise, as outputs are.
    unsigned int seed = 12345;
    for (int k = 0; k < 8; k++) {
        std::string data;
        data.reserve(4 << 20);
        while (data.size() < (4u << 20)) {
            seed = seed * 1103515245u + 12345u;
            char line[96];
            snprintf(line, sizeof line, "%08u step %u value %.6f\n", (seed >> 8) % 100000000u, (unsigned)data.size(),
                     (double)(seed % 100000) / 7.0);
            data += line;
        }
        std::string path = dir + "\\data" + std::to_string(k) + ".txt";
        if (!write_text(path, data)) {
            o.verdict = FAILED;
            o.detail = "cannot write " + path;
            return o;
        }
        files.push_back(path);
    }
    std::string archive = dir + "\\packed.zip";
    char text[320];
    double pack1 = 0, packn = 0, unpack = 0;
    for (int pass = 0; pass < 2; pass++) {
        ZIP_OPTIONS zo;
        memset(&zo, 0, sizeof zo);
        zo.threads = pass == 0 ? 1 : (int)s.machine.cores;
        auto t0 = std::chrono::steady_clock::now();
        int rc = zip_create(archive, files, zo);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            o.verdict = FAILED;
            o.detail = "packing failed: " + std::to_string(rc);
            return o;
        }
        (pass == 0 ? pack1 : packn) = secs;
    }
    std::string out = dir + "\\unpacked";
    ZIP_OPTIONS zo;
    memset(&zo, 0, sizeof zo);
    zo.threads = (int)s.machine.cores;
    auto t0 = std::chrono::steady_clock::now();
    int rc = zip_extract(archive, out, zo);
    unpack = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long long size = 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(wide_of(archive).c_str(), GetFileExInfoStandard, &data))
        size = ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    remove_tree(dir);
    if (rc != 0) {
        o.verdict = FAILED;
        o.detail = "unpacking failed: " + std::to_string(rc);
        return o;
    }
    snprintf(text, sizeof text,
             "32 MiB in 8 files: packed in %.2f s on 1 thread, %.2f s on %u (x%.1f), to %.1f%%; unpacked in %.2f s",
             pack1, packn, s.machine.cores, packn > 0 ? pack1 / packn : 0.0, 100.0 * (double)size / (32 << 20), unpack);
    o.detail = text;
    return o;
}

struct CHECK {
    const char* name;
    OUTCOME (*run)(const SETUP&);
};

const CHECK CHECKS[] = {
    {"containment: an earlier task's orphan", check_orphan},
    {"containment: a batch file's program", check_batch},
    {"containment: a daemon's child", check_daemon_child},
    {"containment: an abrupt end of vorrin", check_abrupt_end},
    {"suspension: every process stops and runs again", check_suspension},
    {"cpu: the job's own accounting", check_cpu_accounting},
    {"cpu: processes shorter than a pass", check_short_processes},
    {"priority: tasks run in the idle class", check_idle_class},
    {"priority: a task cannot raise its class", check_cannot_raise},
    {"names: beyond ASCII", check_names},
    {"names: a path near the length limit", check_long_path},
    {"names: a short-name alias of init_data.xml", check_short_name_alias},
    {"crash: a task's crash gives a report", check_crash_report},
    {"packing: timing", check_packing},
};

bool selected(const char* name, const std::vector<std::string>& only) {
    if (only.empty()) return true;
    for (const std::string& o : only)
        if (strncmp(name, o.c_str(), o.size()) == 0) return true;
    return false;
}

int usage(const char* problem) {
    if (problem) fprintf(stderr, "slotsim selftest: %s\n", problem);
    fputs(SELFTEST_USAGE, stderr);
    return SLOTSIM_EXIT_USAGE;
}

}  // namespace

int slotsim_selftest(int argc, char** argv) {
    SETUP setup;
    std::string report_path = "slotsim-selftest.txt";
    std::vector<std::string> only;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(SELFTEST_USAGE, stdout);
            return 0;
        }
        if (a == "--list") {
            for (const CHECK& c : CHECKS) printf("%s\n", c.name);
            return 0;
        }
        if (a == "--vorrin" || a == "--fixture" || a == "--report" || a == "--only") {
            if (i + 1 >= argc) return usage((a + " needs a value").c_str());
            std::string v = argv[++i];
            if (a == "--vorrin") setup.vorrin = v;
            else if (a == "--fixture") setup.fixture = v;
            else if (a == "--report") report_path = v;
            else only.push_back(v);
            continue;
        }
        return usage(("unknown option " + a).c_str());
    }
    if (setup.vorrin.empty())
        setup.vorrin = beside_slotsim({"vorrin.exe", "..\\runner\\vorrin.exe", "..\\..\\runner\\vorrin.exe"});
    if (setup.fixture.empty())
        setup.fixture = beside_slotsim({"vorrin_fixture.exe", "examples\\vorrin_fixture.exe",
                                        "..\\..\\tests\\vorrin_fixture.exe"});
    if (setup.vorrin.empty() || !file_there(setup.vorrin)) return usage("vorrin.exe not found (give it with --vorrin)");
    if (setup.fixture.empty() || !file_there(setup.fixture))
        return usage("vorrin_fixture.exe not found (give it with --fixture)");
    setup.vorrin = full_path(setup.vorrin);
    setup.fixture = full_path(setup.fixture);
    bool any = false;
    for (const CHECK& c : CHECKS) any = any || selected(c.name, only);
    if (!any) return usage("no check of that name (slotsim selftest --list)");

    setup.machine = look_at_machine();
    const MACHINE& m = setup.machine;
    std::string head = "slotsim selftest of " + setup.vorrin + "\n";
    head += "machine:  " + m.windows + (m.wine.empty() ? "" : " (Wine " + m.wine + ")") + ", " + std::to_string(m.cores) +
            " logical processors\n";
    head += "slots in: " + m.temp + " (" + m.file_system + ", " +
            (m.short_names ? "makes short 8.3 names" : "makes no short 8.3 names") + ")\n\n";
    printf("%s", head.c_str());
    fflush(stdout);
    std::string table;
    int failed = 0;
    for (const CHECK& c : CHECKS) {
        if (!selected(c.name, only)) continue;
        auto t0 = std::chrono::steady_clock::now();
        OUTCOME o = c.run(setup);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (o.verdict == FAILED) failed++;
        char line[160];
        snprintf(line, sizeof line, "%-50s %-22s (%.0f s)\n", c.name, verdict_text(o.verdict), secs);
        std::string entry = std::string(line) + "    " + o.detail + "\n";
        table += entry;
        printf("%s", entry.c_str());
        fflush(stdout);
    }
    std::string tail = failed ? "\n" + std::to_string(failed) + " check(s) failed\n" : "\nno check failed\n";
    printf("%s", tail.c_str());
    if (!write_text(report_path, head + table + tail)) {
        fprintf(stderr, "slotsim selftest: cannot write the report %s\n", report_path.c_str());
        return 1;
    }
    printf("report:   %s\n", full_path(report_path).c_str());
    fflush(stdout);
    return failed ? 1 : 0;
}
