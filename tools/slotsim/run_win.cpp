// "slotsim run": a job directory run by vorrin.exe in a fresh slot, the way a
// project administrator tries a job before sending it out.  The job is
// copied into the slot, the runner is started under the simulated client, a
// live status line follows the run (task, progress, CPU time, state, elapsed
// time), keys pass suspend/resume/quit/abort on, and a summary explains the
// outcome.  Optionally the run is drawn as an SVG timeline.
#include <windows.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "records/init_data.h"
#include "runner/run.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/utf8_win.h"
#include "support/xml.h"
#include "tools/slotsim/slotsim.h"
#include "tools/slotsim/timeline.h"

namespace {

const char RUN_USAGE[] =
    "usage: slotsim run [options] JOBDIR\n"
    "Copies everything in JOBDIR (job.xml, applications, input files) into a fresh slot,\n"
    "starts vorrin.exe there under the simulated client, shows a live status line and\n"
    "ends with a summary.  Keys while it runs (on a console): s suspend, r resume,\n"
    "q quit, a abort.  Exit status: vorrin's.\n"
    "  --with FILE        also copy FILE into the slot (repeatable), e.g. the application\n"
    "  --vorrin PATH      the runner to start (default: vorrin.exe next to slotsim.exe\n"
    "                     or in the build tree's runner folder)\n"
    "  --arg WORD         append WORD to vorrin's command line (repeatable), e.g. --arg --nthreads --arg 4\n"
    "  --svg FILE         draw the run (fraction done, CPU time, messages, task boundaries) as SVG\n"
    "  --tail N           stderr.txt lines shown when the run failed (default 15)\n"
    "  --timeout S        end the run after S seconds (default: 86400)\n"
    "  and the options of the plain form: --slot DIR, --set NAME=VALUE, --init-data FILE,\n"
    "  --at S:MSG (suspend, resume, quit, abort, ...), --kill-at S, --kill-tree-at S,\n"
    "  --heartbeat-stop S, --no-heartbeat, --json FILE, --quiet (no status line) ...\n"
    "  (see slotsim --help)\n";

int run_usage(const char* problem) {
    if (problem) fprintf(stderr, "slotsim run: %s\n", problem);
    fputs(RUN_USAGE, stderr);
    return SLOTSIM_EXIT_USAGE;
}

// What the job file says that the run's display needs.
struct JOB_OUTLINE {
    bool found = false;      // job.xml exists and is a job document
    int tasks = 0;           // ordinary tasks
    int daemons = 0;         // daemon tasks
    std::string zip_output;  // output archive's name; empty: none
};

// Reads the outline of path with the system's XML reader.  Silent: the
// runner reports every problem of the file itself in stderr.txt, and
// "slotsim check" explains them.
JOB_OUTLINE read_outline(const std::string& path) {
    JOB_OUTLINE out;
    FILE* f = open_path(path.c_str(), "r");
    if (!f) return out;
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    if (xp.open_root("job_desc")) {
        out.found = true;
        while (!xp.next_tag()) {
            if (!xp.at_tag) continue;
            if (xp.match_tag("task")) {
                bool daemon = false;
                while (!xp.next_tag()) {
                    if (xp.match_tag("/task")) break;
                    bool b = false;
                    if (xp.at_tag && xp.read_bool_value("daemon", b)) daemon = b;
                }
                (daemon ? out.daemons : out.tasks)++;
            } else if (xp.match_tag("zip_output")) {
                while (!xp.next_tag()) {
                    if (xp.match_tag("/zip_output")) break;
                    std::string name;
                    if (xp.at_tag && xp.read_string_value("zipfilename", name)) out.zip_output = name;
                }
            }
        }
    }
    fclose(f);
    return out;
}

std::string dir_of(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

std::string base_of(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool is_file(const std::string& p) {
    DWORD a = GetFileAttributesW(wide_of(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_dir(const std::string& p) {
    DWORD a = GetFileAttributesW(wide_of(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Copies the contents of from into to (which exists), subdirectories
// included.  Returns true, or false after a message naming what failed.
bool copy_tree(const std::string& from, const std::string& to) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide_of(from + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return true;  // an empty directory
        fprintf(stderr, "slotsim run: cannot list %s (error %lu)\n", from.c_str(), err);
        return false;
    }
    bool ok = true;
    do {
        std::string name = utf8_of(data.cFileName);
        if (name == "." || name == "..") continue;
        std::string src = from + "\\" + name, dst = to + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!CreateDirectoryW(wide_of(dst).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                fprintf(stderr, "slotsim run: cannot create %s (error %lu)\n", dst.c_str(), GetLastError());
                ok = false;
            } else if (!copy_tree(src, dst)) {
                ok = false;
            }
        } else if (!CopyFileW(wide_of(src).c_str(), wide_of(dst).c_str(), FALSE)) {
            fprintf(stderr, "slotsim run: cannot copy %s to %s (error %lu)\n", src.c_str(), dst.c_str(),
                    GetLastError());
            ok = false;
        }
    } while (ok && FindNextFileW(h, &data));
    FindClose(h);
    return ok;
}

// vorrin.exe beside slotsim.exe, or in the build tree's runner folder
// (build/tools/slotsim/slotsim.exe and build/runner/vorrin.exe).
std::string find_vorrin() {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return "";
    std::string dir = dir_of(utf8_of(self));
    const char* const candidates[] = {"\\vorrin.exe", "\\..\\runner\\vorrin.exe", "\\..\\..\\runner\\vorrin.exe"};
    for (const char* c : candidates) {
        std::string p = dir + c;
        if (is_file(p)) return full_path(p);
    }
    return "";
}

std::string read_small_file(const std::string& path, size_t limit) {
    std::string text;
    FILE* f = open_path(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t got;
    while (text.size() < limit && (got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    fclose(f);
    return text;
}

// The number after <tag> in a status message.
bool status_number(const char* text, const char* tag, double& out) {
    char open[64];
    snprintf(open, sizeof open, "<%s>", tag);
    const char* p = strstr(text, open);
    if (!p) return false;
    p += strlen(open);
    char* end = nullptr;
    double v = strtod(p, &end);
    if (end == p || !isfinite(v)) return false;
    out = v;
    return true;
}

std::string clock_text(double seconds) {
    long s = seconds > 0 ? (long)seconds : 0;
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

// The control message without its brackets ("<suspend/>" -> "suspend").
std::string control_name(const std::string& text) {
    std::string s = text;
    if (s.size() > 3 && s[0] == '<' && s.compare(s.size() - 2, 2, "/>") == 0) s = s.substr(1, s.size() - 3);
    return s;
}

// Follows the run between the simulation's rounds.
class RUN_WATCH : public SIM_OBSERVER {
public:
    RUN_WATCH(const JOB_OUTLINE& job, bool show, bool keys) : job_(job), show_(show) {
        DWORD mode;
        console_out_ = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
        input_ = GetStdHandle(STD_INPUT_HANDLE);
        keys_ = keys && input_ && input_ != INVALID_HANDLE_VALUE && GetConsoleMode(input_, &mode) != 0;
    }

    TIMELINE timeline;
    std::vector<std::string> sent;  // control messages in the order sent
    double cpu = 0;                 // last CPU time reported
    double cpu_max = 0;             // largest CPU time reported
    double fraction = 0;            // last fraction done reported
    int tasks_done = 0;             // from the checkpoint file

    bool slot_ready(const std::string& slot) override {
        slot_ = slot;
        if (show_ && keys_) printf("keys: s suspend, r resume, q quit, a abort\n");
        fflush(stdout);
        return true;
    }

    void status(double t, const char* text) override {
        status_number(text, "current_cpu_time", cpu);
        if (cpu > cpu_max) cpu_max = cpu;
        status_number(text, "fraction_done", fraction);
        timeline.samples.push_back(TIMELINE_SAMPLE{t, fraction, cpu});
    }

    void control_sent(double t, const std::string& text) override {
        std::string name = control_name(text);
        sent.push_back(name);
        if (name == "suspend") state_ = "suspended";
        else if (name == "resume") state_ = "running";
        else if (name == "quit") state_ = "quitting";
        else if (name == "abort") state_ = "aborting";
        timeline.marks.push_back(TIMELINE_MARK{t, MARK_CONTROL, name});
        event_line(t, ("sent <" + name + "/>").c_str());
    }

    void killed(double t, const char* why) override {
        state_ = "killed";
        timeline.marks.push_back(TIMELINE_MARK{t, MARK_KILL, std::string("killed (") + why + ")"});
        event_line(t, (std::string("killed by ") + why).c_str());
    }

    void tick(double t, std::vector<std::string>& send_now) override {
        if (t >= next_checkpoint_look_) {
            next_checkpoint_look_ = t + 0.25;
            look_at_checkpoint(t);
        }
        if (keys_) read_keys(send_now);
        double every = console_out_ ? 0.25 : 2.0;
        if (show_ && (t >= next_line_ || changed_)) {
            next_line_ = t + every;
            changed_ = false;
            status_line(t);
        }
    }

    // Ends the status line before the summary.
    void finish(double end) {
        look_at_checkpoint(end);
        timeline.end = end;
        if (show_) {
            status_line(end);
            if (console_out_) printf("\n");
        }
        fflush(stdout);
    }

private:
    JOB_OUTLINE job_;
    bool show_;
    bool console_out_ = false;
    bool keys_ = false;
    HANDLE input_ = nullptr;
    std::string slot_;
    std::string state_ = "running";
    std::string checkpoint_text_;
    double next_checkpoint_look_ = 0;
    double next_line_ = 0;
    bool changed_ = false;
    size_t line_width_ = 0;

    // The runner replaces vorrin_checkpoint.txt ("TASKS CPU") at the end of
    // each task and at each checkpoint of the running task: a new task count
    // is a task boundary, a new CPU time alone a checkpoint.  An open in the
    // instant of the replacement may fail; the next look catches up.
    void look_at_checkpoint(double t) {
        std::string text = read_small_file(slot_ + "\\vorrin_checkpoint.txt", 256);
        if (text.empty() || text == checkpoint_text_) return;
        int n = 0, old_n = 0;
        double c = 0, old_c = 0;
        if (sscanf(text.c_str(), "%d %lf", &n, &c) != 2) return;
        if (!checkpoint_text_.empty()) sscanf(checkpoint_text_.c_str(), "%d %lf", &old_n, &old_c);
        checkpoint_text_ = text;
        tasks_done = n;
        char label[64];
        if (n != old_n) {
            if (job_.tasks > 0 && n >= job_.tasks) snprintf(label, sizeof label, "all %d tasks done", n);
            else snprintf(label, sizeof label, "task %d starts", n + 1);
            timeline.marks.push_back(TIMELINE_MARK{t, MARK_TASK, label});
            if (job_.tasks > 0 && n >= job_.tasks && state_ == "running") state_ = "finishing";
            changed_ = true;
        } else if (c != old_c) {
            snprintf(label, sizeof label, "checkpoint %.1f s", c);
            timeline.marks.push_back(TIMELINE_MARK{t, MARK_CHECKPOINT, label});
        }
    }

    void read_keys(std::vector<std::string>& send_now) {
        DWORD pending = 0;
        while (GetNumberOfConsoleInputEvents(input_, &pending) && pending > 0) {
            INPUT_RECORD rec;
            DWORD got = 0;
            if (!ReadConsoleInputA(input_, &rec, 1, &got) || got == 0) return;
            if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
            switch (rec.Event.KeyEvent.uChar.AsciiChar) {
            case 's': case 'S': send_now.push_back("<suspend/>"); break;
            case 'r': case 'R': send_now.push_back("<resume/>"); break;
            case 'q': case 'Q': send_now.push_back("<quit/>"); break;
            case 'a': case 'A': send_now.push_back("<abort/>"); break;
            default: break;
            }
        }
    }

    void status_line(double t) {
        int task = job_.tasks > 0 ? (tasks_done < job_.tasks ? tasks_done + 1 : job_.tasks) : 0;
        // Short enough for an 80-column console, where a wrapped line could
        // not be redrawn in place.
        const int BAR = 16;
        int filled = (int)(fraction * BAR + 0.5);
        if (filled < 0) filled = 0;
        if (filled > BAR) filled = BAR;
        char bar[BAR + 1];
        for (int k = 0; k < BAR; k++) bar[k] = k < filled ? '#' : '-';
        bar[BAR] = 0;
        char line[256];
        snprintf(line, sizeof line, "task %d/%d [%s] %5.1f%%  cpu %7.1f s  %-9s  elapsed %s", task, job_.tasks,
                 bar, fraction * 100, cpu, state_.c_str(), clock_text(t).c_str());
        if (console_out_) {
            // Redraw in place; blanks over the rest of a longer earlier line.
            size_t len = strlen(line);
            printf("\r%s%*s", line, (int)(line_width_ > len ? line_width_ - len : 0), "");
            if (len > line_width_) line_width_ = len;
        } else {
            printf("%s\n", line);
        }
        fflush(stdout);
    }

    void event_line(double t, const char* what) {
        if (!show_) return;
        if (console_out_) printf("\r%*s\r", (int)line_width_, "");
        printf("[%8.3f] %s\n", t, what);
        changed_ = true;
        fflush(stdout);
    }
};

// Names of the common exception codes a crashed program exits with.
const char* exception_name(unsigned long code) {
    switch (code) {
    case 0xC0000005UL: return "access violation";
    case 0xC000001DUL: return "illegal instruction";
    case 0xC0000094UL: return "integer division by zero";
    case 0xC00000FDUL: return "stack overflow";
    case 0xC0000374UL: return "heap corruption";
    case 0xC0000409UL: return "stack buffer overrun or fail-fast exit";
    case 0xC000013AUL: return "ended by Ctrl+C";
    case 0x80000003UL: return "breakpoint";
    default: return "exception";
    }
}

// The meaning of a run's outcome in words (the runner's exit statuses; the
// texts are listed in docs/slotsim.md).
std::string describe_outcome(const SIM_RESULT& r, const std::vector<std::string>& sent) {
    if (r.timed_out) return "ended by slotsim's --timeout: vorrin and its tasks were killed";
    if (r.killed)
        return "killed by slotsim (as by a crash or a power cut); a client would start vorrin again in the "
               "same slot, and it resumes from vorrin_checkpoint.txt";
    int status = (int)(unsigned int)r.code;
    bool asked_quit = false, asked_abort = false;
    for (const std::string& s : sent) {
        if (s == "quit") asked_quit = true;
        if (s == "abort") asked_abort = true;
    }
    switch (status) {
    case 0:
        if (r.finish_called) return "success: every task finished, the output archive (if any) was packed, quorl_finish_called "
                   "was written";
        if (r.temporary_exit)
            return "temporary exit: another process held the slot lock (quorl_temporary_exit); the client tries "
                   "again later";
        if (asked_abort) return "stopped by the abort request: every task and daemon was killed";
        if (asked_quit)
            return "stopped by the quit request: every task and daemon was killed; a client would start vorrin "
                   "again later and it resumes from the checkpoint";
        return "stopped without finishing (no quorl_finish_called): the client was lost (no heartbeat for 30 s, "
               "or its process is gone) or asked it to quit; a client would start vorrin again later";
    case 1:
        return "set-up failure: an application file is missing, an input archive cannot be unpacked, the file "
               "list or the output archive cannot be written, a filename pattern does not compile, or the "
               "checkpoint counts more tasks than the job has (see stderr.txt)";
    case RUNTIME_EXIT_ABORTED_IN_CHECKPOINT:
        return "aborted: the abort request came while a checkpoint was being written";
    case RUNNER_EXIT_TASK_FAILED:
        return "a task exited with a non-zero code (the line \"app exit status: 0x...\" in stderr.txt gives it)";
    case -108: return "job.xml cannot be opened (missing from the job directory?)";
    case -112: return "job.xml is not a complete job document (run slotsim check on it)";
    case -148: return "a task's or daemon's process could not be created (\"can't run app:\" in stderr.txt says why)";
    case -197: return "aborted by the client's request, with a crash report in stderr.txt";
    default: break;
    }
    if ((r.code & 0xC0000000UL) == 0xC0000000UL || r.code == 0x80000003UL) {
        char buf[160];
        snprintf(buf, sizeof buf, "vorrin itself crashed (%s, 0x%08lX); stderr.txt holds the crash report",
                 exception_name(r.code), r.code);
        return buf;
    }
    char buf[96];
    snprintf(buf, sizeof buf, "an exit status the runner does not use (%d): something else ended it", status);
    return buf;
}

uint32_t get16(const unsigned char* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
uint64_t get64(const unsigned char* p) { return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32); }

struct ZIP_MEMBER {
    std::string name;
    uint64_t size;  // uncompressed
};

// The members of an archive from its central directory (ZIP64 understood).
// Every count and offset is checked against the file before use.  Returns
// false when the file cannot be read or is no intact archive.
bool list_zip(const std::string& path, std::vector<ZIP_MEMBER>& out) {
    std::string data = read_small_file(path, (size_t)1 << 30);
    const unsigned char* d = (const unsigned char*)data.data();
    size_t n = data.size();
    if (n < 22) return false;
    size_t eocd = std::string::npos;
    size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
    for (size_t p = n - 22 + 1; p-- > lowest;)
        if (get32(d + p) == 0x06054b50UL) {
            eocd = p;
            break;
        }
    if (eocd == std::string::npos) return false;
    uint64_t count = get16(d + eocd + 10), cd_size = get32(d + eocd + 12), cd_offset = get32(d + eocd + 16);
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFFUL || cd_offset == 0xFFFFFFFFUL) && eocd >= 20 &&
        get32(d + eocd - 20) == 0x07064b50UL) {
        uint64_t z = get64(d + eocd - 20 + 8);
        if (z > n || n - z < 56 || get32(d + z) != 0x06064b50UL) return false;
        count = get64(d + z + 32);
        cd_size = get64(d + z + 40);
        cd_offset = get64(d + z + 48);
    }
    if (cd_offset > n || cd_size > n - cd_offset) return false;
    size_t p = (size_t)cd_offset, end = (size_t)(cd_offset + cd_size);
    for (uint64_t k = 0; k < count; k++) {
        if (end - p < 46 || get32(d + p) != 0x02014b50UL) return false;
        uint64_t size = get32(d + p + 24);
        size_t name_len = get16(d + p + 28), extra_len = get16(d + p + 30), comment_len = get16(d + p + 32);
        if (end - p - 46 < name_len + extra_len + comment_len) return false;
        ZIP_MEMBER m;
        m.name.assign((const char*)d + p + 46, name_len);
        if (size == 0xFFFFFFFFUL) {
            // The ZIP64 extra field holds the real size first.
            const unsigned char* e = d + p + 46 + name_len;
            for (size_t q = 0; q + 4 <= extra_len;) {
                size_t id = get16(e + q), len = get16(e + q + 2);
                if (q + 4 + len > extra_len) break;
                if (id == 0x0001 && len >= 8) size = get64(e + q + 4);
                q += 4 + len;
            }
        }
        m.size = size;
        out.push_back(m);
        p += 46 + name_len + extra_len + comment_len;
    }
    return true;
}

// The last `count` lines of text (without a trailing empty line).
std::vector<std::string> last_lines(const std::string& text, size_t count) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - (long)count);
    return lines;
}

void print_summary(const SIM_RESULT& r, const RUN_WATCH& watch, const JOB_OUTLINE& job, size_t tail) {
    bool success = !r.killed && !r.timed_out && r.code == 0 && r.finish_called;
    printf("\nsummary\n");
    printf("  exit status:  %d (0x%08lX)\n", (int)(unsigned int)r.code, r.code);
    printf("  meaning:      %s\n", describe_outcome(r, watch.sent).c_str());
    printf("  wall time:    %.1f s\n", r.wall);
    if (watch.cpu_max > watch.cpu + 0.005)
        printf("  CPU time:     %.2f s (last reported to the client; largest reported %.2f s)\n", watch.cpu,
               watch.cpu_max);
    else
        printf("  CPU time:     %.2f s (last reported to the client)\n", watch.cpu);
    printf("  progress:     %.1f%% (last reported)\n", watch.fraction * 100);
    std::string ck = read_small_file(r.slot + "\\vorrin_checkpoint.txt", 256);
    int n = 0;
    double c = 0;
    while (!ck.empty() && (ck.back() == '\n' || ck.back() == '\r')) ck.pop_back();
    if (ck.empty()) {
        printf("  checkpoint:   none (vorrin_checkpoint.txt was not written)\n");
    } else if (sscanf(ck.c_str(), "%d %lf", &n, &c) == 2) {
        printf("  checkpoint:   \"%s\": %d of %d tasks finished, %.2f s CPU at the last checkpoint\n", ck.c_str(), n,
               job.tasks, c);
    } else {
        printf("  checkpoint:   \"%s\" (not a checkpoint line)\n", ck.c_str());
    }
    if (job.zip_output.empty()) {
        printf("  output:       the job packs no output archive\n");
    } else {
        std::string archive = r.slot + "\\" + job.zip_output;
        std::string physical;
        if (resolve_logical_name(archive.c_str(), physical) == 0 && physical != archive) {
            bool absolute = physical.size() > 1 && (physical[1] == ':' || physical[0] == '\\' || physical[0] == '/');
            archive = absolute ? physical : r.slot + "\\" + physical;
        }
        std::vector<ZIP_MEMBER> members;
        if (!is_file(archive)) {
            printf("  output:       %s was not produced\n", job.zip_output.c_str());
        } else if (!list_zip(archive, members)) {
            printf("  output:       %s is not a readable ZIP archive\n", archive.c_str());
        } else {
            printf("  output:       %s holds %u file%s\n", archive.c_str(), (unsigned)members.size(),
                   members.size() == 1 ? "" : "s");
            for (const ZIP_MEMBER& m : members)
                printf("                  %s (%llu bytes)\n", m.name.c_str(), (unsigned long long)m.size);
        }
    }
    if (r.stray) printf("  left running: %u process%s of the job (slotsim ended them)\n", (unsigned)r.stray,
                        r.stray == 1 ? "" : "es");
    std::string log_path = r.slot + "\\stderr.txt";
    if (!is_file(log_path)) {
        printf("  stderr.txt:   not written\n");
    } else {
        printf("  stderr.txt:   %s\n", log_path.c_str());
        if (!success && tail > 0) {
            std::string text = read_small_file(log_path, (size_t)64 << 20);
            printf("  last lines of stderr.txt:\n");
            for (const std::string& line : last_lines(text, tail)) printf("    %s\n", line.c_str());
        }
    }
    fflush(stdout);
}

}  // namespace

int slotsim_run(int argc, char** argv) {
    SIM_OPTIONS o;
    o.timeout = 86400;
    std::vector<std::string> with, vorrin_args;
    std::string vorrin, svg, jobdir;
    size_t tail = 15;
    int i = 0;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(RUN_USAGE, stdout);
            return 0;
        }
        if (a == "--") {
            i++;
            break;
        }
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') break;
        if (a == "--with" || a == "--vorrin" || a == "--svg" || a == "--arg" || a == "--tail") {
            if (i + 1 >= argc) return run_usage((a + " needs a value").c_str());
            std::string v = argv[++i];
            if (a == "--with") with.push_back(v);
            else if (a == "--vorrin") vorrin = v;
            else if (a == "--svg") svg = v;
            else if (a == "--arg") vorrin_args.push_back(v);
            else {
                char* end = nullptr;
                long t = strtol(v.c_str(), &end, 10);
                if (end == v.c_str() || *end || t < 0) return run_usage("--tail needs a number of lines");
                tail = (size_t)t;
            }
            continue;
        }
        std::string problem;
        int got = parse_sim_option(argc, argv, i, o, problem);
        if (got < 0) return run_usage(problem.c_str());
        if (got == 0) return run_usage(("unknown option " + a).c_str());
    }
    if (i + 1 != argc) return run_usage(i == argc ? "no JOBDIR given" : "only one JOBDIR may be given");
    jobdir = argv[i];
    while (jobdir.size() > 1 && (jobdir.back() == '\\' || jobdir.back() == '/')) jobdir.pop_back();
    if (o.no_init_data && !o.init_data_file.empty()) return run_usage("--no-init-data and --init-data exclude each other");
    if (!is_dir(jobdir)) return run_usage(("no job directory " + jobdir).c_str());
    for (const std::string& w : with)
        if (!is_file(w)) return run_usage(("--with: no file " + w).c_str());
    if (vorrin.empty()) vorrin = find_vorrin();
    if (vorrin.empty() || !is_file(vorrin))
        return run_usage("vorrin.exe not found (give it with --vorrin PATH)");
    sort_timelines(o);

    bool show = !o.quiet;
    JOB_OUTLINE job = read_outline(jobdir + "\\job.xml");
    if (show) {
        if (job.found)
            printf("job %s: %d task%s, %d daemon%s%s%s\n", jobdir.c_str(), job.tasks, job.tasks == 1 ? "" : "s",
                   job.daemons, job.daemons == 1 ? "" : "s", job.zip_output.empty() ? "" : ", output archive ",
                   job.zip_output.c_str());
        else if (is_file(jobdir + "\\job.xml"))
            printf("job %s: job.xml is not a job document (try slotsim check)\n", jobdir.c_str());
        else
            printf("job %s: no job.xml (vorrin will stop with -108)\n", jobdir.c_str());
    }

    // The slot is made by the simulation; the job goes in before vorrin
    // starts.  A copy that fails stops the run: half a job is no test.
    struct PREPARE : public RUN_WATCH {
        PREPARE(const JOB_OUTLINE& j, bool s, bool k, const std::string& d, const std::vector<std::string>& w)
            : RUN_WATCH(j, s, k), dir(d), with(w) {}
        std::string dir;
        std::vector<std::string> with;
        bool show_slot = true;
        bool slot_ready(const std::string& slot) override {
            if (show_slot) printf("slot %s\n", slot.c_str());
            if (!copy_tree(dir, slot)) return false;
            for (const std::string& w : with)
                if (!CopyFileW(wide_of(w).c_str(), wide_of(slot + "\\" + base_of(w)).c_str(), FALSE)) {
                    fprintf(stderr, "slotsim run: cannot copy %s into the slot (error %lu)\n", w.c_str(),
                            GetLastError());
                    return false;
                }
            return RUN_WATCH::slot_ready(slot);
        }
    };
    PREPARE watch(job, show, true, jobdir, with);
    watch.show_slot = show;
    watch.timeline.title = "slotsim run " + jobdir;

    // The simulation prints nothing itself; the watch draws the display.
    o.quiet = true;
    o.program.push_back(vorrin);
    for (const std::string& a : vorrin_args) o.program.push_back(a);
    SIM_RESULT result;
    int rc = simulate(o, &watch, result);
    if (rc != 0) return rc;
    watch.finish(result.wall);
    print_summary(result, watch, job, tail);
    if (!svg.empty()) {
        if (write_timeline_svg(svg, watch.timeline)) {
            printf("  timeline:     %s\n", svg.c_str());
        } else {
            fprintf(stderr, "slotsim run: cannot write %s\n", svg.c_str());
        }
    }
    fflush(stdout);
    return (int)result.code;
}
