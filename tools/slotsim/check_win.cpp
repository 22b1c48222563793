// "slotsim check JOBDIR": reads a job directory's job.xml with the runner's
// own reader, exactly as vorrin.exe would in a slot, and reports what the
// runner would make of it: every task and daemon with all its fields, the
// input archives, the output archive and its patterns, every line the reader
// wrote, and a verdict.  An administrator runs it before a job goes out.
//
// The reader records what it passed over at every level (a misspelt
// <comand_line> inside a task is simply not there, a misspelt <zip_ouput>
// only gives lines on the runner's first standard error) and the texts of
// the patterns; check names each element that was passed over with the name
// it was probably meant to be.
#include <windows.h>

#include <ctype.h>
#include <stdarg.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/zip.h"
#include "records/init_data.h"
#include "runner/job.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/utf8.h"
#include "support/utf8_win.h"
#include "support/xml.h"
#include "tools/slotsim/slotsim.h"

namespace {

// CHECK_EXIT_USAGE is also returned when JOBDIR cannot be entered, so 2 means that nothing was
// checked, while 1 means a report was printed and lists problems.
const int CHECK_EXIT_OK = 0;
const int CHECK_EXIT_PROBLEMS = 1;
const int CHECK_EXIT_USAGE = 2;

const char CHECK_USAGE[] =
    "usage: slotsim check [options] JOBDIR\n"
    "Reads JOBDIR\\job.xml with the runner's reader and reports what it found.\n"
    "  --with FILE         FILE will be copied into the slot (as with slotsim run): an\n"
    "                      application or archive of that name counts as present\n"
    "  --project-dir DIR   value of $PROJECT_DIR (default: JOBDIR; slotsim run uses the slot)\n"
    "  --nthreads N        value of $NTHREADS (default 1)\n"
    "Exit status: 0 when no problem was found, 1 when there are problems, 2 on a usage error.\n";

struct CHECK_OPTIONS {
    std::string job_dir;                  // as given
    std::vector<std::string> with_names;  // bare names of the --with files
    std::string project_dir;              // $PROJECT_DIR; empty: JOBDIR's full path
    int nthreads = 1;                     // $NTHREADS
    bool restart = false;                 // job_dir is the slot of an earlier run
};

// Members of the input archives that are present: archive name, members.
std::vector<std::pair<std::string, std::vector<std::string>>> g_unpacked;

// The input archive that will unpack name, or null.
const std::string* unpacked_from(const std::string& name) {
    // The first archive in job order that holds the name wins, and case is ignored as in Windows
    // file names. The returned pointer points into g_unpacked, so it holds only until that list is
    // next changed.
    for (const auto& a : g_unpacked)
        for (const std::string& m : a.second)
            if (_stricmp(m.c_str(), name.c_str()) == 0) return &a.first;
    return nullptr;
}

std::vector<std::string> g_problems;
std::vector<std::string> g_notes;
bool g_print = true;  // the report goes to stdout; off for job_problems

// A line of the report, on stdout unless only the problems are wanted.
void show(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void show(const char* format, ...) {
    if (!g_print) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void problem(const std::string& text) { g_problems.push_back(text); }
void note(const std::string& text) { g_notes.push_back(text); }

// The colon counts as a separator too, so "C:app.exe" gives "app.exe" just as "in\app.exe" does. A
// path that ends in a separator gives an empty name.
std::string base_name(const std::string& p) {
    size_t slash = p.find_last_of("\\/:");
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The length test must come first: with a shorter s, s.size() - n would wrap round to a huge
// position. The comparison is case-sensitive, which print_task depends on for its .bat note.
bool has_suffix(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// %g keeps six significant digits and drops trailing zeros: 0.5 prints as "0.5", 3600 as "3600",
// but 1234567 as "1.23457e+06".
std::string format_number(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Member names of a ZIP archive, read by the archive library as the
// runner's unpacking reads them (names decoded, ZIP64 understood), so that
// the report can tell which files the runner will unpack.  False when the
// runner would refuse the archive (the runner's own unpacking then reports
// why).
bool zip_member_names(const std::string& path, std::vector<std::string>& names) {
    std::vector<ZIP_ENTRY> entries;
    if (zip_list(path, entries) != ZIP_OK) return false;
    for (const ZIP_ENTRY& e : entries) names.push_back(e.name);
    return true;
}

// A reader line without the "HH:MM:SS (PID): " that starts it.
std::string without_log_prefix(const std::string& line) {
    size_t end = line.find("): ");
    bool prefixed = line.size() > 10 && line[2] == ':' && line[5] == ':' && end != std::string::npos && end < 24;
    return prefixed ? line.substr(end + 3) : line;
}

bool provided_by_with(const CHECK_OPTIONS& o, const std::string& name) {
    // with_names holds bare names, so a logical name with a directory part does not match here.
    for (const std::string& w : o.with_names)
        if (_stricmp(w.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Where a logical file name of the slot leads, resolved as the runner does
// (through a soft-link file).  *present tells whether it is there.
std::string file_state(const CHECK_OPTIONS& o, const std::string& logical, bool* present) {
    // The lookup is relative to the current directory, so slotsim_check must have entered the job
    // directory first.
    std::string path;
    resolve_logical_name(logical.c_str(), path);
    bool exists = path_exists(path.c_str());
    std::string text;
    // A resolved path that differs from the logical name means a soft link. This case comes first,
    // so --with does not make up for a link whose target is missing.
    if (path != logical) {
        text = "soft link to " + path + (exists ? " (present)" : " (target missing)");
    } else if (exists) {
        text = "present";
    } else if (provided_by_with(o, logical)) {
        text = "copied in by --with";
        exists = true;
    } else {
        text = "missing";
    }
    if (present) *present = exists;
    return text;
}

void print_field(const char* label, const std::string& value) {
    show("  %-16s%s\n", label, value.c_str());
}

void print_task(const CHECK_OPTIONS& o, const TASK& t, const char* kind, size_t index, size_t count,
                double total_weight) {
    char where[64];
    snprintf(where, sizeof where, "%s %zu", kind, index + 1);
    show("%s %zu of %zu\n", kind, index + 1, count);

    // Application: the runner refuses a missing one and ends the job with 1.
    std::string app_state;
    bool present = false;
    if (t.application.empty()) {
        app_state = "(none)";
    } else if (t.application.find("$PROJECT_DIR") != std::string::npos) {
        std::string path = application_path(t, o.project_dir.c_str());
        present = path_exists(path.c_str());
        app_state = t.application + ": " + path + (present ? " (present)" : " (missing)");
    } else {
        app_state = t.application + ": " + file_state(o, t.application, &present);
    }
    print_field("application", app_state);
    if (!present) {
        problem(std::string(where) + ": application " + (t.application.empty() ? "not given" : t.application + " missing") +
                " (the runner ends the job with status 1)");
    }
    std::string path = application_path(t, o.project_dir.c_str());
    for (char& c : path)
        if (c == '/') c = '\\';
    bool batch = has_suffix(path, ".bat") || has_suffix(path, ".cmd");
    std::string lower = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    if (!batch && (lower == ".bat" || lower == ".cmd")) {
        note(std::string(where) + ": " + t.application +
             " is not run through cmd.exe /c (only the lower-case .bat and .cmd endings are)");
    }
    print_field("command line", t.command_line.empty() ? "(empty)" : t.command_line);
    std::string starts = "\"" + path + "\" " + t.command_line;
    if (batch) starts = "cmd.exe /c \"" + starts + "\"";
    if (t.append_cmdline_args) starts += " [+ the runner's own arguments]";
    print_field("starts as", starts);
    print_field("exec_dir", t.exec_dir.empty() ? "(the slot)" : t.exec_dir);
    if (t.setenv.empty()) {
        print_field("environment", "(the runner's)");
    } else {
        bool system_root = false;
        for (size_t i = 0; i < t.setenv.size(); i++) {
            print_field(i == 0 ? "environment" : "", t.setenv[i]);
            if (_strnicmp(t.setenv[i].c_str(), "SystemRoot=", 11) == 0) system_root = true;
        }
        if (!system_root) {
            note(std::string(where) + ": setenv makes the whole environment; it has no SystemRoot, "
                 "which some Windows libraries need");
        }
    }
    if (t.stdin_filename.empty()) {
        print_field("stdin", "(none)");
    } else {
        bool in = false;
        std::string state = file_state(o, t.stdin_filename, &in);
        if (!in && unpacked_from(t.stdin_filename)) {
            state = "unpacked from " + *unpacked_from(t.stdin_filename);
            in = true;
        }
        print_field("stdin", t.stdin_filename + ": " + state);
        if (!in) {
            note(std::string(where) + ": stdin " + t.stdin_filename +
                 " is not in the job directory; an input archive or an earlier task must make it");
        }
    }
    print_field("stdout", t.stdout_filename.empty() ? "(stderr.txt)" : t.stdout_filename + " (appended)");
    print_field("stderr", t.stderr_filename.empty() ? "(stderr.txt)" : t.stderr_filename + " (appended)");
    print_field("checkpoint", t.checkpoint_filename.empty() ? "(none)" : t.checkpoint_filename);
    print_field("fraction done", t.fraction_done_filename.empty() ? "(none)" : t.fraction_done_filename);
    if (t.daemon) {
        print_field("weight", format_number(t.weight) + " (daemons do not count)");
    } else {
        char share[64] = "";
        if (total_weight > 0) snprintf(share, sizeof share, " (%.0f%% of the job)", 100.0 * t.weight / total_weight);
        print_field("weight", format_number(t.weight) + share);
        if (t.weight < 0) problem(std::string(where) + ": negative weight " + format_number(t.weight));
    }
    print_field("time limit", t.time_limit > 0 ? format_number(t.time_limit) +
                                                     " s of running time, then ended and counted as done"
                                               : "none");
    std::string flags;
    if (t.daemon) flags += " daemon";
    if (t.multi_process) flags += " multi_process";
    if (t.append_cmdline_args) flags += " append_cmdline_args";
    if (t.no_debugger) flags += " no_debugger";
    print_field("flags", flags.empty() ? "none" : flags.substr(1));
    for (const std::string& tag : t.unknown_elements) print_field("unknown", "<" + tag + ">");
}

// Returns 0 to go on, CHECK_EXIT_USAGE after an error message, or -1 when help was printed.
// slotsim_check turns the -1 into a successful exit.
int parse_check_options(int argc, char** argv, CHECK_OPTIONS& o) {
    // argv holds the words after "check".
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(CHECK_USAGE, stdout);
            return -1;
        }
        if (a == "--with" || a == "--project-dir" || a == "--nthreads") {
            if (i + 1 >= argc) {
                fprintf(stderr, "slotsim check: %s needs a value\n%s", a.c_str(), CHECK_USAGE);
                return CHECK_EXIT_USAGE;
            }
            std::string v = argv[++i];
            if (a == "--with") {
                // Only the bare name matters, since that is what the file is called in the slot.
                // Whether FILE exists is not looked at.
                o.with_names.push_back(base_name(v));
            } else if (a == "--project-dir") {
                o.project_dir = v;
            } else {
                char* end = nullptr;
                long n = strtol(v.c_str(), &end, 10);
                // *end rejects trailing text such as "4x". An empty value parses as 0 and fails
                // the lower bound, and a number too large for long comes back as LONG_MAX and
                // fails the upper one.
                if (*end || n < 1 || n > 1024) {
                    fprintf(stderr, "slotsim check: --nthreads needs a number from 1 to 1024\n%s", CHECK_USAGE);
                    return CHECK_EXIT_USAGE;
                }
                o.nthreads = (int)n;
            }
            continue;
        }
        // A single "-" is not taken as an option and goes on to be the JOBDIR.
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "slotsim check: unknown option %s\n%s", a.c_str(), CHECK_USAGE);
            return CHECK_EXIT_USAGE;
        }
        if (!o.job_dir.empty()) {
            fprintf(stderr, "slotsim check: more than one JOBDIR (%s)\n%s", a.c_str(), CHECK_USAGE);
            return CHECK_EXIT_USAGE;
        }
        o.job_dir = a;
    }
    if (o.job_dir.empty()) {
        fprintf(stderr, "slotsim check: no JOBDIR given\n%s", CHECK_USAGE);
        return CHECK_EXIT_USAGE;
    }
    return 0;
}

// What one check reads and hands from section to section of its report.
struct CHECK_READ {
    CHECK_OPTIONS& o;
    JOB_DESC& job;
    int reader_rc;                      // read_job_file's result
    bool bad_pattern;                   // reader_rc says a filename pattern does not compile
    std::string dir;                    // the job directory's full path
    std::vector<std::string> messages;  // every line the reader wrote
};

// The job file, the macros and the reader's result.
void report_reader_result(const CHECK_READ& c) {
    const CHECK_OPTIONS& o = c.o;
    const JOB_DESC& job = c.job;
    const int reader_rc = c.reader_rc;
    const std::vector<std::string>& messages = c.messages;
    std::string job_path;
    resolve_logical_name("job.xml", job_path);

    show("slotsim check: %s\n", c.dir.c_str());
    show("job file          %s%s\n", job_path.c_str(),
           job_path != "job.xml" ? " (through the soft link job.xml)" : "");
    show("macros            $NTHREADS = %d; $PROJECT_DIR = . in exec_dir, setenv and command_line,\n"
           "                  %s in application\n", o.nthreads, o.project_dir.c_str());
    if (c.bad_pattern) {
        show("reader result     the runner would exit with status %d here (a filename pattern does not compile)\n",
               JOB_BAD_PATTERN);
        problem("a filename pattern of zip_output does not compile: the runner exits with status " +
                std::to_string(JOB_BAD_PATTERN) + " before any task runs");
    } else if (reader_rc == 0) {
        show("reader result     0 (a complete job document)\n");
    } else {
        // The reader's last line says why and where (the root, the
        // element left open).
        std::string what = reader_rc == ERR_OPEN_FAILED ? "job.xml cannot be opened" : "not a complete job document";
        if (reader_rc != ERR_OPEN_FAILED && !messages.empty()) what += ": " + without_log_prefix(messages.back());
        // Where the text is not what it says, the first place is the one to
        // mend first: what follows it may come from it.
        if (!job.text_faults.empty()) what = "its text is not what it says: " + job.text_faults.front();
        else if (!job.value_faults.empty()) what = "a number that makes no sense: " + job.value_faults.front();
        show("reader result     %d (%s)\n", reader_rc, what.c_str());
        problem("the reader returned " + std::to_string(reader_rc) + " (" + what +
                "): the runner runs nothing and stops with \"can't parse job file: " + std::to_string(reader_rc) +
                "\"");
    }
}

// The members of the input archives that are there, for the tasks' files
// that they make.
void read_input_archives(const CHECK_READ& c) {
    const JOB_DESC& job = c.job;
    g_unpacked.clear();
    for (const std::string& name : job.unzip_input.zipfilenames) {
        std::string path;
        resolve_logical_name(name.c_str(), path);
        std::vector<std::string> members;
        if (path_exists(path.c_str()) && zip_member_names(path, members)) g_unpacked.emplace_back(name, members);
    }
}

// Every task and daemon with its fields.
void report_tasks(const CHECK_READ& c) {
    const CHECK_OPTIONS& o = c.o;
    const JOB_DESC& job = c.job;
    double total_weight = 0;
    for (const TASK& t : job.tasks) total_weight += t.weight;
    bool stopped = c.reader_rc != 0;
    show("\n");
    if (job.tasks.empty()) {
        show("tasks             none\n");
        if (!stopped) note("the job has no tasks: the runner finishes at once with 0");
    }
    if (stopped && !(job.tasks.empty() && job.daemons.empty())) {
        show("(what the reader had read when it stopped; the runner runs none of it)\n");
    }
    for (size_t i = 0; i < job.tasks.size(); i++) {
        print_task(o, job.tasks[i], "task", i, job.tasks.size(), total_weight);
    }
    for (size_t i = 0; i < job.daemons.size(); i++) {
        print_task(o, job.daemons[i], "daemon", i, job.daemons.size(), total_weight);
    }
    if (!job.tasks.empty() && total_weight <= 0) {
        note("the weights add up to 0: the job reports no progress until it ends");
    }
}

// The input archives: present or not, and their members.
void report_input_archives(const CHECK_READ& c) {
    const CHECK_OPTIONS& o = c.o;
    const JOB_DESC& job = c.job;
    show("\n");
    if (job.unzip_input.zipfilenames.empty()) show("input archives    none\n");
    for (size_t i = 0; i < job.unzip_input.zipfilenames.size(); i++) {
        const std::string& name = job.unzip_input.zipfilenames[i];
        bool present = false;
        std::string state = file_state(o, name, &present);
        show("%-18s%s: %s\n", i == 0 ? "input archives" : "", name.c_str(), state.c_str());
        if (!present && o.restart) {
            note("input archive " + name + " is gone: a restart passes over it (the first start unpacked and deleted it)");
            continue;
        }
        if (!present) {
            problem("input archive " + name +
                    " missing: at the job's first start the runner ends with status 1 before any task runs (only a "
                    "restart passes over it, since the first start unpacked and deleted it)");
            continue;
        }
        const std::vector<std::string>* members = nullptr;
        for (const auto& a : g_unpacked)
            if (a.first == name) members = &a.second;
        if (!members) {
            // Copied in by --with, or present but unreadable here.
            std::string path;
            resolve_logical_name(name.c_str(), path);
            if (path_exists(path.c_str())) {
                problem("input archive " + name + " is no readable ZIP archive (the runner ends the job with status 1)");
            }
            continue;
        }
        for (const std::string& m : *members) show("  member          %s\n", m.c_str());
    }
    for (const std::string& tag : job.unzip_input.unknown_elements) show("  unknown         <%s>\n", tag.c_str());
}

// The output archive, its patterns, and the elements passed over.
void report_output_archive(const CHECK_READ& c) {
    const JOB_DESC& job = c.job;
    const bool bad_pattern = c.bad_pattern;
    const ZIP_OUTPUT& out = job.zip_output;
    size_t compiled = out.patterns.size();
    if (out.zipfilename.empty()) {
        show("output archive    none\n");
    } else {
        show("output archive    %s\n", out.zipfilename.c_str());
    }
    for (size_t i = 0; i < out.pattern_texts.size(); i++) {
        const char* state = "";
        if (i >= compiled) state = (bad_pattern && i == compiled) ? "   <- does not compile" : "   (not read)";
        show("  pattern %-8zu%s%s\n", i + 1, utf8_printable(out.pattern_texts[i]).c_str(), state);
    }
    for (const std::string& tag : out.unknown_elements) show("  unknown         <%s>\n", tag.c_str());
    if (!job.unknown_elements.empty()) {
        show("\n");
        for (const std::string& tag : job.unknown_elements) show("unknown           <%s> inside <job_desc>\n", tag.c_str());
    }
    for (const std::string& line : passed_over_elements(job)) problem(line);
    if (!out.zipfilename.empty() && compiled == 0 && !bad_pattern) {
        note("the output archive has no filename patterns: it will be empty");
    }
    if (out.zipfilename.empty() && compiled > 0) {
        problem("filename patterns without a zipfilename: no output archive is made");
    }
}

// The reader's messages, the notes, the problems and the verdict.
void report_verdict(const CHECK_READ& c) {
    const std::vector<std::string>& messages = c.messages;
    show("\n");
    show("reader messages   %s\n", messages.empty() ? "none" : std::to_string(messages.size()).c_str());
    for (const std::string& m : messages) show("  %s\n", m.c_str());
    if (!messages.empty()) {
        problem("the reader wrote " + std::to_string(messages.size()) +
                (messages.size() == 1 ? " message" : " messages") +
                " about job.xml (under \"reader messages\"); vorrin writes them into stderr.txt");
    }
    if (!g_notes.empty()) {
        show("notes\n");
        for (const std::string& s : g_notes) show("  %s\n", s.c_str());
    }
    if (!g_problems.empty()) {
        show("problems\n");
        for (const std::string& s : g_problems) show("  %s\n", s.c_str());
    }
    if (g_problems.empty()) {
        show("verdict           ok\n");
    } else {
        show("verdict           problems found (%zu)\n", g_problems.size());
    }
    fflush(stdout);
}

// Checks o.job_dir, reporting on stdout when g_print is set; the problems
// are in g_problems after, the job as the reader read it in job and its
// result in reader_rc.  CHECK_EXIT_USAGE when the directory cannot be
// entered (after a message), else 0.
int check_job_dir(CHECK_OPTIONS& o, JOB_DESC& job, int& reader_rc) {
    CHECK_READ c{o, job, 0, false, full_path(o.job_dir), {}};
    wchar_t old_dir[FILE_PATH_MAX];
    DWORD n = GetCurrentDirectoryW(FILE_PATH_MAX, old_dir);
    if (n == 0 || n >= FILE_PATH_MAX) old_dir[0] = 0;
    if (!SetCurrentDirectoryW(wide_of(c.dir).c_str())) {
        DWORD err = GetLastError();
        fprintf(stderr, "slotsim check: cannot enter %s (%s)\n", c.dir.c_str(), error_text(err).c_str());
        return CHECK_EXIT_USAGE;
    }

    g_problems.clear();
    g_notes.clear();

    // vorrin.exe reads job.xml before the init data, so $PROJECT_DIR in
    // exec_dir, setenv and command_line becomes "."; only an application
    // named with $PROJECT_DIR is resolved later, with the project directory.
    // check reproduces both.
    JOB_MACROS macros;
    macros.nthreads = o.nthreads;
    JOB_MESSAGES sink;
    sink.lines = &c.messages;
    reader_rc = read_job_file(job, macros, sink);
    c.reader_rc = reader_rc;
    o.project_dir = o.project_dir.empty() ? c.dir : full_path(o.project_dir);
    c.bad_pattern = reader_rc == JOB_BAD_PATTERN;

    report_reader_result(c);
    read_input_archives(c);
    report_tasks(c);
    report_input_archives(c);
    report_output_archive(c);
    report_verdict(c);

    if (old_dir[0]) SetCurrentDirectoryW(old_dir);
    return 0;
}

}  // namespace

// Returns 0 when the job file is fine, 1 when problems were found (each one
// listed), 2 on a usage error.
int slotsim_check(int argc, char** argv) {
    CHECK_OPTIONS o;
    int rc = parse_check_options(argc, argv, o);
    if (rc < 0) return CHECK_EXIT_OK;
    if (rc != 0) return rc;
    g_print = true;
    JOB_DESC job;
    int reader_rc = 0;
    rc = check_job_dir(o, job, reader_rc);
    if (rc != 0) return rc;
    return g_problems.empty() ? CHECK_EXIT_OK : CHECK_EXIT_PROBLEMS;
}

std::vector<std::string> job_problems(const std::string& dir, const std::vector<std::string>& with, bool restart,
                                      JOB_DESC* job, int* reader_rc) {
    CHECK_OPTIONS o;
    o.job_dir = dir;
    o.restart = restart;
    for (const std::string& w : with) o.with_names.push_back(base_name(w));
    g_print = false;
    JOB_DESC read;
    int read_rc = ERR_OPEN_FAILED;  // stays when dir cannot be entered: vorrin could not open job.xml either
    int rc = check_job_dir(o, read, read_rc);
    g_print = true;
    if (job) *job = read;
    if (reader_rc) *reader_rc = read_rc;
    if (rc != 0) return {"the job directory " + dir + " cannot be entered"};
    return g_problems;
}
