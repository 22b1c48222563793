// Task processes: starting a task or daemon as a child process, polling it,
// pausing it and ending it (Windows tree only).
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "runner/checkpoint.h"
#include "runner/job.h"
#include "runner/run.h"
#include "runner/task.h"
#include "runner/task_debug.h"
#include "runtime/runtime.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/lookalike.h"
#include "support/log.h"
#include "support/processes.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/utf8_win.h"
#include "support/winerror.h"

// The run's containment state is RUN::containment (run.h), which says why
// there are two groups around the tasks' own.

static void log_tree_fallback(const char* why, int error) {
    char prefix[LOG_PREFIX_SIZE];
    char text[512];
    if (error) {
        format_windows_error((unsigned long)error, text, sizeof text);
    } else {
        text[0] = 0;
    }
    log_printf("%s vorrin: %s%s%s; processes are followed through their parent ids instead: a process whose parent "
               "has ended is out of reach of suspensions, time limits and the run's end, and an abrupt end of vorrin "
               "leaves every process of the job running that the debugger does not follow\n",
               log_prefix(prefix, sizeof prefix), why, error ? ": " : "", text);
}

void start_containment(RUN& run) {
    RUN_CONTAINMENT& c = run.containment;
    const char* off = getenv("VORRIN_NO_JOB_OBJECTS");
    if (off && strcmp(off, "1") == 0) {
        log_tree_fallback("job objects are switched off (VORRIN_NO_JOB_OBJECTS=1)", 0);
        return;
    }
    // Every process of the run runs in the idle priority class, and stays
    // there whatever it asks for itself (on Windows; Wine takes the limit
    // and ignores it): the volunteer's own work comes first.
    int rc = group_create(c.group, true, IDLE_PRIORITY_CLASS);
    if (rc) {
        log_tree_fallback("cannot create a job object", rc);
        return;
    }
    c.use_groups = true;
    // The runtime's exit ends the group too (a quit inside a checkpoint ends
    // the process there).
    set_descendants_group(c.group.handle);
    rc = group_create(c.self_group, true);
    if (rc == 0) rc = group_assign(c.self_group, GetCurrentProcess());
    if (rc) {
        // vorrin is not in it: closing it ends nothing.
        group_close(c.self_group);
        char prefix[LOG_PREFIX_SIZE];
        char text[512];
        log_printf("%s vorrin: cannot put itself into a job of its own: %s; a process that a task starts with vorrin "
                   "named as its parent is out of the run's reach\n",
                   log_prefix(prefix, sizeof prefix), format_windows_error((unsigned long)rc, text, sizeof text));
    }
}

// Ids of every process of the run alive now, vorrin's own left out: with
// groups those of vorrin's group (which holds the run's group and what was started
// with vorrin as its parent), else those of the run's group; without groups the
// runner's descendants by parent id in table (a fresh one when null).
static void run_process_ids(const RUN_CONTAINMENT& c, PROCESS_TABLE* table, std::vector<unsigned int>& pids) {
    const unsigned int self = (unsigned int)GetCurrentProcessId();
    if (c.use_groups) {
        if (c.self_group.handle && group_process_ids(c.self_group, pids) == 0) {
            pids.erase(std::remove(pids.begin(), pids.end(), self), pids.end());
            return;
        }
        pids.clear();
        if (group_process_ids(c.group, pids) == 0) return;
        pids.clear();
    }
    PROCESS_TABLE own;
    if (!table) {
        build_process_table(own);
        table = &own;
    }
    collect_descendants(*table, self, pids);
}

static void hold_set_of_run(void* context, PROCESS_TABLE& table, std::vector<unsigned int>& pids) {
    run_process_ids(*(const RUN_CONTAINMENT*)context, &table, pids);
}

void hold_job_processes(RUN& run) {
    RUN_CONTAINMENT& c = run.containment;
    hold_threads(c.hold, hold_set_of_run, &c);
    c.held = true;
}

void release_job_processes(RUN& run) {
    release_threads(run.containment.hold);
    run.containment.held = false;
}

bool job_processes_held(const RUN& run) { return run.containment.held; }

// Puts a new, still suspended process into the run's group and into a
// group of its own inside it; returns that group, or one without handle when
// the system refused (the run then goes on without groups; processes already
// in the run's group stay there and still end with the runner).
static PROCESS_GROUP contain_process(RUN_CONTAINMENT& c, HANDLE process) {
    PROCESS_GROUP own;
    if (!c.use_groups) return own;
    int rc = group_assign(c.group, process);
    if (rc == 0) rc = group_create(own, false);
    if (rc == 0) rc = group_assign(own, process);
    if (rc == 0) return own;
    group_close(own);
    c.use_groups = false;
    log_tree_fallback("the system refused to put a task into a job (nested jobs need Windows 8)", rc);
    return own;
}

// Whether what starts now must start held: the run is held, or the client
// asked for it and the polling loop has not yet taken it up (a task started
// between two passes).
static bool start_held(const RUN_CONTAINMENT& c) {
    if (c.held) return true;
    RUNTIME_STATUS status;
    quorl_get_status(status);
    return status.suspended != 0;
}

// Brings elapsed_time up to now, unless the task is suspended.
static void count_elapsed(TASK_PROCESS& p) {
    double now = dtime();
    if (!p.suspended && now > p.elapsed_mark) p.elapsed_time += now - p.elapsed_mark;
    p.elapsed_mark = now;
}

void* open_redirect_file(const char* path, const char* mode) {
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;
    std::wstring wpath;
    if (!to_wide(path, wpath)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return NULL;
    }
    if (!strcmp(mode, "r")) {
        return CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, NULL);
    }
    if (!strcmp(mode, "a")) {
        // Append access, not write access moved to the end once: with it the
        // system puts every write at the end of the file as it is then, so
        // several writers of one file (a task's output and error streams, a
        // daemon and a task sharing a log) add to it instead of writing over
        // each other from positions of their own.
        return CreateFileW(wpath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS, 0, NULL);
    }
    return NULL;
}

static bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_batch_file(const std::string& path) { return ends_with(path, ".bat") || ends_with(path, ".cmd"); }

