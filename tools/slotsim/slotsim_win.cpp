// slotsim: plays the volunteer-computing client's part for one slot.  It
// prepares a slot directory with init_data.xml, creates the 8192-byte shared
// segment, starts a program in the slot inside a kill-on-close job object,
// sends heartbeats and control messages on a timeline, drains the status and
// trickle-up channels, and reports the program's full 32-bit exit code, the
// slot's marker files and any process of the job left running.
//
// Under Wine the exit status of a process reaches Linux with its low 8 bits
// only, so tests read the full code from the "exit" JSON event instead.
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "runtime/shm.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/utf8.h"
#include "support/utf8_win.h"
#include "support/winerror.h"
#include "tools/slotsim/slotsim.h"

namespace {

const char USAGE[] =
    "usage: slotsim [options] [--] PROGRAM [ARGS...]\n"
    "       slotsim run [options] JOBDIR      (slotsim run --help)\n"
    "       slotsim check [options] JOBDIR    (slotsim check --help)\n"
    "       slotsim selftest [options]        checks on this PC what Wine cannot show (slotsim selftest --help)\n"
    "  --slot DIR               slot directory (created if missing); default: a fresh temporary one\n"
    "  --init-data FILE         copy FILE as init_data.xml instead of generating one\n"
    "  --no-init-data           write no init_data.xml\n"
    "  --set NAME=VALUE         set an element of the generated init_data.xml (repeatable);\n"
    "                           client_pid=self means slotsim's own pid\n"
    "  --no-shm                 do not create the shared-memory segment\n"
    "  --global-shm             create it as Global\\shm_NAME instead of shm_NAME\n"
    "  --no-heartbeat           send no heartbeat at all\n"
    "  --heartbeat-stop S       stop sending heartbeats at second S\n"
    "  --heartbeat-every S      heartbeat interval in seconds (default 1)\n"
    "  --at S:MSG               at second S send MSG on the control channel: suspend, resume, quit,\n"
    "                           abort, reread_app_info, network_available, or literal text starting with <\n"
    "  --heartbeat-at S:TEXT    send literal TEXT on the heartbeat channel at second S\n"
    "  --trickle-down-at S:TEXT send literal TEXT on the trickle_down channel at second S\n"
    "  --on-file FILE:ACTION    once FILE (a path relative to the slot) exists, send ACTION on the\n"
    "                           control channel (a name or text as for --at), or: kill, kill-tree\n"
    "  --hold-status-until FILE leave the status channel unread until FILE exists in the slot\n"
    "  --kill-at S              terminate the program at second S (a crash; exit code 1)\n"
    "  --kill-tree-at S         terminate the program and its whole process tree at second S\n"
    "  --client-exit-at S       start a stand-in client process, give its id as client_pid, and end\n"
    "                           it at second S (the program's client-alive check then fails)\n"
    "  --timeout S              after S seconds (default 300) kill the tree and report a timeout\n"
    "  --json FILE              append one JSON object per line to FILE\n"
    "  --quiet                  no readable lines on stdout\n"
    "  --stray-wait S           how long after the program's end to wait for its processes to go before\n"
    "                           the rest count as stray (default 2)\n";

const int EXIT_USAGE = SLOTSIM_EXIT_USAGE;
const int EXIT_START_FAILED = SLOTSIM_EXIT_START_FAILED;
const UINT KILL_EXIT_CODE = 1;  // exit code given to a program that slotsim terminates

FILE* g_json = nullptr;
bool g_quiet = false;
SIM_OBSERVER* g_observer = nullptr;  // hooks of the running simulation, or null
LARGE_INTEGER g_freq, g_start;

double elapsed() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)(now.QuadPart - g_start.QuadPart) / (double)g_freq.QuadPart;
}

// JSON string body: quotes, backslashes and control characters escaped;
// bytes of 128 and above are taken as Latin-1 so the output stays valid UTF-8.
std::string json_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

void json_line(const std::string& body) {
    if (!g_json) return;
    fprintf(g_json, "{\"t\":%.3f,%s}\n", elapsed(), body.c_str());
    fflush(g_json);
}

void readable(const char* fmt, const std::string& text) {
    if (g_quiet) return;
    std::string shown = text;
    for (char& c : shown)
        if (c == '\n' || c == '\r') c = ' ';
    printf("[%8.3f] ", elapsed());
    printf(fmt, shown.c_str());
    printf("\n");
    fflush(stdout);
}

bool parse_seconds(const char* text, double& out) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

// "S:TEXT"; MSG names expand to their control tags when names_allowed.
// A control message given by name ("suspend" is "<suspend/>") or as literal
// text starting with '<'; false for anything else.
bool control_text(std::string& msg) {
    static const char* const names[] = {"suspend", "resume", "quit", "abort", "reread_app_info",
                                        "network_available"};
    for (const char* n : names)
        if (msg == n) {
            msg = std::string("<") + n + "/>";
            return true;
        }
    return !msg.empty() && msg[0] == '<';
}

