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

#include "archive/zip.h"
#include "records/init_data.h"
#include "runner/job.h"
#include "runner/run.h"
#include "runtime/runtime.h"
#include "support/exit_status.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/utf8_win.h"
#include "support/xml.h"
#include "tools/slotsim/slotsim.h"
#include "tools/slotsim/timeline.h"

namespace {

const char RUN_USAGE[] =
    "usage: slotsim run [options] JOBDIR\n"
    "       slotsim run [options] --restart --slot DIR\n"
    "Copies everything in JOBDIR (job.xml, applications, input files) into a fresh slot,\n"
    "starts vorrin.exe there under the simulated client, shows a live status line and\n"
    "ends with a summary.  Keys while it runs (on a console): s suspend, r resume,\n"
    "q quit, a abort.  Exit status: vorrin's, but 4 when vorrin ended with 0 and the job file\n"
    "has problems that slotsim check lists (--accept-job-problems accepts them).\n"
    "  --with FILE        also copy FILE into the slot (repeatable), e.g. the application\n"
    "  --vorrin PATH      the runner to start (default: vorrin.exe next to slotsim.exe\n"
    "                     or in the build tree's runner folder)\n"
    "  --arg WORD         append WORD to vorrin's command line (repeatable), e.g. --arg --nthreads --arg 4\n"
    "  --svg FILE         draw the run (fraction done, CPU time, messages, task boundaries) as SVG\n"
    "  --tail N           stderr.txt lines shown when the run failed (default 15)\n"
    "  --timeout S        end the run after S seconds (default: 86400)\n"
    "  --keep             keep the fresh slot after a success too (a failed run's slot always stays)\n"
    "  --restart          run vorrin again in the slot of an earlier run (--slot DIR, no JOBDIR),\n"
    "                     as the client restarts it: nothing is copied, the job resumes from its checkpoint\n"
    "  --accept-job-problems  end with vorrin's status even when the job file has problems\n"
    "  and the options of the plain form: --slot DIR, --set NAME=VALUE, --init-data FILE,\n"
    "  --at S:MSG (suspend, resume, quit, abort, ...), --kill-at S, --kill-tree-at S,\n"
    "  --client-exit-at S, --heartbeat-stop S, --no-heartbeat, --json FILE, --quiet (no status line) ...\n"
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
        fprintf(stderr, "slotsim run: cannot list %s (%s)\n", from.c_str(), error_text(err).c_str());
        return false;
    }
    bool ok = true;
    do {
        std::string name = utf8_of(data.cFileName);
        if (name == "." || name == "..") continue;
        std::string src = from + "\\" + name, dst = to + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!CreateDirectoryW(wide_of(dst).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                fprintf(stderr, "slotsim run: cannot create %s (%s)\n", dst.c_str(),
                        error_text(GetLastError()).c_str());
                ok = false;
            } else if (!copy_tree(src, dst)) {
                ok = false;
            }
        } else if (!CopyFileW(wide_of(src).c_str(), wide_of(dst).c_str(), FALSE)) {
            fprintf(stderr, "slotsim run: cannot copy %s to %s (%s)\n", src.c_str(), dst.c_str(),
                    error_text(GetLastError()).c_str());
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
    double fraction = 0;            // last fraction done reported while the job ran (see status())
    bool reported = false;          // a status message with a fraction done arrived
    // The last fraction done reported before "called quorl_finish" appeared
    // in the log, and whether one was; a status after it is the finish's
    // final one (final_fraction, when final_status).
    double fraction_before_end = 0;
    bool reported_before_end = false;
    double final_fraction = 0;
    bool final_status = false;
    // The end of the task that ended the job, as vorrin's log words it
    // ("task 1 of 2 (app.exe) crashed: access violation (0xc0000005)");
    // empty while no task failed.
    std::string failed_task;
    int tasks_done = 0;             // from the checkpoint file
    std::string first_checkpoint;   // vorrin_checkpoint.txt before vorrin started; empty: none
    double heartbeat_stop = -1;     // second at which heartbeats stop (0: none sent); < 0: never
    // The largest fall of the fraction done: from, to, and when.
    double fall_from = 0, fall_to = 0, fall_at = -1;

    bool slot_ready(const std::string& slot) override {
        slot_ = slot;
        first_checkpoint = read_small_file(slot_ + "\\vorrin_checkpoint.txt", 256);
        while (!first_checkpoint.empty() && (first_checkpoint.back() == '\n' || first_checkpoint.back() == '\r'))
            first_checkpoint.pop_back();
        // A restart's checkpoint is where the run starts, no boundary of it.
        checkpoint_text_ = read_small_file(slot_ + "\\vorrin_checkpoint.txt", 256);
        int n = 0;
        double c = 0;
        if (sscanf(checkpoint_text_.c_str(), "%d %lf", &n, &c) == 2) tasks_done = n;
        // A log from an earlier run in the same slot is not this run's.
        log_offset_ = file_size(slot_ + "\\stderr.txt");
        log_start_ = log_offset_;
        if (show_ && keys_) printf("keys: s suspend, r resume, q quit, a abort\n");
        fflush(stdout);
        return true;
    }

    void status(double t, const char* text) override {
        // The log first: vorrin writes a task's end and "called quorl_finish"
        // before the status that follows them goes out, so this status can
        // be told for what it is.
        look_at_log(t);
        status_number(text, "current_cpu_time", cpu);
        if (cpu > cpu_max) cpu_max = cpu;
        double f = 0;
        if (status_number(text, "fraction_done", f)) {
            if (state_ == "starting") {
                state_ = "running";
                changed_ = true;
            }
            reported = true;
            if (finish_at_ >= 0) {
                if (!final_status) final_sample_ = timeline.samples.size();
                final_status = true;
                final_fraction = f;
            }
            // quorl_finish's final status carries a fraction of 1 whatever
            // became of the job: after a failed task that is no progress,
            // and the display keeps what was reported before.
            if (finish_at_ < 0 || failed_task.empty()) fraction = f;
            if (finish_at_ < 0) {
                fraction_before_end = f;
                reported_before_end = true;
            }
            if (fraction > fraction_max_) fraction_max_ = fraction;
            double fall = fraction_max_ - fraction;
            if (fall > 0.001 && fall > fall_from - fall_to) {
                fall_from = fraction_max_;
                fall_to = fraction;
                fall_at = t;
            }
        }
        timeline.samples.push_back(TIMELINE_SAMPLE{t, fraction, cpu});
    }

    void client_ended(double t) override {
        timeline.marks.push_back(TIMELINE_MARK{t, MARK_CLIENT, "client process ends"});
        event_line(t, "the client process ended (--client-exit-at)");
    }

    void control_sent(double t, const std::string& text) override {
        std::string name = control_name(text);
        sent.push_back(name);
        // After a failed task the job is over whatever the client asks.
        if (failed_task.empty()) {
            if (name == "suspend") state_ = "suspended";
            else if (name == "resume") state_ = "running";
            else if (name == "quit") state_ = "quitting";
            else if (name == "abort") state_ = "aborting";
        }
        timeline.marks.push_back(TIMELINE_MARK{t, MARK_CONTROL, name});
        event_line(t, ("sent <" + name + "/>").c_str());
    }

    void killed(double t, const char* why) override {
        state_ = "killed";
        timeline.marks.push_back(TIMELINE_MARK{t, MARK_KILL, std::string("killed (") + why + ")"});
        event_line(t, (std::string("killed by ") + why).c_str());
    }

    void tick(double t, std::vector<std::string>& send_now) override {
        if (heartbeat_stop >= 0 && !heartbeat_marked_ && t >= heartbeat_stop) {
            heartbeat_marked_ = true;
            timeline.marks.push_back(
                TIMELINE_MARK{heartbeat_stop, MARK_CLIENT, heartbeat_stop > 0 ? "heartbeats stop" : "no heartbeats"});
        }
        if (t >= next_checkpoint_look_) {
            next_checkpoint_look_ = t + 0.25;
            look_at_checkpoint(t);
            look_at_log(t);
        }
        if (keys_) read_keys(send_now);
        double every = console_out_ ? 0.25 : 2.0;
        if (show_ && (t >= next_line_ || changed_)) {
            next_line_ = t + every;
            changed_ = false;
            status_line(t);
        }
    }

    // Ends the status line before the summary, and the timeline with the
    // finishing phase and the exit status.
    void finish(double end, unsigned long code) {
        look_at_checkpoint(end);
        look_at_log(end);
        EXIT_STATUS_INFO info = exit_status_info(code);
        if (code != 0) {
            // A run that ended through quorl_finish with a failure (a task,
            // the packing, a process that could not be created) got the
            // finish's fraction of 1 all the same: the display and the
            // picture keep what was reported before it.
            if (final_status) {
                fraction = fraction_before_end;
                for (size_t k = final_sample_; k < timeline.samples.size(); k++)
                    timeline.samples[k].fraction = fraction_before_end;
            }
            // Nothing in the log said what happened: the status does.
            if (state_ == "starting" || state_ == "running" || state_ == "finishing")
                state_ = info.kind == EXIT_CRASH ? "crashed" : "failed";
        } else if (state_ == "starting") {
            state_ = "stopped";
        }
        timeline.end = end;
        if (done_at_ >= 0) {
            double pause = finish_at_ >= 0 ? finish_at_ : end;
            timeline.phases.push_back(TIMELINE_PHASE{
                done_at_, pause, job_.zip_output.empty() ? "ending the job's processes" : "ending the job's processes, packing"});
        }
        if (finish_at_ >= 0) timeline.phases.push_back(TIMELINE_PHASE{finish_at_, end, "final pause"});
        char label[64];
        if (info.kind == EXIT_NORMAL)
            snprintf(label, sizeof label, "exit %d", (int)(unsigned int)code);
        else
            snprintf(label, sizeof label, "exit 0x%08lX (%s)", code, info.name);
        timeline.marks.push_back(TIMELINE_MARK{end, MARK_EXIT, label});
        if (show_) {
            status_line(end);
            if (console_out_) printf("\n");
        }
        fflush(stdout);
    }

    // The whole of stderr.txt that this run wrote (from the size it had at
    // the start), as the tail of the log read it.
    const std::string& log() const { return log_text_; }
    // Bytes of this run's stderr.txt that were passed over unread.
    long long log_skipped() const { return log_skipped_; }

private:
    JOB_OUTLINE job_;
    bool show_;
    bool heartbeat_marked_ = false;
    double fraction_max_ = 0;
    double done_at_ = -1;    // when the checkpoint first counted every task
    size_t final_sample_ = 0;  // the first of timeline.samples from quorl_finish's final status
    double finish_at_ = -1;  // when "called quorl_finish" appeared in the log
    long long log_offset_ = 0;
    long long log_start_ = 0;      // where this run's part of stderr.txt begins
    long long log_skipped_ = 0;    // bytes of it passed over unread (see look_at_log)
    bool log_resync_ = false;      // the bytes up to the next line end are the end of a line passed over
    std::string log_partial_;  // an unfinished last line of the log
    std::string log_text_;     // the complete lines read so far (the last 16 to 32 MB)
    bool console_out_ = false;
    bool keys_ = false;
    HANDLE input_ = nullptr;
    std::string slot_;
    std::string state_ = "starting";  // "running" from vorrin's first status on
    std::string checkpoint_text_;
    double next_checkpoint_look_ = 0;
    double next_line_ = 0;
    bool changed_ = false;
    size_t line_width_ = 0;

    static long long file_size(const std::string& path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(wide_of(path).c_str(), GetFileExInfoStandard, &data)) return 0;
        return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    }

    // Reads what the runner added to stderr.txt since the last look, so
    // that the marks of the timeline have the time the line appeared.  Only
    // new bytes are read, and of those only the head of this run's part
    // (where the lines written before the runtime are) and the last
    // LOG_TAIL bytes: a task may write gigabytes there, and reading them
    // all kept slotsim from the status channel for so long that it missed
    // the final status (50 % and 0.03 s CPU for a run that succeeded).  The
    // lines passed over are counted (log_skipped, in the summary); the last
    // lines, which the summary needs, are always read.
    static constexpr long long LOG_HEAD = 2 << 20;
    static constexpr long long LOG_TAIL = 4 << 20;

    void look_at_log(double t) {
        FILE* f = open_path((slot_ + "\\stderr.txt").c_str(), "rb");
        if (!f) return;
        long long size = _fseeki64(f, 0, SEEK_END) == 0 ? _ftelli64(f) : -1;
        if (size >= log_offset_) {
            long long head_end = log_start_ + LOG_HEAD;
            if (log_offset_ < head_end) read_log_span(f, std::min(size, head_end), t);
            if (size - log_offset_ > LOG_TAIL) {
                log_skipped_ += size - LOG_TAIL - log_offset_;
                log_offset_ = size - LOG_TAIL;
                log_partial_.clear();
                log_resync_ = true;
            }
            read_log_span(f, size, t);
        }
        fclose(f);
    }

    // Reads the log from log_offset_ up to end and takes its complete lines.
    void read_log_span(FILE* f, long long end, double t) {
        if (log_offset_ >= end || _fseeki64(f, log_offset_, SEEK_SET) != 0) return;
        char buf[65536];
        while (log_offset_ < end) {
            size_t want = (size_t)std::min<long long>((long long)sizeof buf, end - log_offset_);
            size_t got = fread(buf, 1, want, f);
            if (got == 0) break;
            log_offset_ += (long long)got;
            log_partial_.append(buf, got);
        }
        size_t start = 0, nl;
        if (log_resync_) {
            nl = log_partial_.find('\n');
            if (nl == std::string::npos) {
                log_partial_.clear();
                return;
            }
            start = nl + 1;
            log_resync_ = false;
        }
        while ((nl = log_partial_.find('\n', start)) != std::string::npos) {
            std::string line = log_partial_.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            log_line(t, line);
            log_text_ += line + "\n";
            start = nl + 1;
        }
        log_partial_.erase(0, start);
        // A line that never ends keeps only its last part.
        if ((long long)log_partial_.size() > LOG_TAIL) log_partial_.erase(0, log_partial_.size() - (size_t)LOG_TAIL);
        // What the summary needs is near the end, so a long log keeps its
        // later half.
        const size_t KEEP = (size_t)32 << 20;
        if (log_text_.size() > KEEP) log_text_.erase(0, log_text_.size() - KEEP / 2);
    }

    void log_line(double t, const std::string& line) {
        if (line.find(" No heartbeat from client for 30 sec") != std::string::npos)
            timeline.marks.push_back(TIMELINE_MARK{t, MARK_CLIENT, "client lost (no heartbeat)"});
        else if (line.find(" QUORL client no longer exists") != std::string::npos)
            timeline.marks.push_back(TIMELINE_MARK{t, MARK_CLIENT, "client lost (its process is gone)"});
        else if (finish_at_ < 0 && line.find(" called quorl_finish") != std::string::npos)
            finish_at_ = t;
        else if (line.find(" vorrin: task ") != std::string::npos)
            task_end_line(t, line);
    }

    // "HH:MM:SS (PID): vorrin: task N of M (APP) HOW; C s CPU, W s wall",
    // the line of a task's end: a mark of how it ended, and for a failure
    // (which ends the job) or a time limit (the job goes on: the task counts
    // as finished) a line of its own on the console.  A failure's state
    // word stays to the end.
    void task_end_line(double t, const std::string& line) {
        size_t at = line.find(" vorrin: task ");
        int n = 0, m = 0;
        if (sscanf(line.c_str() + at, " vorrin: task %d of %d (", &n, &m) != 2) return;
        size_t cut = line.rfind("; ");
        if (cut == std::string::npos || cut < at) return;
        std::string what = line.substr(at + 9, cut - at - 9);  // "task N of M (APP) HOW"
        // The name of a status after its key ("access violation" of
        // "crashed: access violation (0xc0000005)").
        auto name_after = [&](size_t from) {
            std::string rest = what.substr(from);
            size_t hex = rest.rfind(" (0x");
            return hex == std::string::npos ? rest : rest.substr(0, hex);
        };
        std::string task = "task " + std::to_string(n);
        std::string label;
        size_t k;
        if ((k = what.rfind(") reached its time limit of ")) != std::string::npos) {
            std::string limit = what.substr(k + 28);
            label = task + " reached its time limit (" + limit.substr(0, limit.find(" and was ended")) + ")";
            timeline.marks.push_back(TIMELINE_MARK{t, MARK_TIME_LIMIT, label});
            event_line(t, (what + ": it counts as finished, the job goes on").c_str());
            return;
        }
        const char* state = "failed";
        if ((k = what.rfind(") crashed: ")) != std::string::npos) {
            state = "crashed";
            label = task + " crashed (" + name_after(k + 11) + ")";
        } else if ((k = what.rfind(") could not start: ")) != std::string::npos) {
            label = task + " could not start (" + name_after(k + 19) + ")";
        } else if ((k = what.rfind(") exited with code ")) != std::string::npos) {
            std::string code = what.substr(k + 19);
            if (code == "0") {
                timeline.marks.push_back(TIMELINE_MARK{t, MARK_TASK_DONE, task + " finished"});
                return;
            }
            label = task + " failed (exit code " + code.substr(0, code.find(' ')) + ")";
        } else {
            return;
        }
        timeline.marks.push_back(TIMELINE_MARK{t, MARK_TASK_FAILED, label});
        failed_task = what;
        state_ = state;
        event_line(t, what.c_str());
    }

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
            if (job_.tasks > 0 && n >= job_.tasks) {
                snprintf(label, sizeof label, "all %d tasks done", n);
                if (done_at_ < 0) done_at_ = t;
            } else {
                snprintf(label, sizeof label, "task %d starts", n + 1);
            }
            timeline.marks.push_back(TIMELINE_MARK{t, MARK_TASK, label});
            if (job_.tasks > 0 && n >= job_.tasks && (state_ == "running" || state_ == "starting"))
                state_ = "finishing";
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
            if (!ReadConsoleInputW(input_, &rec, 1, &got) || got == 0) return;
            if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
            switch (rec.Event.KeyEvent.uChar.UnicodeChar) {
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

// The first (or with last, the last) line of log that holds text, without
// the "HH:MM:SS (PID): " that starts most of the runner's lines; "" when
// there is none.
std::string log_line_with(const std::string& log, const char* text, bool last = false) {
    size_t at = last ? log.rfind(text) : log.find(text);
    if (at == std::string::npos) return "";
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = log.find('\n', at);
    std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t prefix = line.find("): ");
    if (line.size() > 10 && line[2] == ':' && line[5] == ':' && prefix != std::string::npos && prefix < 20)
        line = line.substr(prefix + 3);
    return line;
}

// What the job file says, read by the runner's own reader as vorrin.exe
// will read it in the slot: the outline the display needs, and the
// problems that "slotsim check" would list.
struct JOB_READ {
    int rc = 0;                          // read_job_file's result
    JOB_OUTLINE outline;                 // tasks, daemons, output archive
    std::vector<std::string> problems;   // as slotsim check words them
};

// Reads dir's job.xml (the files named in with to be copied in; restart:
// the slot of an earlier run) once, through the check's own read, which
// brings the working directory back after.
JOB_READ read_job_as_the_runner(const std::string& dir, const std::vector<std::string>& with, bool restart) {
    JOB_READ out;
    JOB_DESC job;
    out.problems = job_problems(dir, with, restart, &job, &out.rc);
    out.outline.found = out.rc == 0 || out.rc == JOB_BAD_PATTERN;
    out.outline.tasks = (int)job.tasks.size();
    out.outline.daemons = (int)job.daemons.size();
    out.outline.zip_output = job.zip_output.zipfilename;
    return out;
}

// Why the runner ended with 1 (the set-up failures, and the failures after
// the tasks: an archive that could not be made), from its log and the job
// file's read.
std::string set_up_failure(const std::string& log, const JOB_READ& job) {
    std::string line;
    if (!(line = log_line_with(log, "quorl_zip() failed: 12")).empty()) {
        // The runner's next line says what the patterns were offered (and a
        // match that was only a directory); older runners wrote none.
        std::string why = log_line_with(log, " not packed: ");
        if (why.compare(0, 8, "vorrin: ") == 0)
            return "the tasks ran, but no file the job made could be packed (" + line + "): " + why.substr(8) +
                   "; no archive was made (see slotsim check for the patterns)";
        return "the tasks ran, but no file the job made matches a filename pattern of the output archive (" + line +
               "): no archive was made (see slotsim check for the patterns)";
    }
    if (!(line = log_line_with(log, "quorl_zip() failed: ")).empty())
        return "the tasks ran, but the output archive could not be packed (" + line + ")";
    if (!(line = log_line_with(log, "failed to rename ")).empty())
        return "the tasks ran, but the packed archive could not be given its name (" + line + ")";
    if (!(line = log_line_with(log, "re_exec_w() failed")).empty())
        return "the tasks ran, but a filename pattern could not be searched on a file the job made (" + line + ")";
    if (!(line = log_line_with(log, "Checkpoint file: ntasks_completed too large")).empty())
        return "set-up failure: vorrin_checkpoint.txt counts more tasks than the job has (" + line + ")";
    if (!(line = log_line_with(log, "the client runtime could not start")).empty())
        return "set-up failure: " + line;
    const char* const refusals[] = {"application name too long", "application path too long",
                                    "cannot find the system's cmd.exe"};
    for (const char* r : refusals)
        if (!(line = log_line_with(log, r)).empty()) return "set-up failure: " + line;
    size_t at = log.find("\napplication ");
    if (log.compare(0, 12, "application ") == 0) at = 0;
    else if (at != std::string::npos) at++;
    if (at != std::string::npos) {
        size_t end = log.find('\n', at);
        line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 8 && line.compare(line.size() - 8, 8, " missing") == 0)
            return "set-up failure: " + line + " (vorrin starts no task whose program is missing)";
    }
    if (job.rc == JOB_BAD_PATTERN)
        return "set-up failure: a filename pattern of zip_output does not compile (the REGEXP ERROR line above "
               "says why; slotsim check shows the patterns)";
    return "set-up failure: an application file is missing, an input archive cannot be unpacked, the file list or "
           "the output archive cannot be written, a filename pattern does not compile, or the checkpoint counts "
           "more tasks than the job has (see stderr.txt)";
}