// cmd.exe strips the first and the last double quote of what follows "/c"
// unless the text holds exactly two quotes around an existing file name with
// no special characters.  The quoted path alone meets that rule, but a quoted
// argument after it breaks it, and then cmd.exe would cut the quote off the
// front of the path and the end of the argument ("C:\a b\run.bat" "x" turns
// into C:\a b\run.bat" "x).  One more pair of quotes around the whole command
// gives cmd.exe a pair to strip in every case; the rest reaches it unchanged.
std::string build_task_command(const std::string& path, const std::string& command_line) {
    std::string quoted = "\"" + path + "\" " + command_line;
    if (is_batch_file(path)) {
        return "cmd.exe /c \"" + quoted + "\"";
    }
    return quoted;
}

// What cmd.exe does with the text of "cmd.exe /c": between double quotes,
// & | < > ^ ( ) and the separators are plain text, and a batch file gets
// such a word as one argument, quotes included (%~1 drops them).  Some
// characters act even there, with no escape that holds on every system:
// % expands a variable (Windows leaves an undefined one as it is, Wine's
// cmd.exe makes it empty, and %% is only an escape inside a batch file),
// ! does so too where delayed expansion is on, a double quote ends the
// quoted text, and a line break ends the command.
static const char BATCH_UNSAFE[] = "%!\"\r\n";
static const char BATCH_QUOTED[] = " \t&|<>^(),;=";

static const char* batch_unsafe_character(const std::string& text) {
    size_t at = text.find_first_of(BATCH_UNSAFE, 0, sizeof BATCH_UNSAFE - 1);
    if (at == std::string::npos) return nullptr;
    switch (text[at]) {
    case '%': return "%";
    case '!': return "!";
    case '"': return "a double quote";
    default: return "a line break";
    }
}

bool append_task_arg(std::string& cmd, const std::string& arg, bool batch) {
    if (!batch) {
        append_quoted_arg(cmd, arg);
        return true;
    }
    if (batch_unsafe_character(arg)) return false;
    if (!cmd.empty()) cmd += ' ';
    // cmd.exe knows no backslash escapes: a word without quotes in it goes
    // between two quotes as it is, a trailing backslash included.
    if (arg.empty() || arg.find_first_of(BATCH_QUOTED, 0, sizeof BATCH_QUOTED - 1) != std::string::npos) {
        cmd += '"' + arg + '"';
    } else {
        cmd += arg;
    }
    return true;
}

