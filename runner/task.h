// Child processes of the runner: what task_win.cpp provides besides the TASK
// operations declared with the record itself (Windows tree only).
#pragma once
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct TASK;

// A file's last-write time in 100-ns units since 1601, or -1 when it cannot
// be read (no such file).  Finer than the C library's whole seconds, so that
// two checkpoints in one second are two changes.
long long last_write_time(const char* path);

// Opens path for a child's standard stream: mode "r" reads an existing file
// (shared for reading), mode "a" appends to a file that is created when
// missing (shared for reading and writing; every write lands at the end, so
// several writers can share the file).  The handle is inheritable
// and owned by the caller.  Any other mode, and any failure, give null or the
// system's invalid-handle value; callers treat both as failure.
void* open_redirect_file(const char* path, const char* mode);

// The command that CreateProcessW parses for an executable path (already with
// backslashes) and its argument text.  Batch files (".bat"/".cmd", exact case)
// go through "cmd.exe /c"; see task_win.cpp for the extra quotes.
std::string build_task_command(const std::string& path, const std::string& command_line);
// True for a path that ends in ".bat" or ".cmd" (exact case): run through cmd.exe.
bool is_batch_file(const std::string& path);

// Appends one of the runner's own words to a task's argument text cmd
// (after a blank when cmd is not empty) so that the task gets it back as
// one argument, unchanged.  For a program: by the C runtime's rules
// (append_quoted_arg).  For a batch file, whose command cmd.exe reads: a
// word with blanks, tabs or any of & | < > ^ ( ) , ; = goes between double
// quotes (as %1 gives it; %~1 without them), any other as it is.  False,
// with cmd unchanged, for a word that cannot reach a batch file as text: one
// holding %, !, a double quote or a line break, on which cmd.exe acts even
// between quotes.
bool append_task_arg(std::string& cmd, const std::string& arg, bool batch);

// The environment block of a task with setenv entries: each non-empty entry
// with its terminator, in order; then "SystemRoot=" system_root when no
// entry sets SystemRoot (any case) and system_root is not empty; then the
// block's final terminator.  Empty entries are left out (one would end the
// block there) and counted in *skipped (may be null).
std::vector<char> build_environment_block(const std::vector<std::string>& setenv,
                                          const std::string& system_root, int* skipped);

// The checks of a launch that do not depend on the moment, made for every
// task and daemon before the first process of the run starts, so that a job
// that cannot run whole does not start at all: the application's name and
// its path (UTF-8 text; not past the system's limit of 259 characters, nor
// 255 for one name in it; not through a soft link that cannot be followed;
// a batch file's without % or !), the runner's appended words (all of them
// in its table, each one passable to a batch file), the command line's
// length (32766 characters; 8191 through cmd.exe), exec_dir (258
// characters), and the stream files (no broken soft link, 259 characters,
// 255 for one name).  Characters are counted as the system counts them, in
// UTF-16 units.  Whether the application exists is left to the launch: an
// earlier task may make it.  0, or TASK_REFUSED after its message.
struct RUN;

// The application part of a launch as check_task_launch found it sound.
struct LAUNCH_APPLICATION {
    std::string shown;    // the application path as resolved, for the log
    std::string path;     // the application path, '/' made '\\'; a batch file's in full
    std::string program;  // what CreateProcessW starts: the program in full, or the system's cmd.exe
    bool batch = false;   // a batch file, run through cmd.exe
};

// What the launch checks of one run have found sound so far: tasks that
// share an application, a stream file or a working directory have it
// checked once, so that the checks of a job of millions of tasks take time
// linear in its tasks with no file access after the first of each kind.
// At most LAUNCH_CHECKS_KEPT of each kind are remembered (a job of as many
// applications gains nothing from more).
enum { LAUNCH_CHECKS_KEPT = 10000 };
struct LAUNCH_CHECKS {
    std::unordered_map<std::string, LAUNCH_APPLICATION> applications;  // by the task's application
    std::unordered_set<std::string> streams;    // role and logical name ("stdout_filename\n" NAME) found sound
    std::unordered_set<std::string> exec_dirs;  // exec_dir texts found sound
};

// check_task_launch for one run; checks may be null (nothing remembered).
int check_task_launch(const TASK& task, const RUN& run, int argc, char** argv, LAUNCH_CHECKS* checks = nullptr);

// TASK_REFUSED, after a line naming role and logical, when the logical name
// is a soft-link file that cannot be followed (SOFT_LINK_BROKEN: its first
// line ends within the 511 characters that are read, before its path does,
// or the path holds a fault of its text, named with its place); 0 for a
// link that can be followed and for any other file.
int refuse_broken_soft_link(const std::string& logical, const char* role);

// The runner's containment.  Every task and daemon runs in a process group
// of its own inside one group of the whole run, which ends every process
// left in it when the runner ends, however that happens, and holds them in
// the idle priority class; vorrin itself runs in a group around that one, which also
// catches what a task starts with vorrin named as its parent.  Where the
// system refuses job objects (or the environment variable
// VORRIN_NO_JOB_OBJECTS is 1), one line says so and processes are followed
// by their parent ids.
//
// start_containment: creates the run's group (call once, before the daemons).
void start_containment(RUN& run);
// Kills every daemon with every process it started.
void kill_daemons(std::vector<TASK>& daemons);
// Ends every process of the run (tasks, their orphans, the daemons of
// run.job) and waits until they are gone, so that none holds a file of the
// slot open.
void end_job_processes(RUN& run);
// CPU seconds of every process of the run so far, ended ones included;
// never decreasing.  Called once a pass: it samples the processes at this
// pass while they use CPU or processes come and go, and less often while
// nothing of the run grows (up to every 30th pass, MAX_SAMPLE_GAP); now samples at once.
double job_cpu_seconds(RUN& run, bool now = false);
// The client's suspension of the run: holds every thread of every process
// of the run (tasks, their orphans, daemons, what was started with vorrin
// named as its parent; without groups what the parent ids lead to), looking
// again until nothing new appears; called again at every pass while the
// run is suspended, so that what started meanwhile is held too.  A thread
// is held once however often it is seen.
void hold_job_processes(RUN& run);
// Resumes exactly what the hold holds, each thread once.
void release_job_processes(RUN& run);
// Whether the run is held now.
bool job_processes_held(const RUN& run);
// How many processes of the run are alive now (tasks, their orphans,
// daemons), from the run's group, or without groups from the runner's
// descendants by parent id.
int job_process_count(const RUN& run);
