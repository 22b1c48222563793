// The job description: the in-memory form of job.xml (tasks, daemons, the
// input archives and the output archive), its reader, and the macro
// substitution applied to three task fields while the file is read.
//
// The reader (job.cpp) is portable; the task-process operations of TASK
// (run, poll, kill, suspend, resume, cpu_time) and kill_daemons are Win32
// code in task_win.cpp.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

#include "archive/regexp.h"
#include "records/init_data.h"
#include "support/xml.h"

// Size of the value buffer of exec_dir, setenv and command_line, and of the
// buffer that substitute_macros works on.
enum { JOB_TEXT_BUFFER = 8192 };

// Input archives, unpacked before the first task.
struct UNZIP_INPUT {
    std::vector<std::string> zipfilenames;  // archive logical names, file order
};

// The output archive, packed after the last task.
struct ZIP_OUTPUT {
    std::string zipfilename;         // logical name; empty means no archive
    std::vector<REGEXP*> patterns;   // file-name patterns, file order; owned, never freed
};

// One task or daemon: the fields read from job.xml, then the run-time state
// of its child process.  Copied by value into JOB_DESC.
struct TASK {
    std::string application;             // executable: logical name, or "$PROJECT_DIR..." path
    std::string exec_dir;                // child's working directory; empty = the runner's
    std::vector<std::string> setenv;     // NAME=VALUE entries; non-empty = the child's whole environment
    std::string stdin_filename;          // logical name of the child's standard input
    std::string stdout_filename;         // logical name of the child's standard output
    std::string stderr_filename;         // logical name of the child's standard error
    std::string checkpoint_filename;     // its modification time tells of a new checkpoint
    std::string fraction_done_filename;  // the task writes its fraction done here
    std::string command_line;            // arguments for the executable
    double weight = 1.0;                 // share of the whole job's progress
    bool daemon = false;                 // a daemon, not an ordinary task
    bool append_cmdline_args = false;    // append the runner's own arguments when starting
    bool multi_process = false;          // a suspension also pauses the daemons

    double current_cpu_time = 0;         // largest CPU time of the job's processes since the task started, s
    double final_cpu_time = 0;           // CPU time when the task ended, s
    double cpu_base = 0;                 // the job's CPU account when the task started, s
    double starting_cpu = 0;             // job's checkpointed CPU time at the start, s
    bool suspended = false;              // the runner has suspended the task
    double time_limit = 0;               // s; 0 = none (read from job.xml)
    double elapsed_time = 0;             // s of running while not suspended, by the clock
    double elapsed_mark = 0;             // dtime() up to which elapsed_time is counted
    double start_time = 0;               // wall clock (dtime) just before the process was created
    void* process_handle = nullptr;      // the child process (HANDLE)
    unsigned int pid = 0;                // the child's process id; 0 = never started
    void* thread_handle = nullptr;       // the child's primary thread (HANDLE)
    void* job = nullptr;                 // the task's own job inside the runner's (HANDLE); null: none
    long long last_checkpoint_mtime = 0; // checkpoint_filename's mtime at the last look, s
    bool checkpoint_first_look = true;   // true until checkpoint_filename was examined once

    // Reads the body of one task element from xp, positioned just after its
    // start tag, after resetting every field read from the file to its
    // default.  Returns 0 at "/task", -112 when no further token could be
    // read.  Unknown children are passed over; stray text is reported.
    int parse(XML_READER& xp);

    // Task-process operations (task_win.cpp).
    int run(int argc, char** argv);
    bool poll(int& status);
    void kill();
    void suspend();
    void resume();
    double cpu_time();
    // Waits at most seconds for the task's process to end; at once when it
    // has.  The polling loop's pause between passes.
    void wait(double seconds);
};

// The whole job.
struct JOB_DESC {
    std::vector<TASK> tasks;    // ordinary tasks, file order; run one after another
    std::vector<TASK> daemons;  // daemon tasks, file order; run for the whole job
    UNZIP_INPUT unzip_input;    // input archives
    ZIP_OUTPUT zip_output;      // output archive
};

extern JOB_DESC job_desc;              // filled by read_job_file
extern int nthreads;                   // --nthreads value; 1 by default ($NTHREADS)
extern APP_INIT_DATA runner_init_data; // the runner's init-data copy ($PROJECT_DIR)

// Reads job.xml (its logical name resolved through a soft link) into
// job_desc.  Returns 0, -108 when the file cannot be opened (with a message),
// -112 when it is not a complete job document.  A filename pattern that does
// not compile ends the process with status 1 (through job_fatal_exit).
int read_job_file();

// Bodies of the unzip_input and zip_output elements: 0 at their end tag,
// -112 at end of input.
int parse_unzip_input(XML_READER& xp);
int parse_zip_output(XML_READER& xp);

// Replaces "$PROJECT_DIR" (runner_init_data.project_dir, or "." when that is
// empty) and then "$NTHREADS" (nthreads in decimal) in buffer, a terminated
// string in an array of JOB_TEXT_BUFFER bytes.  Left to right; inserted text
// is not scanned again.  Returns 0, or non-zero (-178) when the result would
// not fit the buffer: a message is written and buffer is left unchanged.
int substitute_macros(char* buffer);

// Kills every daemon with every process it started (task_win.cpp).
void kill_daemons();

// The runner's containment (task_win.cpp).  Every task and daemon runs in a
// job of its own inside one job of the whole run, which ends every process
// left in it when the runner ends, however that happens.  Where the system
// refuses job objects (or the environment variable VORRIN_NO_JOB_OBJECTS is
// 1), one line says so and processes are followed by their parent ids.
//
// start_containment: creates the run's job (call once, before the daemons).
void start_containment();
// Ends every process of the run (tasks, their orphans, daemons) and waits
// until they are gone, so that none holds a file of the slot open.
void end_job_processes();
// CPU seconds of every process of the run so far, ended ones included;
// sampled anew at each call, never decreasing.
double job_cpu_seconds();

// Called where the job file makes the job impossible (a pattern that does
// not compile) with the process exit status.  Production: exit(status).
// Tests and fuzz targets may install another hook (which must not return
// into the reader expecting it to continue: read_job_file stops reading and
// returns -112 if the hook returns).  Null restores the default.
typedef void (*JOB_FATAL_EXIT)(int status);
void set_job_fatal_exit(JOB_FATAL_EXIT hook);