std::vector<char> build_environment_block(const std::vector<std::string>& setenv,
                                          const std::string& system_root, int* skipped) {
    std::vector<char> block;
    int empty = 0;
    bool has_root = false;
    for (const std::string& entry : setenv) {
        // An empty entry would be read as the block's end, and every
        // variable after it would be lost.
        if (entry.empty()) {
            empty++;
            continue;
        }
        if (entry.size() >= 11 && _strnicmp(entry.c_str(), "SystemRoot=", 11) == 0) has_root = true;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    // Much of Windows (Winsock, the C runtime's locale, COM) looks for the
    // system through SystemRoot, and an explicit environment replaces the
    // one that has it.  (Wine adds its own, so a task there runs either way.)
    if (!has_root && !system_root.empty()) {
        std::string entry = "SystemRoot=" + system_root;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    // A block without a single variable still needs its two terminators.
    if (block.empty()) block.push_back('\0');
    block.push_back('\0');
    if (skipped) *skipped = empty;
    return block;
}

// Every limit of a launch is counted as the system counts, in UTF-16 units
// (utf16_length): a CJK character is one unit and three bytes of UTF-8, an
// emoji two units and four bytes.  Paths are bounded by MAX_PATH units: a
// file name at 259, a working directory at 258 (room for the separator the
// system appends), and one name in a path at 255 (the file systems' limit
// of a component).  The wide calls take longer paths only from a program
// whose manifest declares longPathAware, which vorrin's does not; Wine's
// take them regardless (docs/wine.md), so the bounds are checked here, the
// same on both, before anything of the job runs.
enum { SYSTEM_FILE_PATH_MAX = MAX_PATH - 1, SYSTEM_DIR_PATH_MAX = MAX_PATH - 2, SYSTEM_NAME_MAX = 255 };
// The longest command line CreateProcessW takes (32767 units with its
// terminator), and the longest that cmd.exe runs.
enum { SYSTEM_COMMAND_MAX = 32766, CMD_COMMAND_MAX = 8191 };

// The absolute form of path as the system resolves it against the current
// directory; where the system cannot resolve it (too long), the current
// directory and path joined, which is at least as long.
static std::string absolute_form(const std::string& path) {
    wchar_t full[FILE_PATH_MAX];
    DWORD n = GetFullPathNameW(wide_of(path).c_str(), FILE_PATH_MAX, full, NULL);
    if (n > 0 && n < FILE_PATH_MAX) return utf8_of(full);
    bool absolute = (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
    if (absolute) return path;
    wchar_t cwd[FILE_PATH_MAX];
    DWORD m = GetCurrentDirectoryW(FILE_PATH_MAX, cwd);
    if (m == 0 || m >= FILE_PATH_MAX) return path;
    return utf8_of(cwd) + "\\" + path;
}

// A path's length as the system counts it: in UTF-16 units.
static size_t system_length(const std::string& path) { return utf16_length(path); }

// The length of the longest name (component) of path, in UTF-16 units.
static size_t longest_name(const std::string& path) {
    size_t best = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) end = path.size();
        size_t units = utf16_length(path.data() + start, end - start);
        if (units > best) best = units;
        start = end + 1;
    }
    return best;
}

int refuse_broken_soft_link(const std::string& logical, const char* role) {
    std::string target;
    std::string why;
    if (read_soft_link(logical.c_str(), target, &why) != SOFT_LINK_BROKEN) return 0;
    char prefix[LOG_PREFIX_SIZE];
    if (why.empty()) {
        log_printf("%s vorrin: %s %s is a soft link that cannot be followed: its first line ends before the end of "
                   "its path (at most 511 characters are read)\n",
                   log_prefix(prefix, sizeof prefix), role, logical.c_str());
    } else {
        log_printf("%s vorrin: %s %s is a soft link that cannot be followed: %s\n", log_prefix(prefix, sizeof prefix),
                   role, logical.c_str(), why.c_str());
    }
    return TASK_REFUSED;
}

// Refuses a launch that cannot go on: the run ends with 1 (the plain exit,
// without telling the client) once the caller has ended what runs.
static int refuse_launch(const char* format, const char* what) {
    log_printf(format, what);
    return TASK_REFUSED;
}

// A new line of its own, with the log prefix, for a refused launch.
static int refuse(const char* format, ...) LOG_PRINTF_FORMAT(1, 2);
static int refuse(const char* format, ...) {
    char prefix[LOG_PREFIX_SIZE];
    log_printf("%s ", log_prefix(prefix, sizeof prefix));
    va_list args;
    va_start(args, format);
    log_vprintf(format, args);
    va_end(args);
    return TASK_REFUSED;
}

// How a task is started, as worked out before its process is created.
struct LAUNCH {
    std::string shown;      // the application path as resolved, for the log
    std::string path;       // the application path, '/' made '\\'; a batch file's in full
    std::string program;    // what CreateProcessW starts: the program in full, or the system's cmd.exe
    bool batch = false;     // the application is a batch file, run through cmd.exe
    std::string arguments;  // command_line and the appended words, as they follow the program
    std::string command;    // the whole command line
};

// Works out the application part of a launch (shown, path, program,
// batch): its name and path, which must fit the system's limits.  With
// need_file the application must exist, too; a directory of its name is
// refused either way (it never becomes a program).  Depends on the
// application and the project directory only.  0, or TASK_REFUSED after
// its message.
static int plan_application(const TASK& task, const RUN& run, bool need_file, LAUNCH& out) {
    // Before any length: a name that is no UTF-8 names no file at all (it
    // came from a job file in another encoding than it declared), and its
    // length would be the wrong reason.
    if (!utf8_valid(task.application)) {
        return refuse_launch("application %s is not UTF-8 text\n", utf8_printable(task.application).c_str());
    }
    if (task.application.find("$PROJECT_DIR") == std::string::npos &&
        refuse_broken_soft_link(task.application, "application") != 0) {
        return TASK_REFUSED;
    }
    std::string path = application_path(task, run.init_data.project_dir);
    if (!utf8_valid(path)) {
        return refuse_launch("application path %s is not UTF-8 text\n", utf8_printable(path).c_str());
    }
    size_t name_units = longest_name(path);
    if (name_units > SYSTEM_NAME_MAX) {
        return refuse("vorrin: a name in the application path %s is %zu characters long, more than the system's "
                      "limit of %d for one name\n",
                      path.c_str(), name_units, (int)SYSTEM_NAME_MAX);
    }
    PATH_STAT st;
    bool exists = stat_path(path.c_str(), st);
    if (need_file && !exists) {
        std::string line = "application " + path + " missing" + lookalike_note(path, "the job") + "\n";
        return refuse_launch("%s", line.c_str());
    }
    // CreateProcess would fail on it only after the soft-link reads had
    // retried for seconds, with "Invalid handle".
    if (exists && st.is_dir) return refuse("vorrin: application %s is a directory, not a program\n", path.c_str());
    out.shown = path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    bool batch = is_batch_file(path);

    // The file that was checked is the one that runs.  CreateProcess would
    // look for a bare name in the directory of vorrin.exe before the slot,
    // and cmd.exe runs in exec_dir, where a path relative to the slot names
    // nothing: so the program is given by its full path, and a batch file's
    // interpreter is the system's own cmd.exe.  The command line keeps the
    // name as written (for a batch file, cmd.exe gets the full path).
    std::string full = absolute_form(path);
    if (system_length(full) > SYSTEM_FILE_PATH_MAX) {
        return refuse("vorrin: application path of %zu characters, longer than the system's limit of %d: %s\n",
                      system_length(full), SYSTEM_FILE_PATH_MAX, full.c_str());
    }
    // The path was found by stat_path, so it is well-formed UTF-8.
    wchar_t full_buf[FILE_PATH_MAX];
    DWORD n = GetFullPathNameW(wide_of(path).c_str(), FILE_PATH_MAX, full_buf, NULL);
    if (n == 0 || n >= FILE_PATH_MAX) return refuse_launch("application path too long: %s\n", path.c_str());
    out.program = utf8_of(full_buf);
    if (batch) {
        wchar_t system_dir_w[MAX_PATH];
        UINT m = GetSystemDirectoryW(system_dir_w, MAX_PATH);
        std::string system_dir = m > 0 && m < MAX_PATH ? utf8_of(system_dir_w) : std::string();
        if (m == 0 || m >= MAX_PATH) {
            return refuse_launch("cannot find the system's cmd.exe for %s\n", path.c_str());
        }
        path = out.program;
        // The path goes into cmd.exe's command text, where a % in it would
        // be expanded and another file run.
        const char* unsafe = batch_unsafe_character(path);
        if (unsafe) {
            return refuse("vorrin: the batch file %s cannot be run: cmd.exe would act on the %s in its path\n",
                          path.c_str(), unsafe);
        }
        out.program = system_dir + "\\cmd.exe";
    }
    out.path = path;
    out.batch = batch;
    return 0;
}

// Works out the arguments and the command line of a launch whose
// application part is planned (plan_application): the arguments must
// reach the program (a batch file: cmd.exe) unchanged, and the command
// line must fit what CreateProcessW and cmd.exe take.  0, or TASK_REFUSED
// after its message.
static int plan_arguments(const TASK& task, int argc, char** argv, LAUNCH& out) {
    const std::string& path = out.path;
    bool batch = out.batch;
    // command_line is the project's own text and goes as written (to a
    // batch file too: cmd.exe acts on it, which the project may want).  The
    // runner's words come from outside: each reaches the program as one
    // argument, unchanged, or the launch is refused.
    out.arguments = task.command_line;
    if (task.append_cmdline_args) {
        // The runner's table holds 99 words after the program's name; the
        // rest of its command line is lost for the task.  Counted in the
        // line that WinMain split: the ANSI one can split differently (a
        // fullwidth quotation mark is '"' there).
        // The runner's command line does not change while it runs: counted
        // once, not once per task (a job may have millions).
        static const int words = command_line_word_count(utf8_of(GetCommandLineW()).c_str()) - 1;
        if (words > argc - 1) {
            return refuse("vorrin: the runner's command line holds %d words after the program's name, more than "
                          "the %d that can be appended to the task's (append_cmdline_args)\n",
                          words, argc - 1);
        }
        for (int i = 1; i < argc; i++) {
            if (!append_task_arg(out.arguments, argv[i], batch)) {
                std::string shown = argv[i];
                for (char& c : shown) {
                    if (c == '\r' || c == '\n') c = ' ';
                }
                return refuse("vorrin: argument %d of the runner's command line (%s) cannot be passed to the batch "
                              "file %s: cmd.exe would act on its %s\n",
                              i, shown.c_str(), path.c_str(), batch_unsafe_character(argv[i]));
            }
        }
    }
    out.command = build_task_command(path, out.arguments);
    size_t limit = batch ? CMD_COMMAND_MAX : SYSTEM_COMMAND_MAX;
    size_t units = utf16_length(out.command);
    if (units > limit) {
        return refuse("vorrin: the command line of %s is %zu characters long, more than the %s limit of %zu\n",
                      path.c_str(), units, batch ? "cmd.exe's" : "system's", limit);
    }
    return 0;
}

// Works out how task starts: plan_application, then plan_arguments.  None
// of it depends on the moment, so the same checks made before the first
// process starts cannot fail later.  0, or TASK_REFUSED after its message.
static int plan_launch(const TASK& task, const RUN& run, int argc, char** argv, bool need_file, LAUNCH& out) {
    if (plan_application(task, run, need_file, out) != 0) return TASK_REFUSED;
    return plan_arguments(task, argc, argv, out);
}

// A named stream file of the task: resolved through its soft link, and no
// longer than the system takes.  0, or TASK_REFUSED after its message.
static int check_stream_file(const std::string& logical, const char* role) {
    if (logical.empty()) return 0;
    if (!utf8_valid(logical)) {
        return refuse("vorrin: %s %s is not UTF-8 text\n", role, utf8_printable(logical).c_str());
    }
    if (refuse_broken_soft_link(logical, role) != 0) return TASK_REFUSED;
    std::string path;
    resolve_logical_name(logical.c_str(), path);
    std::string full = absolute_form(path);
    if (system_length(full) > SYSTEM_FILE_PATH_MAX) {
        return refuse("vorrin: %s path of %zu characters, longer than the system's limit of %d: %s\n", role,
                      system_length(full), SYSTEM_FILE_PATH_MAX, full.c_str());
    }
    size_t name_units = longest_name(full);
    if (name_units > SYSTEM_NAME_MAX) {
        return refuse("vorrin: a name in the %s path %s is %zu characters long, more than the system's limit of "
                      "%d for one name\n",
                      role, full.c_str(), name_units, (int)SYSTEM_NAME_MAX);
    }
    return 0;
}

// check_stream_file once per role and name of a run.
static int check_stream_file_once(const std::string& logical, const char* role, LAUNCH_CHECKS* checks) {
    if (logical.empty()) return 0;
    std::string key = std::string(role) + "\n" + logical;
    if (checks && checks->streams.count(key)) return 0;
    if (check_stream_file(logical, role) != 0) return TASK_REFUSED;
    if (checks && checks->streams.size() < LAUNCH_CHECKS_KEPT) checks->streams.insert(key);
    return 0;
}

int check_task_launch(const TASK& task, const RUN& run, int argc, char** argv, LAUNCH_CHECKS* checks) {
    LAUNCH plan;
    const LAUNCH_APPLICATION* known = nullptr;
    if (checks) {
        auto it = checks->applications.find(task.application);
        if (it != checks->applications.end()) known = &it->second;
    }
    if (known) {
        plan.shown = known->shown;
        plan.path = known->path;
        plan.program = known->program;
        plan.batch = known->batch;
    } else {
        if (plan_application(task, run, false, plan) != 0) return TASK_REFUSED;
        if (checks && checks->applications.size() < LAUNCH_CHECKS_KEPT)
            checks->applications[task.application] = LAUNCH_APPLICATION{plan.shown, plan.path, plan.program, plan.batch};
    }
    if (plan_arguments(task, argc, argv, plan) != 0) return TASK_REFUSED;
    if (!task.exec_dir.empty() && !(checks && checks->exec_dirs.count(task.exec_dir))) {
        if (!utf8_valid(task.exec_dir)) {
            return refuse("vorrin: exec_dir %s is not UTF-8 text\n", utf8_printable(task.exec_dir).c_str());
        }
        std::string full = absolute_form(task.exec_dir);
        if (system_length(full) > SYSTEM_DIR_PATH_MAX) {
            return refuse("vorrin: exec_dir of %zu characters, longer than the system's limit of %d: %s\n",
                          system_length(full), SYSTEM_DIR_PATH_MAX, full.c_str());
        }
        if (checks && checks->exec_dirs.size() < LAUNCH_CHECKS_KEPT) checks->exec_dirs.insert(task.exec_dir);
    }
    if (check_stream_file_once(task.stdin_filename, "stdin_filename", checks) != 0) return TASK_REFUSED;
    if (check_stream_file_once(task.stdout_filename, "stdout_filename", checks) != 0) return TASK_REFUSED;
    if (check_stream_file_once(task.stderr_filename, "stderr_filename", checks) != 0) return TASK_REFUSED;
    return 0;
}

// The standard handle of one stream for the child, the caller's to close.
// A named file is opened in mode; without a name, output goes to a
// duplicate of the runner's own standard error (stderr.txt once the runtime
// has redirected it) and input comes from the NUL device: an inherited
// input would be the runner's, which under Wine is a console that a
// reading task waits on for ever.  A named file that cannot be opened
// refuses the launch (*refused, after null_message and a line with the
// system's reason): the task would write its results nowhere, or read no
// input, and the job would still end as a success.  A failure of the
// unnamed fallbacks only writes null_message (the task then runs without
// that stream).
static HANDLE child_stream(const std::string& logical, const char* mode, bool is_input, const char* null_message,
                           const char* role, bool* refused) {
    HANDLE h = NULL;
    DWORD error = 0;
    std::string path;
    if (!logical.empty()) {
        resolve_logical_name(logical.c_str(), path);
        h = (HANDLE)open_redirect_file(path.c_str(), mode);
        error = GetLastError();
    } else if (is_input) {
        SECURITY_ATTRIBUTES sa;
        sa.nLength = sizeof(sa);
        sa.lpSecurityDescriptor = NULL;
        sa.bInheritHandle = TRUE;
        h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL);
    } else {
        // The handle behind the stderr stream (stderr.txt once the
        // diagnostics have redirected it), duplicated as an inheritable
        // handle so that it reaches the child whatever its own flags are.
        HANDLE own = (HANDLE)_get_osfhandle(_fileno(stderr));
        if (own != INVALID_HANDLE_VALUE && own != NULL) {
            if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &h, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS)) {
                h = NULL;
            }
        }
    }
    if (h != INVALID_HANDLE_VALUE && h != NULL) return h;
    log_printf("%s", null_message);
    if (!logical.empty()) {
        char text[512];
        std::string note = error == ERROR_FILE_NOT_FOUND ? lookalike_note(path, "the job") : std::string();
        refuse("vorrin: cannot open %s %s (%s): %s%s; the task is not started\n", role, logical.c_str(),
               path.c_str(), format_windows_error(error, text, sizeof text), note.c_str());
        *refused = true;
    }
    return NULL;
}