// The meaning of a run's outcome in words (the runner's exit statuses; the
// texts are listed in docs/slotsim.md), with the cause that the runner's
// log gives where it gives one.
std::string describe_outcome(const SIM_RESULT& r, const std::vector<std::string>& sent, const std::string& log,
                             const JOB_READ& job) {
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
    // The runner's own line says which request ended the run; a lost client
    // and a request may both have come.
    bool quit = log.find(" vorrin: quit requested by the client") != std::string::npos;
    bool abort = log.find(" vorrin: abort requested by the client") != std::string::npos;
    bool lost = log.find(" vorrin: client lost") != std::string::npos;
    if (!quit && !abort && !lost) {
        quit = asked_quit;
        abort = asked_abort;
    }
    std::string line;
    switch (status) {
    case 0:
        if (r.finish_called) return "success: every task finished, the output archive (if any) was packed, quorl_finish_called "
                   "was written";
        if (r.temporary_exit)
            return "temporary exit: another process held the slot lock (quorl_temporary_exit); the client tries "
                   "again later";
        if (abort) return "stopped by the abort request: every task and daemon was killed";
        if (quit)
            return "stopped by the quit request: every task and daemon was killed; a client would start vorrin "
                   "again later and it resumes from the checkpoint";
        if (log.find(" No heartbeat from client for 30 sec") != std::string::npos)
            return "stopped: the client was lost (no heartbeat for 30 s): every task and daemon was killed; a "
                   "client would start vorrin again later and it resumes from the checkpoint";
        if (log.find(" QUORL client no longer exists") != std::string::npos)
            return "stopped: the client was lost (its process is gone): every task and daemon was killed; a "
                   "client would start vorrin again later and it resumes from the checkpoint";
        return "stopped without finishing (no quorl_finish_called), and stderr.txt does not say why; a client "
               "would start vorrin again later";
    case 1:
        return set_up_failure(log, job);
    case RUNTIME_EXIT_ABORTED_IN_CHECKPOINT:
        return "aborted: the abort request came while a checkpoint was being written";
    case RUNNER_EXIT_TASK_FAILED:
        // The last task end is the one that failed: "task 2 of 3 (app.exe)
        // crashed: access violation (0xc0000005)", its seconds left out.
        line = log_line_with(log, " vorrin: task ", true);
        if (line.find("task ") != std::string::npos) line = line.substr(line.find("task "));
        if (line.rfind("; ") != std::string::npos) line = line.substr(0, line.rfind("; "));
        if (line.find(") crashed: ") != std::string::npos || line.find(") could not start: ") != std::string::npos)
            return "a task failed, not vorrin: " + line + "; a task that fails ends the job with 195";
        if (line.find(") exited with code ") != std::string::npos && line.find(" exited with code 0") == std::string::npos)
            return "a task exited with a non-zero code: " + line + "; the job ends with 195";
        return "a task exited with a non-zero code (the line \"app exit status: 0x...\" in stderr.txt gives it)";
    case -108: return "job.xml cannot be opened (missing from the job directory?)";
    case -112: return "job.xml is not a complete job document, or its text is not what it says (run slotsim check on it)";
    case -148: return "a task's or daemon's process could not be created (\"can't run app:\" in stderr.txt says why)";
    case -197: return "aborted by the client's request, with a crash report in stderr.txt";
    default: break;
    }
    // The runner's own crash ends it with the exception's code: a known one
    // by name, any other code of the error class as an exception.
    EXIT_STATUS_INFO info = exit_status_info(r.code);
    if (info.kind != EXIT_NORMAL || (r.code & 0xC0000000UL) == 0xC0000000UL) {
        char buf[200];
        snprintf(buf, sizeof buf, "vorrin itself crashed (%s, 0x%08lX); stderr.txt holds the crash report",
                 info.name ? info.name : "exception", r.code);
        return buf;
    }
    char buf[96];
    snprintf(buf, sizeof buf, "an exit status the runner does not use (%d): something else ended it", status);
    return buf;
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

// The summary's progress: what vorrin reported last.  A run that ended
// through quorl_finish with a failure (a task that failed, an archive that
// could not be packed, a process that could not be created) got the
// finish's final fraction of 1 as a successful one does; what counts is
// the fraction reported before.
std::string progress_text(const SIM_RESULT& r, const RUN_WATCH& watch) {
    char buf[256];
    bool failed = !watch.failed_task.empty() || (watch.final_status && r.code != 0);
    if (!failed) {
        if (!watch.reported) return "none reported";
        snprintf(buf, sizeof buf, "%.1f%% (last reported)", watch.fraction * 100);
        return buf;
    }
    std::string text;
    if (watch.reported_before_end) {
        snprintf(buf, sizeof buf, "%.1f%% (last reported before the end)", watch.fraction_before_end * 100);
        text = buf;
    } else {
        text = "none reported before the end";
    }
    text += "; the job did not finish";
    if (watch.final_status) {
        snprintf(buf, sizeof buf, " (quorl_finish's final status says %g)", watch.final_fraction);
        text += buf;
    }
    return text;
}

// Whether a run counts as a success: its fresh slot may then go.
bool run_succeeded(const SIM_RESULT& r) { return !r.killed && !r.timed_out && r.code == 0 && r.finish_called; }

// What the summary's sections share.  removing: the slot goes after it
// (paths into it are not shown).
struct SUMMARY {
    const SIM_RESULT& r;
    const RUN_WATCH& watch;
    const JOB_OUTLINE& job;
    const JOB_READ& job_read;
    bool accept_problems;                     // --accept-job-problems
    const std::vector<std::string>& unlogged;  // lines of vorrin's own standard error missing from stderr.txt
    size_t tail;                              // stderr.txt lines shown after a failure
    bool removing;
};

// The outcome: the exit status and its meaning, the job file's problems,
// what vorrin wrote outside stderr.txt, the checkpoint it started from, a
// fall of the fraction done.
void summary_outcome(const SUMMARY& s) {
    const SIM_RESULT& r = s.r;
    const RUN_WATCH& watch = s.watch;
    const JOB_READ& job_read = s.job_read;
    const std::vector<std::string>& unlogged = s.unlogged;
    // The log of this run, whole (the watch read it as it grew).
    const std::string& log = watch.log();
    printf("\nsummary\n");
    printf("  exit status:  %d (0x%08lX)\n", (int)(unsigned int)r.code, r.code);
    printf("  meaning:      %s\n", describe_outcome(r, watch.sent, log, job_read).c_str());
    // What the job file does not say right: a job may "succeed" without
    // what a misspelt element asked for.
    if (!job_read.problems.empty()) {
        size_t n = job_read.problems.size();
        const char* verdict = s.accept_problems ? "accepted by --accept-job-problems"
                              : r.code == 0   ? "slotsim ends with 4 for them; --accept-job-problems accepts them"
                                              : "slotsim ends with vorrin's status";
        printf("  job file:     %u problem%s that slotsim check lists (%s):\n", (unsigned)n, n == 1 ? "" : "s",
               verdict);
        for (const std::string& p : job_read.problems) printf("                %s\n", p.c_str());
    }
    // What vorrin wrote where nobody keeps it: everything it writes should
    // be in stderr.txt too.
    if (!unlogged.empty()) {
        printf("  vorrin's own standard error holds %u line%s that stderr.txt does not:\n", (unsigned)unlogged.size(),
               unlogged.size() == 1 ? "" : "s");
        for (const std::string& line : unlogged) printf("                %s\n", line.c_str());
    }
    if (!watch.first_checkpoint.empty()) {
        int n = 0;
        double c = 0;
        if (sscanf(watch.first_checkpoint.c_str(), "%d %lf", &n, &c) == 2)
            printf("  started from: \"%s\": a restart after %d of %d tasks, %.2f s CPU from the checkpoint\n",
                   watch.first_checkpoint.c_str(), n, s.job.tasks, c);
        else
            printf("  started from: \"%s\" (not a checkpoint line: vorrin starts the job over)\n",
                   watch.first_checkpoint.c_str());
    }
    if (watch.fall_at >= 0)
        printf("  warning:      the fraction done fell from %.1f%% to %.1f%% at %.1f s: the client shows the "
               "progress going back (a fraction_done file that was rewritten from the start?)\n",
               watch.fall_from * 100, watch.fall_to * 100, watch.fall_at);
}

// The figures: wall and CPU time, progress, the checkpoint.
void summary_figures(const SUMMARY& s) {
    const SIM_RESULT& r = s.r;
    const RUN_WATCH& watch = s.watch;
    printf("  wall time:    %.1f s\n", r.wall);
    if (watch.cpu_max > watch.cpu + 0.005)
        printf("  CPU time:     %.2f s (last reported to the client; largest reported %.2f s)\n", watch.cpu,
               watch.cpu_max);
    else
        printf("  CPU time:     %.2f s (last reported to the client)\n", watch.cpu);
    printf("  progress:     %s\n", progress_text(r, watch).c_str());
    std::string ck = read_small_file(r.slot + "\\vorrin_checkpoint.txt", 256);
    int n = 0;
    double c = 0;
    while (!ck.empty() && (ck.back() == '\n' || ck.back() == '\r')) ck.pop_back();
    if (ck.empty()) {
        printf("  checkpoint:   none (vorrin_checkpoint.txt was not written)\n");
    } else if (sscanf(ck.c_str(), "%d %lf", &n, &c) == 2) {
        printf("  checkpoint:   \"%s\": %d of %d tasks finished, %.2f s CPU at the last checkpoint\n", ck.c_str(), n,
               s.job.tasks, c);
    } else {
        printf("  checkpoint:   \"%s\" (not a checkpoint line)\n", ck.c_str());
    }
}

// The members of the output archive.
void summary_output(const SUMMARY& s) {
    const SIM_RESULT& r = s.r;
    const JOB_OUTLINE& job = s.job;
    if (job.zip_output.empty()) {
        printf("  output:       the job packs no output archive\n");
    } else {
        std::string archive = r.slot + "\\" + job.zip_output;
        std::string physical;
        if (resolve_logical_name(archive.c_str(), physical) == 0 && physical != archive) {
            bool absolute = physical.size() > 1 && (physical[1] == ':' || physical[0] == '\\' || physical[0] == '/');
            archive = absolute ? physical : r.slot + "\\" + physical;
        }
        // Listed by the archive library, as the runner's unpacking would
        // read it.
        std::vector<ZIP_ENTRY> members;
        std::string shown = s.removing ? job.zip_output : archive;
        if (!is_file(archive)) {
            printf("  output:       %s was not produced\n", job.zip_output.c_str());
        } else if (zip_list(archive, members) != ZIP_OK) {
            printf("  output:       %s is not a readable ZIP archive\n", shown.c_str());
        } else {
            printf("  output:       %s holds %u file%s\n", shown.c_str(), (unsigned)members.size(),
                   members.size() == 1 ? "" : "s");
            for (const ZIP_ENTRY& m : members)
                printf("                  %s (%llu bytes)\n", m.name.c_str(), (unsigned long long)m.size);
        }
    }
}

// What was left running, and the log (its last lines after a failure).
void summary_leftovers(const SUMMARY& s) {
    const SIM_RESULT& r = s.r;
    const RUN_WATCH& watch = s.watch;
    bool success = run_succeeded(r);
    // The log of this run, whole (the watch read it as it grew).
    const std::string& log = watch.log();
    if (r.stray) {
        printf("  left running: %u process%s of the job (slotsim ended them):", (unsigned)r.stray,
               r.stray == 1 ? "" : "es");
        for (size_t k = 0; k < r.stray_names.size(); k++) printf("%s %s", k ? "," : "", r.stray_names[k].c_str());
        printf("\n");
    } else if (r.killed) {
        // After a kill of vorrin alone its job object ends the rest.
        printf("  left running: none (the system ended vorrin's tasks and daemons with it)\n");
    }
    std::string log_path = r.slot + "\\stderr.txt";
    if (watch.log_skipped() > 0)
        printf("  log:          %.1f MB of stderr.txt were written faster than slotsim reads: only its head and "
               "its last lines were read\n",
               watch.log_skipped() / 1e6);
    if (!is_file(log_path)) {
        printf("  stderr.txt:   not written\n");
    } else if (s.removing) {
        printf("  stderr.txt:   removed with the slot (--keep keeps it)\n");
    } else {
        printf("  stderr.txt:   %s\n", log_path.c_str());
        if (!success && s.tail > 0) {
            // The lines this run wrote; an earlier run's in the same slot
            // only when this one wrote none.
            std::string text = log.empty() ? read_small_file(log_path, (size_t)64 << 20) : log;
            printf("  last lines of stderr.txt:\n");
            for (const std::string& line : last_lines(text, s.tail)) printf("    %s\n", line.c_str());
        }
    }
}

// The summary.  removing: the slot goes after it (paths into it are not
// shown).
void print_summary(const SIM_RESULT& r, const RUN_WATCH& watch, const JOB_OUTLINE& job, const JOB_READ& job_read,
                   bool accept_problems, const std::vector<std::string>& unlogged, size_t tail, bool removing) {
    SUMMARY s{r, watch, job, job_read, accept_problems, unlogged, tail, removing};
    summary_outcome(s);
    summary_figures(s);
    summary_output(s);
    summary_leftovers(s);
    fflush(stdout);
}

// A new file name in the temporary folder for vorrin's own output.
std::string own_output_file() {
    wchar_t dir[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, dir);
    std::string tmp = n > 0 && n < MAX_PATH ? utf8_of(dir) : std::string(".\\");
    char name[96];
    snprintf(name, sizeof name, "slotsim_vorrin_output_%lu_%llu.txt", GetCurrentProcessId(),
             (unsigned long long)GetTickCount64());
    return tmp + name;
}

// The lines of text (without their line ends) that log does not hold as a
// line, in order.
std::vector<std::string> lines_not_in(const std::string& text, const std::string& log) {
    std::vector<std::string> out;
    std::string lines = "\n" + log;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && lines.find("\n" + line + "\n") == std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The Linux path of a Windows path under Wine (Wine's own export of
// kernel32, absent on Windows), or "" where there is none.
std::string unix_path_of(const std::string& path) {
    typedef char* (__cdecl * UNIX_NAME_FN)(const WCHAR*);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    if (!proc) return "";
    UNIX_NAME_FN unix_name;
    memcpy(&unix_name, &proc, sizeof unix_name);
    std::wstring wide;
    if (!to_wide(path, wide)) return "";
    char* name = unix_name(wide.c_str());
    if (!name) return "";
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

}  // namespace

namespace {

// What "slotsim run" was asked for, shared by its steps.
struct RUN_REQUEST {
    SIM_OPTIONS o;                          // the simulation's options (slot, timelines, ...)
    std::vector<std::string> with;          // --with files
    std::vector<std::string> vorrin_args;   // --arg words
    std::string vorrin;                     // the runner to start
    std::string svg;                        // --svg file; empty: none
    std::string jobdir;                     // JOBDIR, or the slot of --restart
    size_t tail = 15;                       // --tail
    bool keep = false;                      // --keep
    bool restart = false;                   // --restart
    bool accept_problems = false;           // --accept-job-problems
    bool fresh_slot = false;                // slotsim makes the slot (and may remove it)
};

// Reads the words after "run" into q.  0 when the run can start, -1 after
// --help printed the usage on stdout, SLOTSIM_EXIT_USAGE after a usage
// error (with the usage on stderr).
int parse_run_options(int argc, char** argv, RUN_REQUEST& q) {
    SIM_OPTIONS& o = q.o;
    o.timeout = 86400;
    std::vector<std::string>& with = q.with;
    std::vector<std::string>& vorrin_args = q.vorrin_args;
    std::string& vorrin = q.vorrin;
    std::string& svg = q.svg;
    std::string& jobdir = q.jobdir;
    size_t& tail = q.tail;
    bool& keep = q.keep;
    bool& restart = q.restart;
    bool& accept_problems = q.accept_problems;
    int i = 0;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(RUN_USAGE, stdout);
            return -1;
        }
        if (a == "--") {
            i++;
            break;
        }
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') break;
        if (a == "--keep") {
            keep = true;
            continue;
        }
        if (a == "--restart") {
            restart = true;
            continue;
        }
        if (a == "--accept-job-problems") {
            accept_problems = true;
            continue;
        }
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
    if (restart) {
        // The client starts vorrin again in the slot as it is: nothing is
        // copied over what the earlier run left.
        if (o.slot.empty()) return run_usage("--restart needs --slot DIR, the slot of the earlier run");
        if (i != argc) return run_usage("--restart takes no JOBDIR: the slot holds the job");
        if (!with.empty()) return run_usage("--restart copies nothing into the slot (no --with)");
        jobdir = o.slot;
        if (!is_file(jobdir + "\\job.xml")) return run_usage(("--restart: no job.xml in the slot " + jobdir).c_str());
    } else {
        if (i + 1 != argc) return run_usage(i == argc ? "no JOBDIR given" : "only one JOBDIR may be given");
        jobdir = argv[i];
    }
    while (jobdir.size() > 1 && (jobdir.back() == '\\' || jobdir.back() == '/')) jobdir.pop_back();
    if (o.no_init_data && !o.init_data_file.empty()) return run_usage("--no-init-data and --init-data exclude each other");
    if (const char* problem = client_exit_problem(o)) return run_usage(problem);
    if (!is_dir(jobdir)) return run_usage(("no job directory " + jobdir).c_str());
    for (const std::string& w : with)
        if (!is_file(w)) return run_usage(("--with: no file " + w).c_str());
    if (vorrin.empty()) vorrin = find_vorrin();
    if (vorrin.empty() || !is_file(vorrin))
        return run_usage("vorrin.exe not found (give it with --vorrin PATH)");
    sort_timelines(o);
    // Only a slot that slotsim makes itself is ever removed.
    q.fresh_slot = o.slot.empty();
    return 0;
}

// The job's line before the run: what the job file holds, or why vorrin
// will stop at once.
void show_job(const RUN_REQUEST& q, const JOB_READ& job_read) {
    const std::string& jobdir = q.jobdir;
    const JOB_OUTLINE& job = job_read.outline;
    if (job.found)
        printf("job %s: %d task%s, %d daemon%s%s%s\n", jobdir.c_str(), job.tasks, job.tasks == 1 ? "" : "s",
               job.daemons, job.daemons == 1 ? "" : "s", job.zip_output.empty() ? "" : ", output archive ",
               job.zip_output.c_str());
    else if (is_file(jobdir + "\\job.xml"))
        printf("job %s: job.xml is not a complete job document, or its text is not what it says (vorrin will stop "
               "with %d; slotsim check says where)\n",
               jobdir.c_str(), job_read.rc);
    else
        printf("job %s: no job.xml (vorrin will stop with -108)\n", jobdir.c_str());
}

// The run's watch, which first copies the job into the slot that the
// simulation made (not on a restart).  A copy that fails stops the run:
// half a job is no test.
struct PREPARE : public RUN_WATCH {
    PREPARE(const JOB_OUTLINE& j, bool s, bool k, const std::string& d, const std::vector<std::string>& w)
        : RUN_WATCH(j, s, k), dir(d), with(w) {}
    std::string dir;
    std::vector<std::string> with;
    bool show_slot = true;
    bool copy = true;
    bool slot_ready(const std::string& slot) override {
        if (show_slot) printf("slot %s\n", slot.c_str());
        if (copy) {
            if (show_slot && is_file(slot + "\\vorrin_checkpoint.txt"))
                printf("note: the slot holds an earlier run's vorrin_checkpoint.txt, and vorrin resumes from it "
                       "with the job's files copied over the slot's; --restart resumes without copying\n");
            if (!copy_tree(dir, slot)) return false;
            for (const std::string& w : with)
                if (!CopyFileW(wide_of(w).c_str(), wide_of(slot + "\\" + base_of(w)).c_str(), FALSE)) {
                    fprintf(stderr, "slotsim run: cannot copy %s into the slot (%s)\n", w.c_str(),
                            error_text(GetLastError()).c_str());
                    return false;
                }
        }
        return RUN_WATCH::slot_ready(slot);
    }
};

// The slot's line at the end.  Fresh slots of successful runs go, so that
// they do not pile up in the temporary folder; every other slot stays where
// the summary says.
void report_slot(const RUN_REQUEST& q, const SIM_RESULT& result, bool removing) {
    const bool fresh_slot = q.fresh_slot;
    std::string linux_path = unix_path_of(result.slot);
    std::string also = linux_path.empty() ? "" : " (" + linux_path + ")";
    if (removing) {
        if (remove_tree(result.slot))
            printf("  slot:         %s removed after the success (--keep keeps it)\n", result.slot.c_str());
        else
            printf("  slot:         %s%s kept: it could not be removed\n", result.slot.c_str(), also.c_str());
    } else if (fresh_slot && !run_succeeded(result)) {
        printf("  slot:         %s%s kept for a look (a failed run's slot always stays)\n", result.slot.c_str(),
               also.c_str());
    } else {
        printf("  slot:         %s%s\n", result.slot.c_str(), also.c_str());
    }
}

}  // namespace

int slotsim_run(int argc, char** argv) {
    RUN_REQUEST q;
    int got = parse_run_options(argc, argv, q);
    if (got < 0) return 0;
    if (got != 0) return got;
    SIM_OPTIONS& o = q.o;
    const std::string& jobdir = q.jobdir;
    const bool restart = q.restart;

    bool show = !o.quiet;
    JOB_READ job_read = read_job_as_the_runner(jobdir, q.with, restart);
    const JOB_OUTLINE& job = job_read.outline;
    if (show) show_job(q, job_read);

    // The slot is made by the simulation; the job goes in before vorrin
    // starts (not on a restart).
    PREPARE watch(job, show, true, jobdir, q.with);
    watch.show_slot = show;
    watch.copy = !restart;
    watch.heartbeat_stop = !o.heartbeat ? 0 : o.heartbeat_stop;
    watch.timeline.title = std::string(restart ? "slotsim run --restart --slot " : "slotsim run ") + jobdir;

    // The simulation prints nothing itself; the watch draws the display.
    // vorrin's own standard error goes to a file outside the slot: what it
    // writes there belongs in stderr.txt as well, and the summary names
    // anything that did not get there, after every line of the run.
    o.quiet = true;
    o.program_output = own_output_file();
    o.program.push_back(q.vorrin);
    for (const std::string& a : q.vorrin_args) o.program.push_back(a);
    SIM_RESULT result;
    int rc = simulate(o, &watch, result);
    std::string own_output = read_small_file(o.program_output, (size_t)1 << 20);
    DeleteFileW(wide_of(o.program_output).c_str());
    if (rc != 0) return rc;
    watch.finish(result.wall, result.code);
    bool removing = q.fresh_slot && !q.keep && run_succeeded(result);
    print_summary(result, watch, job, job_read, q.accept_problems, lines_not_in(own_output, watch.log()), q.tail,
                  removing);
    if (!q.svg.empty()) {
        if (write_timeline_svg(q.svg, watch.timeline)) {
            printf("  timeline:     %s\n", q.svg.c_str());
        } else {
            fprintf(stderr, "slotsim run: cannot write %s\n", q.svg.c_str());
        }
    }
    report_slot(q, result, removing);
    fflush(stdout);
    if (result.code == 0 && !job_read.problems.empty() && !q.accept_problems) return SLOTSIM_EXIT_JOB_PROBLEMS;
    return (int)result.code;
}