bool parse_timed(const char* arg, bool names_allowed, TIMED_MESSAGE& out) {
    const char* colon = strchr(arg, ':');
    if (!colon) return false;
    std::string when(arg, colon - arg);
    if (!parse_seconds(when.c_str(), out.at)) return false;
    std::string msg = colon + 1;
    if (names_allowed && !control_text(msg)) return false;
    out.text = msg;
    return true;
}

// FILE:ACTION of --on-file.  The file name is relative to the slot, so the
// first colon ends it.
bool parse_file_trigger(const char* arg, FILE_TRIGGER& out) {
    const char* colon = strchr(arg, ':');
    if (!colon || colon == arg) return false;
    out.file = std::string(arg, colon - arg);
    std::string action = colon + 1;
    if (action == "kill") {
        out.kill = true;
    } else if (action == "kill-tree") {
        out.kill_tree = true;
    } else {
        if (!control_text(action)) return false;
        out.text = action;
    }
    return true;
}

int usage(const char* problem) {
    if (problem) fprintf(stderr, "slotsim: %s\n", problem);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// Returns 0, -1 after --help printed the usage on stdout, or EXIT_USAGE
// after printing the usage on stderr.
int parse_options(int argc, char** argv, SIM_OPTIONS& o) {
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') break;  // PROGRAM
        if (a == "--help") {
            fputs(USAGE, stdout);
            return -1;
        }
        std::string problem;
        int got = parse_sim_option(argc, argv, i, o, problem);
        if (got < 0) return usage(problem.c_str());
        if (got == 0) return usage(("unknown option " + a).c_str());
    }
    if (o.no_init_data && !o.init_data_file.empty()) return usage("--no-init-data and --init-data exclude each other");
    const char* client_problem = client_exit_problem(o);
    if (client_problem) return usage(client_problem);
    for (; i < argc; i++) o.program.push_back(argv[i]);
    if (o.program.empty()) return usage("no PROGRAM given");
    sort_timelines(o);
    return 0;
}