// The task's own environment (its setenv entries) as the system takes it:
// UTF-16 entries, each ended by a NUL, then the block's final NUL.  False
// when an entry is no well-formed UTF-8 (the block is then not to be used);
// a line tells of empty entries left out.
static bool wide_environment_block(const TASK& task, std::vector<wchar_t>& env_block) {
    bool spelt = true;
    wchar_t system_root_w[MAX_PATH];
    std::string system_root;
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", system_root_w, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) n = GetWindowsDirectoryW(system_root_w, MAX_PATH);
    if (n > 0 && n < MAX_PATH) system_root = utf8_of(system_root_w);
    int skipped = 0;
    // The block is made of UTF-8 entries, each ended by a NUL, and goes
    // to the system entry by entry in UTF-16.
    std::vector<char> block = build_environment_block(task.setenv, system_root, &skipped);
    size_t start = 0;
    for (size_t i = 0; i < block.size(); i++) {
        if (block[i] != '\0') continue;
        if (i > start) {
            std::wstring wentry;
            if (!to_wide(std::string(&block[start], i - start), wentry)) spelt = false;
            env_block.insert(env_block.end(), wentry.begin(), wentry.end());
        }
        env_block.push_back(L'\0');
        start = i + 1;
    }
    if (skipped) {
        char prefix[LOG_PREFIX_SIZE];
        log_printf("%s vorrin: %d empty setenv entr%s of %s skipped\n", log_prefix(prefix, sizeof prefix),
                   skipped, skipped == 1 ? "y" : "ies", task.application.c_str());
    }
    return spelt;
}

// Creates the task's process as launch says: TRUE with pi filled, FALSE
// with error the system's code (ERROR_NO_UNICODE_TRANSLATION, without a
// try, when a text of the launch could not be spelt in UTF-16).  Sets the
// process's start_time before each try.  ERROR_INTERNAL_ERROR (1359) is a
// passing failure of the system (seen under Wine when many processes start
// at once); a failed start ends the whole job, so that one code is worth a
// few more tries.  Every other failure (no such file, not an executable,
// bad directory) is final.
static BOOL create_with_retries(TASK& task, const RUN& run, bool spelt, const TASK_LAUNCH& launch,
                                PROCESS_INFORMATION& pi, DWORD& error) {
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5; attempt++) {
        memset(&pi, 0, sizeof(pi));
        task.process.start_time = dtime();
        if (!spelt) {
            error = ERROR_NO_UNICODE_TRANSLATION;
            break;
        }
        unsigned long launch_error = 0;
        ok = create_task_process(task, run, launch, &pi, &launch_error);
        error = ok ? 0 : (DWORD)launch_error;
        if (ok || error != ERROR_INTERNAL_ERROR) break;
        Sleep(200);
    }
    return ok;
}

// Takes the task's new, still suspended process into the run: into its
// groups, held with the run when the run is held, and then started.  0, or
// ERR_EXEC_FAILED when it cannot be resumed (it is ended then, with the
// lines naming command and exec_dir).
static int contain_and_resume(TASK& task, RUN& run, const PROCESS_INFORMATION& pi, const std::string& command) {
    TASK_PROCESS& process = task.process;
    process.handle = pi.hProcess;
    process.pid = pi.dwProcessId;
    process.thread = pi.hThread;
    process.group = contain_process(run.containment, pi.hProcess);
    SetThreadPriority(pi.hThread, THREAD_PRIORITY_IDLE);
    // While the client has the run suspended, a new process stays
    // suspended too: held once more, the resume below leaves it stopped
    // until the run's release.
    if (start_held(run.containment) && hold_thread(run.containment.hold, pi.hThread)) {
        run.containment.held = true;
        process.suspended = true;
    }
    if (ResumeThread(pi.hThread) == (DWORD)-1) {
        DWORD err = GetLastError();
        char text[1024];
        log_printf("can't run app: ResumeThread failed: %s\n", format_windows_error(err, text, sizeof text));
        log_printf("Error: command is '%s'\n", command.c_str());
        log_printf("Error: exec_dir is '%s'\n", task.exec_dir.c_str());
        TerminateProcess(pi.hProcess, 0);
        return ERR_EXEC_FAILED;
    }
    process.elapsed_mark = dtime();
    // What the run's processes used before now belongs to earlier tasks.
    process.cpu_base = run.containment.cpu_last;
    process.starting_cpu = run.checkpoint_cpu;
    return 0;
}