bool make_dirs(const std::string& path) {
    if (CreateDirectoryW(wide_of(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) return false;
    if (!make_dirs(path.substr(0, cut))) return false;
    return CreateDirectoryW(wide_of(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool file_exists(const std::string& p) {
    return GetFileAttributesW(wide_of(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The comm_obj_name of a given init_data.xml as the runtime reads it (with
// the records reader, whose messages about a malformed file go to stderr),
// or empty when the file cannot be opened or names none.
std::string comm_obj_name_of(const std::string& path) {
    FILE* f = open_path(path.c_str(), "rb");  // binary, as the runtime reads it
    if (!f) return "";
    APP_INIT_DATA* data = new APP_INIT_DATA();  // tens of kilobytes: not on the stack
    clear_init_data(*data);
    // A document that ends early still gives the name read before its end.
    parse_init_data_file(f, *data);
    fclose(f);
    std::string name = data->comm_obj_name;
    free_init_data(*data);
    delete data;
    return name;
}

// The texts are UTF-8, as the declaration says: a slot or project folder
// beyond the ANSI code page reaches the runtime whole.
bool write_init_data(const std::string& path, const std::vector<std::pair<std::string, std::string>>& items) {
    FILE* f = open_path(path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n");
    for (const auto& it : items) fprintf(f, "<%s>%s</%s>\n", it.first.c_str(), it.second.c_str(), it.first.c_str());
    fprintf(f, "</app_init_data>\n");
    return fclose(f) == 0;
}

// Drains one application-to-client channel into events.
void drain(SHM_CHANNEL& ch, const char* event) {
    char buf[SHM_CHANNEL_SIZE];
    while (ch.receive(buf)) {
        std::string text = buf;
        std::string body = std::string("\"event\":\"") + event + "\",\"text\":\"" + json_escape(text) + "\"";
        if (strcmp(event, "status") == 0) {
            static const char* const tags[] = {"current_cpu_time", "checkpoint_cpu_time", "fraction_done"};
            for (const char* tag : tags) {
                std::string open = std::string("<") + tag + ">";
                const char* p = strstr(buf, open.c_str());
                if (!p) continue;
                p += open.size();
                char* end = nullptr;
                double v = strtod(p, &end);
                if (end == p || !isfinite(v)) continue;
                char num[64];
                snprintf(num, sizeof num, ",\"%s\":%.9g", tag, v);
                body += num;
            }
        }
        json_line(body);
        readable((std::string(event) + ": %s").c_str(), text);
        if (g_observer && strcmp(event, "status") == 0) g_observer->status(elapsed(), buf);
    }
}

// Sends the first due message of a queue when the channel is free.
void send_due(std::vector<TIMED_MESSAGE>& queue, size_t& next, SHM_CHANNEL& ch, double t, const char* event) {
    while (next < queue.size() && queue[next].at <= t) {
        if (!ch.send(queue[next].text.c_str())) return;  // still full: try again next round
        json_line(std::string("\"event\":\"") + event + "\",\"text\":\"" + json_escape(queue[next].text) + "\"");
        readable((std::string(event) + ": %s").c_str(), queue[next].text);
        if (g_observer && strcmp(event, "control_sent") == 0) g_observer->control_sent(elapsed(), queue[next].text);
        next++;
    }
}

// Ids of the processes alive in the job, or, when the job could not hold the
// program, of its descendants by parent links.
std::vector<unsigned int> live_job_processes(const PROCESS_GROUP& job, bool in_job, DWORD program_pid) {
    std::vector<unsigned int> pids;
    if (in_job) {
        // The whole list, however long (see group_process_ids).
        group_process_ids(job, pids);
    } else {
        PROCESS_TABLE table;
        build_process_table(table);
        collect_descendants(table, program_pid, pids);
    }
    std::vector<unsigned int> alive;
    for (unsigned int pid : pids) {
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
        if (!h) continue;
        if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) alive.push_back(pid);
        CloseHandle(h);
    }
    return alive;
}

// Starts this program again as the stand-in client, in a job of its own
// that ends it when the last handle closes (slotsim's end, however it
// comes).  True with both handles set; false after a message.
bool start_stand_in_client(HANDLE& process, PROCESS_GROUP& job) {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) {
        fprintf(stderr, "slotsim: cannot find its own program for the stand-in client\n");
        return false;
    }
    // Without a job the client still runs; it then only ends with slotsim's
    // own end of it.
    group_create(job, true);
    std::string cmd;
    append_quoted_arg(cmd, utf8_of(self));
    append_quoted_arg(cmd, SLOTSIM_STAND_IN_CLIENT);
    std::wstring wcmd = wide_of(cmd);
    std::vector<wchar_t> buf(wcmd.begin(), wcmd.end());
    buf.push_back(L'\0');
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
        DWORD err = GetLastError();
        fprintf(stderr, "slotsim: cannot start the stand-in client %s (%s)\n", cmd.c_str(), error_text(err).c_str());
        group_close(job);
        return false;
    }
    group_assign(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    return true;
}

void kill_tree(const PROCESS_GROUP& job, bool in_job, HANDLE process, DWORD program_pid) {
    // Descendants first, from a snapshot taken while the program still lives
    // (so that its children can be found by parent id even outside the job).
    PROCESS_TABLE table;
    build_process_table(table);
    std::vector<unsigned int> desc;
    collect_descendants(table, program_pid, desc);
    TerminateProcess(process, KILL_EXIT_CODE);
    if (in_job) TerminateJobObject((HANDLE)job.handle, KILL_EXIT_CODE);
    terminate_processes(desc);
}

}  // namespace

std::string error_text(unsigned long code) {
    char text[512];
    format_windows_error(code, text, sizeof text);
    // The system's text ends in a line break, and "(0x2)" follows it.
    std::string t = text;
    size_t cut = t.find_first_of("\r\n");
    if (cut != std::string::npos) t.erase(cut);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t == "(unknown error)") t = "no text for it";
    else if (t.size() > 6 && t.compare(t.size() - 1, 1, ")") == 0 && t.rfind(" (0x") != std::string::npos)
        t.erase(t.rfind(" (0x"));
    return "error " + std::to_string(code) + ": " + t;
}

int parse_sim_option(int argc, char** argv, int& i, SIM_OPTIONS& o, std::string& problem) {
    std::string a = argv[i];
    const char* v = nullptr;
    double d = 0;
    TIMED_MESSAGE m;
    auto need = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    FILE_TRIGGER trigger;
    if (a == "--no-init-data") o.no_init_data = true;
    else if (a == "--no-shm") o.no_shm = true;
    else if (a == "--global-shm") o.global_shm = true;
    else if (a == "--no-heartbeat") o.heartbeat = false;
    else if (a == "--quiet") o.quiet = true;
    else if (a == "--slot" || a == "--init-data" || a == "--json" || a == "--set") {
        if (!(v = need())) {
            problem = a + " needs a value";
            return -1;
        }
        if (a == "--slot") o.slot = v;
        else if (a == "--init-data") o.init_data_file = v;
        else if (a == "--json") o.json_file = v;
        else {
            const char* eq = strchr(v, '=');
            if (!eq || eq == v) {
                problem = "--set needs NAME=VALUE";
                return -1;
            }
            o.sets.emplace_back(std::string(v, eq - v), std::string(eq + 1));
        }
    } else if (a == "--heartbeat-stop" || a == "--heartbeat-every" || a == "--kill-at" ||
               a == "--kill-tree-at" || a == "--timeout" || a == "--stray-wait" || a == "--client-exit-at") {
        if (!(v = need()) || !parse_seconds(v, d)) {
            problem = a + " needs a number of seconds";
            return -1;
        }
        if (a == "--heartbeat-stop") o.heartbeat_stop = d;
        else if (a == "--heartbeat-every") {
            if (d <= 0) {
                problem = "--heartbeat-every needs a positive number";
                return -1;
            }
            o.heartbeat_every = d;
        } else if (a == "--kill-at") o.kill_at = d;
        else if (a == "--kill-tree-at") o.kill_tree_at = d;
        else if (a == "--client-exit-at") o.client_exit_at = d;
        else if (a == "--timeout") o.timeout = d;
        else o.stray_wait = d;
    } else if (a == "--on-file") {
        if (!(v = need()) || !parse_file_trigger(v, trigger)) {
            problem = a + " needs FILE:ACTION (a control message, kill or kill-tree)";
            return -1;
        }
        o.on_file.push_back(trigger);
    } else if (a == "--hold-status-until") {
        if (!(v = need()) || !*v) {
            problem = a + " needs a file name";
            return -1;
        }
        o.hold_status_until = v;
    } else if (a == "--at" || a == "--heartbeat-at" || a == "--trickle-down-at") {
        if (!(v = need()) || !parse_timed(v, a == "--at", m)) {
            problem = a + " needs S:MESSAGE";
            return -1;
        }
        if (a == "--at") o.control.push_back(m);
        else if (a == "--heartbeat-at") o.heartbeat_msgs.push_back(m);
        else o.trickle_down.push_back(m);
    } else {
        return 0;
    }
    return 1;
}

const char* client_exit_problem(const SIM_OPTIONS& o) {
    if (o.client_exit_at < 0) return nullptr;
    if (o.no_init_data || !o.init_data_file.empty())
        return "--client-exit-at needs the generated init_data.xml (its client_pid names the stand-in)";
    for (const auto& s : o.sets)
        if (s.first == "client_pid") return "--client-exit-at and --set client_pid=... exclude each other";
    return nullptr;
}

void sort_timelines(SIM_OPTIONS& o) {
    auto by_time = [](const TIMED_MESSAGE& x, const TIMED_MESSAGE& y) { return x.at < y.at; };
    std::stable_sort(o.control.begin(), o.control.end(), by_time);
    std::stable_sort(o.heartbeat_msgs.begin(), o.heartbeat_msgs.end(), by_time);
    std::stable_sort(o.trickle_down.begin(), o.trickle_down.end(), by_time);
}

// The standard streams of a program whose output goes to a file: that file
// for output and error, the null device for input, and an attribute list
// that lets the child inherit these two handles and no other of slotsim's.
struct PROGRAM_STREAMS {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    HANDLE inherited[2] = {nullptr, nullptr};

    // Creates path anew and opens the null device, both inheritable.  False
    // after a message.
    bool open(const std::string& path) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        output = CreateFileW(wide_of(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            output = nullptr;
            fprintf(stderr, "slotsim: cannot create %s (%s)\n", path.c_str(), error_text(err).c_str());
            return false;
        }
        input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (input == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            input = nullptr;
            fprintf(stderr, "slotsim: cannot open the null device (%s)\n", error_text(err).c_str());
            close();
            return false;
        }
        return true;
    }

    // The list that limits inheritance to the two handles; false when the
    // system has none (the child then inherits every inheritable handle,
    // and slotsim makes no other one).
    bool limit_inheritance() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes = (LPPROC_THREAD_ATTRIBUTE_LIST)HeapAlloc(GetProcessHeap(), 0, size);
        if (!attributes) return false;
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
            HeapFree(GetProcessHeap(), 0, attributes);
            attributes = nullptr;
            return false;
        }
        inherited[0] = input;
        inherited[1] = output;
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                       nullptr, nullptr)) {
            close_attributes();
            return false;
        }
        return true;
    }

    void close_attributes() {
        if (!attributes) return;
        DeleteProcThreadAttributeList(attributes);
        HeapFree(GetProcessHeap(), 0, attributes);
        attributes = nullptr;
    }

    // The child has its own copies once it is created.
    void close() {
        close_attributes();
        if (input) CloseHandle(input);
        if (output) CloseHandle(output);
        input = output = nullptr;
    }

    ~PROGRAM_STREAMS() { close(); }
};

namespace {

// What one simulation holds from its start to its end: the caller's
// options, observer and result, and every resource it opens on the way.
// simulation_release closes whatever of it is open, so that each step can
// simply return its result.
struct SIMULATION {
    SIM_OPTIONS& o;
    SIM_OBSERVER* observer;
    SIM_RESULT& result;
    unsigned long long stamp = 0;      // start time, for the fresh slot's and the segment's names
    HANDLE client = nullptr;           // the stand-in client (--client-exit-at); null: none or ended
    PROCESS_GROUP client_job;            // its kill-on-close job
    std::string comm_obj_name;         // the segment's base name, as init_data.xml gives it
    HANDLE mapping = nullptr;          // the segment's mapping; null: none
    CLIENT_SHM* shm = nullptr;         // its view; null: none (--no-shm)
    std::string shm_name;              // its full name; empty: none
    PROCESS_GROUP job;                   // the kill-on-close job of every process of the run
    bool in_job = false;               // the program went into the job
    PROCESS_INFORMATION pi;            // the program; hProcess null until it starts
    bool killed = false;               // a kill option ended the program
    bool timed_out = false;            // --timeout ended it

    SIMULATION(SIM_OPTIONS& options, SIM_OBSERVER* obs, SIM_RESULT& res) : o(options), observer(obs), result(res) {
        memset(&pi, 0, sizeof pi);
    }
};

int open_json_file(SIMULATION& s) {
    if (s.o.json_file.empty()) return 0;
    g_json = open_path(s.o.json_file.c_str(), "a");
    if (!g_json) {
        fprintf(stderr, "slotsim: cannot open %s for appending\n", s.o.json_file.c_str());
        return EXIT_USAGE;
    }
    return 0;
}

// The slot: the one given (made with its parents when missing), or a fresh
// temporary one.
int make_slot(SIMULATION& s) {
    SIM_OPTIONS& o = s.o;
    if (o.slot.empty()) {
        wchar_t wtmp[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, wtmp);
        std::string tmp = n > 0 && n < MAX_PATH ? utf8_of(wtmp) : std::string(".\\");
        for (int k = 0; k < 1000 && o.slot.empty(); k++) {
            char name[64];
            snprintf(name, sizeof name, "slotsim_%lu_%llu_%d", GetCurrentProcessId(), s.stamp, k);
            if (CreateDirectoryW(wide_of(tmp + name).c_str(), nullptr)) o.slot = tmp + name;
        }
        if (o.slot.empty()) {
            fprintf(stderr, "slotsim: cannot create a temporary slot directory\n");
            return EXIT_START_FAILED;
        }
    } else if (!make_dirs(o.slot)) {
        fprintf(stderr, "slotsim: cannot create slot directory %s (%s)\n", o.slot.c_str(),
                error_text(GetLastError()).c_str());
        return EXIT_START_FAILED;
    }
    o.slot = full_path(o.slot);
    if (!g_quiet) printf("slotsim: slot %s\n", o.slot.c_str());
    return 0;
}

// Ends the stand-in client, once.
void end_client(SIMULATION& s) {
    if (s.client) {
        TerminateProcess(s.client, KILL_EXIT_CODE);
        CloseHandle(s.client);
        s.client = nullptr;
    }
    group_close(s.client_job);
}

// init_data.xml (copied, generated or none) and the segment name it gives.
int write_slot_init_data(SIMULATION& s) {
    const SIM_OPTIONS& o = s.o;
    char default_name[64];
    snprintf(default_name, sizeof default_name, "slotsim_%lu_%llu", GetCurrentProcessId(), s.stamp);
    s.comm_obj_name = default_name;
    for (const auto& set : o.sets)
        if (set.first == "comm_obj_name") s.comm_obj_name = set.second;
    std::string init_path = o.slot + "\\init_data.xml";
    if (!o.init_data_file.empty()) {
        if (!CopyFileW(wide_of(o.init_data_file).c_str(), wide_of(init_path).c_str(), FALSE)) {
            fprintf(stderr, "slotsim: cannot copy %s to %s (%s)\n", o.init_data_file.c_str(),
                    init_path.c_str(), error_text(GetLastError()).c_str());
            return EXIT_START_FAILED;
        }
        std::string given = comm_obj_name_of(init_path);
        if (!given.empty()) s.comm_obj_name = given;
    } else if (!o.no_init_data) {
        char pid_text[32];
        snprintf(pid_text, sizeof pid_text, "%lu", GetCurrentProcessId());
        char client_pid[32] = "0";
        if (s.client) snprintf(client_pid, sizeof client_pid, "%lu", GetProcessId(s.client));
        std::vector<std::pair<std::string, std::string>> items = {
            {"major_version", "7"},      {"minor_version", "2"},        {"release", "4"},
            {"app_version", "100"},      {"app_name", "slotsim_app"},   {"project_dir", o.slot},
            {"wu_name", "slotsim_wu"},   {"result_name", "slotsim_wu_0"}, {"slot", "0"},
            {"comm_obj_name", s.comm_obj_name}, {"client_pid", client_pid}, {"wu_cpu_time", "0"},
            {"fraction_done_start", "0"}, {"fraction_done_end", "1"},  {"checkpoint_period", "300"},
        };
        for (const auto& set : o.sets) {
            std::string value = set.second;
            if (set.first == "client_pid" && value == "self") value = pid_text;
            bool found = false;
            for (auto& it : items)
                if (it.first == set.first) {
                    it.second = value;
                    found = true;
                }
            if (!found) items.emplace_back(set.first, value);
        }
        if (!write_init_data(init_path, items)) {
            fprintf(stderr, "slotsim: cannot write %s\n", init_path.c_str());
            return EXIT_START_FAILED;
        }
    }
    return 0;
}

// The segment, zero-filled by the system, before the program starts.
int create_segment(SIMULATION& s) {
    if (s.o.no_shm) return 0;
    // Named by the runtime's own rule, which refuses a base name longer
    // than 255 characters rather than cut it: the program could then
    // never attach.
    char name[SHM_NAME_MAX];
    if (make_shm_name(s.comm_obj_name.c_str(), name, sizeof name) != 0) {
        fprintf(stderr, "slotsim: comm_obj_name has %u characters, more than a segment name takes (%d)\n",
                (unsigned)s.comm_obj_name.size(), (int)SHM_BASE_NAME_MAX);
        return EXIT_START_FAILED;
    }
    s.shm_name = std::string(s.o.global_shm ? "Global\\" : "") + name;
    s.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, SHM_SEGMENT_SIZE,
                                   wide_of(s.shm_name).c_str());
    if (!s.mapping) {
        DWORD err = GetLastError();
        fprintf(stderr, "slotsim: cannot create shared memory %s (%s)\n", s.shm_name.c_str(), error_text(err).c_str());
        return EXIT_START_FAILED;
    }
    s.shm = (CLIENT_SHM*)MapViewOfFile(s.mapping, FILE_MAP_ALL_ACCESS, 0, 0, SHM_SEGMENT_SIZE);
    if (!s.shm) {
        DWORD err = GetLastError();
        fprintf(stderr, "slotsim: cannot map shared memory %s (%s)\n", s.shm_name.c_str(), error_text(err).c_str());
        return EXIT_START_FAILED;
    }
    return 0;
}

// Starts the program suspended, puts it into the run's job and lets it go;
// times count from here.
int start_program(SIMULATION& s) {
    const SIM_OPTIONS& o = s.o;
    // Every process of the job lives in this job object; closing its last
    // handle (slotsim's end, however it comes) kills whatever is left.
    // Without one the run goes on, and its processes are found by parent
    // links (live_job_processes).
    group_create(s.job, true);

    std::string cmd;
    for (const auto& a : o.program) append_quoted_arg(cmd, a);
    std::wstring wcmd = wide_of(cmd);
    std::vector<wchar_t> cmdbuf(wcmd.begin(), wcmd.end());
    cmdbuf.push_back(L'\0');
    PROGRAM_STREAMS streams;
    if (!o.program_output.empty() && !streams.open(o.program_output)) return EXIT_START_FAILED;
    STARTUPINFOEXW si;
    memset(&si, 0, sizeof si);
    si.StartupInfo.cb = sizeof si;
    DWORD flags = CREATE_SUSPENDED;
    if (streams.output) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = streams.input;
        si.StartupInfo.hStdOutput = streams.output;
        si.StartupInfo.hStdError = streams.output;
        if (streams.limit_inheritance()) {
            si.lpAttributeList = streams.attributes;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    BOOL created = CreateProcessW(nullptr, cmdbuf.data(), nullptr, nullptr, streams.output != nullptr, flags,
                                  nullptr, wide_of(o.slot).c_str(), &si.StartupInfo, &pi);
    DWORD create_error = GetLastError();
    streams.close();
    if (!created) {
        fprintf(stderr, "slotsim: cannot start %s (%s)\n", cmd.c_str(), error_text(create_error).c_str());
        json_line("\"event\":\"start_failed\",\"error\":" + std::to_string(create_error));
        return EXIT_START_FAILED;
    }
    s.pi = pi;
    s.in_job = group_assign(s.job, pi.hProcess) == 0;
    QueryPerformanceCounter(&g_start);  // times count from the program's start
    // The wall clock at t = 0, so that the times of the record can be set
    // beside clock times that a program writes (its "stamp" lines, say).
    FILETIME start_wall;
    GetSystemTimePreciseAsFileTime(&start_wall);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    s.pi.hThread = nullptr;
    ULARGE_INTEGER wall;
    wall.LowPart = start_wall.dwLowDateTime;
    wall.HighPart = start_wall.dwHighDateTime;
    char wall_text[48];
    snprintf(wall_text, sizeof wall_text, "%.6f", (double)wall.QuadPart * 1e-7 - 11644473600.0);
    json_line("\"event\":\"start\",\"slot\":\"" + json_escape(o.slot) + "\",\"pid\":" +
              std::to_string(pi.dwProcessId) + ",\"shm\":\"" + json_escape(s.shm_name) + "\",\"wall\":" + wall_text);
    readable("start: %s", "pid " + std::to_string(pi.dwProcessId) + " shm " + (s.shm_name.empty() ? "(none)" : s.shm_name));
    return 0;
}

void kill_program(SIMULATION& s, bool tree, double t, const char* why) {
    if (tree) {
        kill_tree(s.job, s.in_job, s.pi.hProcess, s.pi.dwProcessId);
    } else {
        TerminateProcess(s.pi.hProcess, KILL_EXIT_CODE);
    }
    s.killed = true;
    json_line(std::string("\"event\":\"killed\",\"tree\":") + (tree ? "true" : "false"));
    readable("killed%s", tree ? " (tree)" : "");
    if (s.observer) s.observer->killed(t, why);
}

// The rounds of the client's part, about every 50 ms, until the program
// has ended: file triggers, the channels, the observer, the timed kills.
void run_rounds(SIMULATION& s) {
    SIM_OPTIONS& o = s.o;
    size_t next_control = 0, next_hb = 0, next_td = 0, next_now = 0;
    std::vector<TIMED_MESSAGE> control_now;  // the observer's requests, in order
    double next_heartbeat = 0;
    bool hold_status = !o.hold_status_until.empty();
    for (;;) {
        double t = elapsed();
        // Files that the program or a test makes in the slot, in the order
        // given; each acts once.
        for (FILE_TRIGGER& trig : o.on_file) {
            if (trig.fired || !file_exists(o.slot + "\\" + trig.file)) continue;
            trig.fired = true;
            json_line("\"event\":\"file_seen\",\"file\":\"" + json_escape(trig.file) + "\"");
            readable("file seen: %s", trig.file);
            if (!trig.text.empty()) {
                control_now.push_back(TIMED_MESSAGE{t, trig.text});
            } else if (!s.killed) {
                kill_program(s, trig.kill_tree, t, "--on-file");
            }
        }
        if (hold_status && file_exists(o.slot + "\\" + o.hold_status_until)) {
            hold_status = false;
            json_line("\"event\":\"status_released\"");
            readable("status channel read from now on%s", "");
        }
        if (CLIENT_SHM* shm = s.shm) {
            if (o.heartbeat && t >= next_heartbeat) {
                if (o.heartbeat_stop < 0 || t < o.heartbeat_stop) shm->heartbeat.send("<heartbeat/>");
                while (next_heartbeat <= t) next_heartbeat += o.heartbeat_every;
            }
            send_due(o.heartbeat_msgs, next_hb, shm->heartbeat, t, "heartbeat_sent");
            send_due(o.control, next_control, shm->control, t, "control_sent");
            send_due(control_now, next_now, shm->control, t, "control_sent");
            send_due(o.trickle_down, next_td, shm->trickle_down, t, "trickle_down_sent");
            if (!hold_status) drain(shm->status, "status");
            drain(shm->trickle_up, "trickle_up");
        }
        if (s.observer) {
            std::vector<std::string> asked;
            s.observer->tick(t, asked);
            for (const std::string& text : asked) control_now.push_back(TIMED_MESSAGE{t, text});
        }
        if (s.client && t >= o.client_exit_at) {
            end_client(s);
            json_line("\"event\":\"client_ended\"");
            readable("client ended%s", "");
            if (s.observer) s.observer->client_ended(t);
        }
        if (!s.killed && o.kill_at >= 0 && t >= o.kill_at) kill_program(s, false, t, "--kill-at");
        if (!s.killed && o.kill_tree_at >= 0 && t >= o.kill_tree_at) kill_program(s, true, t, "--kill-tree-at");
        if (!s.timed_out && t >= o.timeout) {
            kill_tree(s.job, s.in_job, s.pi.hProcess, s.pi.dwProcessId);
            s.timed_out = true;
            json_line("\"event\":\"timeout\"");
            readable("timeout%s", "");
            if (s.observer) s.observer->killed(t, "--timeout");
        }
        if (WaitForSingleObject(s.pi.hProcess, 50) == WAIT_OBJECT_0) break;
    }
    // A status sent right before the end is still in the channel.
    if (s.shm) {
        drain(s.shm->status, "status");
        drain(s.shm->trickle_up, "trickle_up");
    }
}

// After the program's end: its exit code, the job's CPU seconds, the
// strays (reported and ended), the slot's markers, and the exit event.
void finish_run(SIMULATION& s) {
    SIM_RESULT& result = s.result;
    DWORD code = 0;
    GetExitCodeProcess(s.pi.hProcess, &code);
    result.wall = elapsed();
    unsigned long total = 0, active = 0;
    double seconds = 0;
    double job_cpu = -1;
    if (s.in_job && group_accounting(s.job, &total, &active, &seconds) == 0) job_cpu = seconds;

    // Whatever of the job outlives the program is a stray; report and end it.
    // Processes that the program's end takes with it (a job of its own with
    // kill-on-close) may take a moment to go, so the look waits for them,
    // at most stray_wait seconds.
    std::vector<unsigned int> stray;
    ULONGLONG stray_deadline = GetTickCount64() + (ULONGLONG)(s.o.stray_wait * 1000);
    for (;;) {
        stray = live_job_processes(s.job, s.in_job, s.pi.dwProcessId);
        if (stray.empty() || GetTickCount64() >= stray_deadline) break;
        Sleep(20);
    }
    std::string stray_json = "[";
    if (!stray.empty()) {
        PROCESS_TABLE table;
        build_process_table(table);
        for (size_t i = 0; i < stray.size(); i++) {
            auto it = table.find(stray[i]);
            std::string image = it != table.end() ? it->second.image_name : "";
            if (i) stray_json += ",";
            stray_json += "{\"pid\":" + std::to_string(stray[i]) + ",\"image\":\"" + json_escape(image) + "\"}";
            result.stray_names.push_back(std::to_string(stray[i]) + " " + image);
            readable("stray: %s", "pid " + std::to_string(stray[i]) + " " + image);
        }
        if (s.in_job) TerminateJobObject((HANDLE)s.job.handle, KILL_EXIT_CODE);
        terminate_processes(stray);
    }
    stray_json += "]";

    const std::string& slot = s.o.slot;
    bool finish_called = file_exists(slot + "\\" FINISH_MARKER_NAME);
    bool lockfile = file_exists(slot + "\\" LOCKFILE_NAME);
    bool temporary_exit = file_exists(slot + "\\" TEMPORARY_EXIT_NAME);
    char line[512];
    snprintf(line, sizeof line,
             "\"event\":\"exit\",\"code\":%lu,\"signed_code\":%ld,\"finish_called\":%s,\"lockfile\":%s,"
             "\"temporary_exit\":%s,\"timed_out\":%s,\"stray\":",
             (unsigned long)code, (long)(int32_t)code, finish_called ? "true" : "false",
             lockfile ? "true" : "false", temporary_exit ? "true" : "false", s.timed_out ? "true" : "false");
    json_line(line + stray_json);
    if (!g_quiet) {
        printf("[%8.3f] exit: code %lu (0x%08lX)%s; finish_called %s, lockfile %s, temporary_exit %s, %u stray\n",
               elapsed(), (unsigned long)code, (unsigned long)code, s.timed_out ? ", timed out" : "",
               finish_called ? "yes" : "no", lockfile ? "yes" : "no", temporary_exit ? "yes" : "no",
               (unsigned)stray.size());
        fflush(stdout);
    }
    result.slot = slot;
    result.code = code;
    result.killed = s.killed;
    result.timed_out = s.timed_out;
    result.finish_called = finish_called;
    result.lockfile = lockfile;
    result.temporary_exit = temporary_exit;
    result.stray = stray.size();
    result.job_cpu = job_cpu;
}

// Closes everything the simulation opened, whichever step it stopped at.
// The job closes before the stand-in client ends: a program that never
// started leaves an empty job.
void simulation_release(SIMULATION& s) {
    if (g_json) fclose(g_json);
    g_json = nullptr;
    g_observer = nullptr;
    if (s.pi.hThread) CloseHandle(s.pi.hThread);
    if (s.pi.hProcess) CloseHandle(s.pi.hProcess);
    s.pi.hThread = s.pi.hProcess = nullptr;
    group_close(s.job);
    end_client(s);
    if (s.shm) UnmapViewOfFile(s.shm);
    if (s.mapping) CloseHandle(s.mapping);
    s.shm = nullptr;
    s.mapping = nullptr;
}

}  // namespace

// One path out: each step runs only when the steps before it succeeded, and
// simulation_release closes whatever was opened, on success and failure
// alike.
int simulate(SIM_OPTIONS& o, SIM_OBSERVER* observer, SIM_RESULT& result) {
    g_quiet = o.quiet;
    g_observer = observer;
    result = SIM_RESULT();
    QueryPerformanceFrequency(&g_freq);
    QueryPerformanceCounter(&g_start);
    SIMULATION s(o, observer, result);
    s.stamp = GetTickCount64();

    int rc = open_json_file(s);
    if (rc == 0) rc = make_slot(s);
    // The stand-in client: a copy of slotsim that waits to be ended, in a
    // kill-on-close job of its own so that it never outlives slotsim.  Its
    // id goes into the init data as client_pid.
    if (rc == 0 && o.client_exit_at >= 0 && !start_stand_in_client(s.client, s.client_job)) rc = EXIT_START_FAILED;
    if (rc == 0) rc = write_slot_init_data(s);
    if (rc == 0 && observer && !observer->slot_ready(o.slot)) rc = EXIT_START_FAILED;
    if (rc == 0) rc = create_segment(s);
    if (rc == 0) rc = start_program(s);
    if (rc == 0) {
        run_rounds(s);
        finish_run(s);
    }
    simulation_release(s);
    return rc;
}

int main(int argc, char** argv) {
    // Every word in UTF-8, as the runner takes its texts: a slot, job or
    // program path beyond the ANSI code page stays whole.
    utf8_arguments(argc, argv);
    // The command words; any other first word is the program of the plain
    // form (a program really named "run" or "check" goes after "--").  The
    // stand-in client only waits for its end.
    if (argc == 2 && strcmp(argv[1], SLOTSIM_STAND_IN_CLIENT) == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "run") == 0) return slotsim_run(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "check") == 0) return slotsim_check(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "selftest") == 0) return slotsim_selftest(argc - 2, argv + 2);
    SIM_OPTIONS o;
    int rc = parse_options(argc, argv, o);
    if (rc < 0) return 0;  // --help
    if (rc != 0) return rc;
    SIM_RESULT result;
    rc = simulate(o, nullptr, result);
    if (rc != 0) return rc;
    return (int)result.code;
}