int TASK::run(RUN& run, int argc, char** argv) {
    // The runner deletes nothing outside the slot: a progress file named
    // elsewhere may be somebody else's.
    if (!fraction_done_filename.empty()) {
        if (is_in_working_directory(fraction_done_filename)) {
            quorl_delete_file(fraction_done_filename.c_str());
        } else {
            char prefix[LOG_PREFIX_SIZE];
            log_printf("%s vorrin: fraction_done_filename %s is outside the slot: not deleted\n",
                       log_prefix(prefix, sizeof prefix), fraction_done_filename.c_str());
        }
    }

    LAUNCH plan;
    if (plan_launch(*this, run, argc, argv, true, plan) != 0) return TASK_REFUSED;

    char prefix[LOG_PREFIX_SIZE];
    log_printf("%s vorrin: running %s (%s)\n", log_prefix(prefix, sizeof prefix), plan.shown.c_str(),
               plan.arguments.c_str());

    // The command line, the environment and the directory go to the system
    // as UTF-16; a text of the job that is no well-formed UTF-8 (it came
    // from a file that declared UTF-8) cannot be started.
    std::wstring wprogram, wcommand, wexec_dir;
    bool spelt = to_wide(plan.program, wprogram) && to_wide(plan.command, wcommand) && to_wide(exec_dir, wexec_dir);
    std::vector<wchar_t> command_buf(wcommand.begin(), wcommand.end());
    command_buf.push_back(L'\0');

    STARTUPINFOW si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    bool refused = false;
    si.hStdOutput = child_stream(stdout_filename, "a", false, "Error: startup_info.hStdOutput is NULL\n",
                                 "stdout_filename", &refused);
    si.hStdInput = child_stream(stdin_filename, "r", true, "Error: startup_info.hStdInput is NULL\n",
                                "stdin_filename", &refused);
    si.hStdError = child_stream(stderr_filename, "a", false, "Error: startup_info.hStdError is NULL\n",
                                "stderr_filename", &refused);

    std::vector<wchar_t> env_block;
    if (!setenv.empty() && !refused && !wide_environment_block(*this, env_block)) spelt = false;

    process = TASK_PROCESS();
    // Still there after the delete above: not the task's own yet (see the
    // polling loop's task_fraction_done).
    if (!fraction_done_filename.empty()) process.stale_fraction_mtime = last_write_time(fraction_done_filename.c_str());
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    BOOL ok = FALSE;
    DWORD error = 0;
    if (!refused) {
        // The process starts suspended and runs only once it is in its
        // groups, so that not even its first child can escape them.
        TASK_LAUNCH launch = {wprogram.c_str(), command_buf.data(),
                              CREATE_NO_WINDOW | IDLE_PRIORITY_CLASS | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                              env_block.empty() ? NULL : env_block.data(),
                              wexec_dir.empty() ? NULL : wexec_dir.c_str(), &si};
        ok = create_with_retries(*this, run, spelt, launch, pi, error);
    }

    // The child holds its own copies now; keeping the runner's would leave
    // every redirection file open for the rest of the job and hand them on
    // to every later child.
    if (si.hStdOutput) CloseHandle(si.hStdOutput);
    if (si.hStdInput) CloseHandle(si.hStdInput);
    if (si.hStdError) CloseHandle(si.hStdError);

    if (refused) return TASK_REFUSED;
    if (!ok) {
        char text[1024];
        log_printf("can't run app: %s\n", format_windows_error(error, text, sizeof text));
        log_printf("Error: command is '%s'\n", plan.command.c_str());
        log_printf("Error: exec_dir is '%s'\n", exec_dir.c_str());
        return ERR_EXEC_FAILED;
    }
    return contain_and_resume(*this, run, pi, plan.command);
}

// A task that is over needs its handles no more; closing them keeps a long
// job from holding one process object, one thread object and one group per
// finished task.  Its group had no kill-on-close: processes the task left
// behind stay in the run's group and end with the run.
static void release_task_handles(TASK_PROCESS& p) {
    if (p.handle) CloseHandle((HANDLE)p.handle);
    if (p.thread) CloseHandle((HANDLE)p.thread);
    p.handle = nullptr;
    p.thread = nullptr;
    group_close(p.group);
}

static long long filetime_value(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return (long long)u.QuadPart;
}

long long last_write_time(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    std::wstring wpath;
    if (!to_wide(path, wpath) || !GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) return -1;
    return filetime_value(data.ftLastWriteTime);
}

// The machine's logical processors, in every processor group: no process
// can use more CPU time than its life times these.
static int machine_cores() {
    static int cores = 0;
    if (cores == 0) {
        DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        if (n == 0) {
            SYSTEM_INFO si;
            GetSystemInfo(&si);
            n = si.dwNumberOfProcessors;
        }
        cores = n > 0 ? (int)n : 1;
    }
    return cores;
}

// CPU seconds of a thread by its handle; 0 when the system does not tell.
// Right under Wine for other processes' threads too (unlike
// GetProcessTimes), and still after the thread has ended.
static double thread_cpu_seconds(void* thread) {
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes((HANDLE)thread, &created, &exited, &kernel, &user)) return 0;
    return (double)(filetime_value(kernel) + filetime_value(user)) * 1e-7;
}

// The run's CPU account is sampled once a pass, and the system's process
// list forgets a process when it ends, so a task's own process loses what
// it used since the last sample.  Its process object still holds the total,
// which goes into the account.  Under Wine, GetProcessTimes of another
// process returns the caller's own kernel and user times with the other
// process's creation and exit times (seen: 565 s of the runner's own
// unpacking credited to a task of a second); such a figure is more than
// the process's life on every core could give, and the run's samples are
// taken instead, with a line.  (On Windows the run's group keeps the exact
// total of every process anyway.)
static void take_final_cpu_time(RUN& run, TASK& task) {
    RUN_CONTAINMENT& c = run.containment;
    // The task's first thread still gives its times after the end, under
    // Wine too: for a program of one thread that is all it used, also what
    // came after the last sample.
    double first_thread = thread_cpu_seconds(task.process.thread);
    if (first_thread > 0) cpu_account_note_latest(c.cpu, task.process.pid, first_thread);
    FILETIME created, exited, kernel, user;
    HANDLE h = (HANDLE)task.process.handle;
    if (h && GetProcessTimes(h, &created, &exited, &kernel, &user)) {
        double created_at = (double)filetime_value(created) * 1e-7 - 11644473600.0;
        if (filetime_value(exited) > 0 && created_at >= task.process.start_time - 1.0) {
            double own = (double)(filetime_value(kernel) + filetime_value(user)) * 1e-7;
            double life = (double)(filetime_value(exited) - filetime_value(created)) * 1e-7;
            FILETIME c2, e2, k2, u2;
            double mine = -1;
            if (GetProcessTimes(GetCurrentProcess(), &c2, &e2, &k2, &u2))
                mine = (double)(filetime_value(k2) + filetime_value(u2)) * 1e-7;
            // The runner's own figure, read a moment later: Wine's answer.
            // Said once a run; the samples are right there.
            bool is_mine = mine >= own && mine - own < 0.02;
            if (is_mine) {
                if (!c.own_cpu_told) {
                    char prefix[LOG_PREFIX_SIZE];
                    log_printf("%s vorrin: the system gives the runner's own CPU time (%.2f s) for the process %u of "
                               "%s, as Wine does for an ended child; the run's own samples count for its tasks\n",
                               log_prefix(prefix, sizeof prefix), own, task.process.pid, task.application.c_str());
                    c.own_cpu_told = true;
                }
            } else if (cpu_figure_possible(own, life, machine_cores())) {
                cpu_account_note(c.cpu, task.process.pid, filetime_value(created), own);
            } else {
                char prefix[LOG_PREFIX_SIZE];
                log_printf("%s vorrin: the system gives %.2f s CPU for the process %u of %s, more than its %.2f s of "
                           "life on %d cores allow; the run's own samples are taken instead\n",
                           log_prefix(prefix, sizeof prefix), own, task.process.pid, task.application.c_str(), life,
                           machine_cores());
                task.process.cpu_bound_told = true;
            }
        }
    }
    task.cpu_time(run, true);
    task.process.final_cpu_time = task.process.current_cpu_time;
}

bool TASK::poll(RUN& run, int& status) {
    count_elapsed(process);
    if (time_limit != 0 && process.elapsed_time > time_limit) {
        char prefix[LOG_PREFIX_SIZE];
        log_printf("%s task %s reached time limit %.0f\n", log_prefix(prefix, sizeof prefix),
                   application.c_str(), time_limit);
        kill();
        process.time_limit_reached = true;
        // Termination completes asynchronously; the process's times are final
        // once its object is signalled.
        if (process.handle) WaitForSingleObject((HANDLE)process.handle, 1000);
        take_final_cpu_time(run, *this);
        status = 0;
        release_task_handles(process);
        return true;
    }
    if (process.running_at_wait_end) {
        process.running_at_wait_end = false;
        return false;
    }
    // Only a signalled process object has ended, and then its exit code is
    // final (a process may end with 259, STILL_ACTIVE, itself).  The state
    // is asked first: a task that ended between a code of STILL_ACTIVE and
    // the look at its state would count as one that exited with 259.
    if (WaitForSingleObject((HANDLE)process.handle, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!GetExitCodeProcess((HANDLE)process.handle, &code)) return false;
    status = (int)code;
    take_final_cpu_time(run, *this);
    release_task_handles(process);
    return true;
}

TASK_WAIT TASK::wait(double seconds, void* wake) {
    if (seconds <= 0) return TASK_WAIT_TIMEOUT;
    DWORD ms = (DWORD)(seconds * 1000);
    HANDLE objects[2];
    DWORD n = 0;
    if (process.handle) objects[n++] = (HANDLE)process.handle;
    if (wake) objects[n++] = (HANDLE)wake;
    if (n == 0) {
        Sleep(ms);
        return TASK_WAIT_TIMEOUT;
    }
    DWORD r = WaitForMultipleObjects(n, objects, FALSE, ms);
    // A wait that ran out of time saw the process running: the poll right
    // after need not ask the system again (an end in between is seen by
    // the next wait, which returns at once).
    process.running_at_wait_end = r == WAIT_TIMEOUT && process.handle;
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        return objects[r - WAIT_OBJECT_0] == (HANDLE)wake ? TASK_WAIT_WOKEN : TASK_WAIT_ENDED;
    }
    // A wait that fails (a handle closed under it) must not turn the
    // caller's loop into a spin: the pause is taken all the same.
    if (r == WAIT_FAILED) Sleep(ms);
    return TASK_WAIT_TIMEOUT;
}

// Ends a process and what can still be reached from it through parent ids
// (without groups).  The handle names the process itself, whose id may have
// been handed on already; the descendants are collected while it lives.
static void terminate_tree(HANDLE process, unsigned int pid) {
    std::vector<unsigned int> pids;
    {
        PROCESS_TABLE table;
        build_process_table(table);
        collect_descendants(table, pid, pids);
    }
    if (process) TerminateProcess(process, 0);
    terminate_processes(pids);
}

// With groups: every process of the task, also those whose parent has ended,
// and nothing else (the daemons keep running).  Without: the task's process
// and what its parent ids still lead to.
void TASK::kill() {
    if (process.group.handle) {
        group_terminate(process.group, 0, 10);
    } else {
        terminate_tree((HANDLE)process.handle, process.pid);
    }
}

// The client's suspend stops the whole run: every process of every task,
// the orphans of earlier tasks and the daemons, with or without
// multi_process (see hold_job_processes).  The held threads stay held
// across tasks: a task that ends while the run is suspended leaves them to
// the next one's resume.
void TASK::suspend(RUN& run) {
    count_elapsed(process);
    hold_job_processes(run);
    process.suspended = true;
}

void TASK::resume(RUN& run) {
    count_elapsed(process);
    release_job_processes(run);
    process.suspended = false;
}

// The system's process list is the only source of the processes' times
// under Wine, and a costly one: about 0.7 ms of the runner's CPU a look
// there, while the rest of a pass costs some 0.15 ms and the runtime's
// timer thread 0.3 ms a second.  So it is read at every pass only while
// the run's processes use CPU; once samples show nothing of the run
// growing, the gap between samples doubles up to MAX_SAMPLE_GAP passes, and
// it is back to one pass as soon as a sample shows growth, the run's group
// counts another process starting or ending, or the task's first thread
// works (TASK::cpu_time).  What is lost is what another process that had
// been idle uses between two such samples just before its end; on Windows
// the group's own total covers that too.  (What a task starts with vorrin
// named as its parent is not in the run's group's counts: its start waits
// for the next sample.)  The gap is kept in RUN_CONTAINMENT::sample_gap.
enum { MAX_SAMPLE_GAP = 30 };

double job_cpu_seconds(RUN& run, bool now) {
    RUN_CONTAINMENT& c = run.containment;
    // One query gives the group's counts and its own CPU total; without groups
    // nothing tells cheaply that processes came or went.
    unsigned long total = 0, active = 0;
    double accounted = 0;
    bool changed = !c.use_groups || group_accounting(c.group, &total, &active, &accounted) != 0 ||
                   total != c.group_total || active != c.group_active;
    c.group_total = total;
    c.group_active = active;
    if (now || changed || --c.passes_to_sample <= 0) {
        PROCESS_TABLE table;
        build_process_table(table);
        std::vector<unsigned int> pids;
        run_process_ids(c, &table, pids);
        double before = cpu_account_total(c.cpu);
        cpu_account_sample(c.cpu, table, pids);
        bool grew = cpu_account_total(c.cpu) > before;
        c.sample_gap = grew || changed ? 1 : std::min(c.sample_gap * 2, (int)MAX_SAMPLE_GAP);
        c.passes_to_sample = c.sample_gap;
    }
    double x = cpu_account_total(c.cpu);
    // Windows accounts every process that was ever in the group exactly; the
    // samples can only fall short of that, so the larger figure wins.
    if (accounted > x) x = accounted;
    if (x > c.cpu_last) c.cpu_last = x;
    return c.cpu_last;
}

int job_process_count(const RUN& run) {
    std::vector<unsigned int> pids;
    run_process_ids(run.containment, nullptr, pids);
    return (int)pids.size();
}

// What the run's processes used since the task started, never less than
// before.  A figure that its wall time on every core could not give is no
// measurement (see take_final_cpu_time): the last one is kept, with a line
// the first time.
double TASK::cpu_time(RUN& run, bool now) {
    // The task's first thread tells cheaply (one call; the process list
    // costs twenty) whether the task works: its growth takes a sample now,
    // whatever the gap between samples has grown to.
    double first_thread = thread_cpu_seconds(process.thread);
    bool working = first_thread > process.first_thread_cpu;
    if (working) process.first_thread_cpu = first_thread;
    double x = job_cpu_seconds(run, now || working) - process.cpu_base;
    if (x <= process.current_cpu_time) return process.current_cpu_time;
    double wall = dtime() - process.start_time;
    if (!cpu_figure_possible(x, wall, machine_cores())) {
        if (!process.cpu_bound_told) {
            char prefix[LOG_PREFIX_SIZE];
            log_printf("%s vorrin: the job's processes would have used %.2f s CPU in the %.2f s since %s started, "
                       "more than %d cores allow; the last figure, %.2f s, is kept\n",
                       log_prefix(prefix, sizeof prefix), x, wall, application.c_str(), machine_cores(),
                       process.current_cpu_time);
            process.cpu_bound_told = true;
        }
        return process.current_cpu_time;
    }
    process.current_cpu_time = x;
    return process.current_cpu_time;
}

// Daemons are ended through what was kept from their start, not by
// reopening their ids: a daemon that has ended may have handed its id on to
// an unrelated process, while the handle still names the daemon's own
// process object.  Its group takes everything it started with it (for a batch
// file, the program that cmd.exe runs).  The handles are closed once used,
// so a second call does nothing.
void kill_daemons(std::vector<TASK>& daemons) {
    for (TASK& daemon : daemons) {
        TASK_PROCESS& p = daemon.process;
        if (p.group.handle) {
            group_terminate(p.group, 0, 10);
            group_close(p.group);
        } else if (p.handle) {
            terminate_tree((HANDLE)p.handle, p.pid);
        }
        if (p.handle) CloseHandle((HANDLE)p.handle);
        if (p.thread) CloseHandle((HANDLE)p.thread);
        p.handle = nullptr;
        p.thread = nullptr;
    }
}

// What vorrin's own group holds besides vorrin and the run's group: processes
// started with vorrin named as their parent.  vorrin cannot end that group as
// a whole, so they are ended one by one, as long as new ones appear.
static bool end_adopted_processes(const RUN_CONTAINMENT& c, double wait_seconds) {
    if (!c.self_group.handle) return true;
    ULONGLONG end = GetTickCount64() + (ULONGLONG)(wait_seconds * 1000);
    for (;;) {
        std::vector<unsigned int> pids;
        if (group_process_ids(c.self_group, pids) != 0) return false;
        pids.erase(std::remove(pids.begin(), pids.end(), (unsigned int)GetCurrentProcessId()), pids.end());
        if (pids.empty()) return true;
        if (GetTickCount64() >= end) return false;
        terminate_processes(pids);
        Sleep(10);
    }
}

void end_job_processes(RUN& run) {
    RUN_CONTAINMENT& c = run.containment;
    kill_daemons(run.job.daemons);
    if (!c.use_groups) {
        terminate_descendants();
        return;
    }
    bool ended = group_terminate(c.group, 0, 10);
    if (!end_adopted_processes(c, ended ? 10 : 0) || !ended) {
        std::vector<unsigned int> left;
        run_process_ids(c, nullptr, left);
        char prefix[LOG_PREFIX_SIZE];
        log_printf("%s vorrin: %d processes of the job still running 10 s after they were ended\n",
                   log_prefix(prefix, sizeof prefix), (int)left.size());
    }
}
