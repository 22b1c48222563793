// The job description: the in-memory form of job.xml (tasks, daemons, the
// input archives and the output archive), its reader, and the macro
// substitution applied to three task fields while the file is read.
//
// The reader (job.cpp) is portable; the task-process operations of TASK
// (run, poll, kill, suspend, resume, cpu_time) are Win32 code in
// task_win.cpp.
#pragma once
#include <stddef.h>

#include <string>
#include <vector>

#include "support/processes.h"
#include "support/regexp.h"
#include "support/xml.h"

struct RUN;

// Size of the value buffer of exec_dir, setenv and command_line, and of the
// buffer that substitute_macros works on: the longest text the system
// takes there (a command line, or one environment variable, of 32 767 UTF-16
// units with its terminator) in UTF-8, three bytes a unit at most, so that
// the system's limit (checked at launch, in UTF-16 units) decides and not
// this buffer.  A longer value is refused with its element named.
enum { JOB_TEXT_BUFFER = 3 * 32768 };

// What one read of job.xml writes and keeps at most: the lines about
// elements and text it passes over (and negative time limits), and the
// unknown elements of all levels together; and the values that make no
// sense.  The rest are counted (one line each kind at the end of the read,
// and JOB_DESC's *_more counts), so that a file of millions of them is read
// in bounded memory with a bounded log.
enum { JOB_NOTES_KEPT = 100, JOB_VALUE_FAULTS_KEPT = 20 };

// read_job_file's result for a filename pattern that does not compile: the
// job cannot be run, and the runner ends with this status (no final status
// to the client).  Positive, unlike the reader's error codes.
enum { JOB_BAD_PATTERN = 1 };

// The element names the reader takes at each level of job.xml: inside
// job_desc, inside a task, inside unzip_input and inside zip_output.  Each
// list ends with a null.
extern const char* const JOB_ROOT_ELEMENTS[];
extern const char* const JOB_TASK_ELEMENTS[];
extern const char* const JOB_UNZIP_INPUT_ELEMENTS[];
extern const char* const JOB_ZIP_OUTPUT_ELEMENTS[];

// Input archives, unpacked before the first task.
struct UNZIP_INPUT {
    std::vector<std::string> zipfilenames;  // archive logical names, file order
    // Start tags inside unzip_input that the reader passed over, as written
    // ("zipfile", "x/"); what lies inside them is not listed.  For a report.
    std::vector<std::string> unknown_elements;
};

// The output archive, packed after the last task.
struct ZIP_OUTPUT {
    std::string zipfilename;         // logical name; empty means no archive
    std::vector<REGEXP*> patterns;   // compiled filename patterns, file order; owned, never freed
    // Every filename text of the element in file order, also the one that
    // did not compile and those after it, which were never compiled: what
    // patterns came from, for a report.
    std::vector<std::string> pattern_texts;
    // Start tags inside zip_output that the reader passed over, as for
    // UNZIP_INPUT.  For a report.
    std::vector<std::string> unknown_elements;
};

// The process of a started task or daemon: what the runner keeps while it
// runs.  Fresh for every start.
struct TASK_PROCESS {
    void* handle = nullptr;               // the child process (HANDLE); null once released
    unsigned int pid = 0;                 // its process id; 0 = never started
    void* thread = nullptr;               // its primary thread (HANDLE)
    PROCESS_GROUP group;                  // the task's own process group inside the run's; no handle: none
    double start_time = 0;                // wall clock (dtime) just before the process was created
    bool suspended = false;               // the runner has suspended it
    double elapsed_time = 0;              // s of running while not suspended, by the clock
    double elapsed_mark = 0;              // dtime() up to which elapsed_time is counted
    double cpu_base = 0;                  // the run's CPU account when it started, s
    double current_cpu_time = 0;          // largest CPU time of the run's processes since then, s
    double final_cpu_time = 0;            // CPU time when it ended, s
    double starting_cpu = 0;              // the job's checkpointed CPU time at its start, s
    long long last_checkpoint_mtime = 0;  // checkpoint_filename's last-write time at the last look, 100 ns since 1601
    bool checkpoint_first_look = true;    // true until checkpoint_filename was seen once
    bool time_limit_reached = false;      // the runner ended it at its time_limit
    bool cpu_bound_told = false;          // a CPU figure beyond its wall time x the cores was set aside, with a line
    bool running_at_wait_end = false;     // the last wait ended by its time with the process still running
    double first_thread_cpu = 0;          // CPU seconds of its first thread at the last pass
    // fraction_done_filename's last-write time when the process started, if
    // the file was still there then (an earlier run's or task's), 100 ns
    // since 1601; -1: it was not, or the task has written it since.
    long long stale_fraction_mtime = -1;
};

// How TASK::wait ended: the task's process ended, the event it was given
// was signalled, or the time was up.
enum TASK_WAIT { TASK_WAIT_ENDED, TASK_WAIT_WOKEN, TASK_WAIT_TIMEOUT };

// One task or daemon: the fields read from job.xml, then the state of its
// process.  Copied by value into JOB_DESC.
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
    double time_limit = 0;               // s of running; 0 = none
    bool daemon = false;                 // a daemon, not an ordinary task
    bool append_cmdline_args = false;    // append the runner's own arguments when starting
    bool multi_process = false;          // read and reported; a suspension pauses every process of the run anyway
    bool no_debugger = false;            // vorrin does not follow its processes (no report from outside, no debug output)
    // Tags of the child elements the reader passed over (no such field), as
    // written ("priority", "x/"), without what lies inside them; for a
    // report.
    std::vector<std::string> unknown_elements;

    TASK_PROCESS process;                // the running child; untouched by the reader

    // Task-process operations (task_win.cpp).  run returns 0 when the
    // process runs; otherwise its message is in the log and the result is
    // how the run ends: ERR_EXEC_FAILED (-148) when the system could not
    // start it (the run finishes with that status), TASK_REFUSED when the
    // launch was refused before (the run exits with 1).
    int run(RUN& run, int argc, char** argv);
    bool poll(RUN& run, int& status);
    void kill();
    // The client's suspend and resume: every process of the run is held,
    // the daemons and earlier tasks' orphans too, and the task's time limit
    // stands still; resume releases what was held.
    void suspend(RUN& run);
    void resume(RUN& run);
    // CPU seconds of the run's processes since the task started; with now,
    // from a fresh sample, else from the last one (samples come at most
    // once a pass; see job_cpu_seconds).
    double cpu_time(RUN& run, bool now = false);
    // Waits at most seconds for the task's process to end, or for wake (an
    // event handle; null for none) to be signalled.  The polling loop's
    // pause between passes.
    TASK_WAIT wait(double seconds, void* wake = nullptr);
};

// TASK::run's result for a launch refused before any process was created
// (a missing application, a name or path too long, words that cannot reach
// a batch file, a stream file that cannot be opened; see check_task_launch
// in task.h).
enum { TASK_REFUSED = 1 };

// The whole job.
struct JOB_DESC {
    std::vector<TASK> tasks;    // ordinary tasks, file order; run one after another
    std::vector<TASK> daemons;  // daemon tasks, file order; run for the whole job
    UNZIP_INPUT unzip_input;    // input archives
    ZIP_OUTPUT zip_output;      // output archive
    // Start tags inside job_desc that the reader passed over ("zip_ouput",
    // "task/"), without what lies inside them; for a report.  Each of them
    // also gave a message ("unexpected tag in job.xml").
    std::vector<std::string> unknown_elements;
    // The places where the file's text is not what it says, for which the
    // reader refused the job ("job.xml:4:19: text that is not UTF-8, as the
    // file declares"); each also gave its message.  For a report.
    std::vector<std::string> text_faults;
    // The values that make no sense, for which the reader refused the job
    // ("job.xml:5:9: <weight> NaN is no share of the job's progress: ..."),
    // each also given as a message.  For a report.
    std::vector<std::string> value_faults;
    // Unknown elements passed over at any level but not recorded in the
    // lists (past the first JOB_NOTES_KEPT of the whole file), and values
    // refused but not recorded (past JOB_VALUE_FAULTS_KEPT).
    size_t unknown_elements_more = 0;
    size_t value_faults_more = 0;
};

// The values of the macros that exec_dir, setenv and command_line may hold.
struct JOB_MACROS {
    std::string project_dir;  // $PROJECT_DIR; empty gives "."
    int nthreads = 1;         // $NTHREADS
};

// Where the reader's messages go.  With lines null every message goes to
// the standard error as it comes, as the runner wants it; otherwise each
// one is kept there instead, without its line end (slotsim check shows
// them in its report).
struct JOB_MESSAGES {
    std::vector<std::string>* lines = nullptr;
};

// Reads job.xml (its logical name resolved through a soft link) into job,
// which should be empty, in the encoding the file says (see TEXT_STREAM).
// Returns 0; -108 when the file cannot be opened; -112 when job.xml is a
// soft link that cannot be followed, when its text is not what it says
// ("job.xml:4:18: text that is not UTF-8, as the file declares", an
// encoding that cannot be read, a character reference that is malformed or
// names no character: "job.xml:3:18: &#xD800; names no character", one
// line for each), or when it is not a complete job document: its root is
// no <job_desc>, a token is longer than the reader's buffer, a value is
// longer than its buffer ("job.xml:7:5: <command_line> is 120000 bytes
// long, more than the 98303 it may hold", also once its macros are
// replaced; a value is never cut, and the job must not run without it), or
// its elements do not nest
// (an element left open: "job.xml:12:5: <task> opened here is never
// closed", also when a </job_desc> follows, since what was read then is
// not what was meant); JOB_BAD_PATTERN when a filename pattern does not
// compile (the reader stops there, after recording the texts of every
// filename element of that zip_output).  Every element passed over gets a
// line with its place and a hint (job_element_hint).  Every message names
// what it reports and goes where messages says.
int read_job_file(JOB_DESC& job, const JOB_MACROS& macros, const JOB_MESSAGES& messages = JOB_MESSAGES());

// What the reader says about a start tag (abc or abc/) that the level
// inside parent ("job_desc", "task", "unzip_input" or "zip_output") does not
// take: "<name> belongs inside <zip_output>" when another level takes that
// name, "did you mean <near>?" for a near miss of one of the level's names
// (a few edits for its length, or the start of a longer one, with
// " (names are case-sensitive)" when only the case differs), else "".
std::string job_element_hint(const std::string& tag, const char* parent);

// Replaces "$PROJECT_DIR" (macros.project_dir, or "." when that is empty)
// and then "$NTHREADS" (macros.nthreads in decimal) in buffer, a terminated
// string in an array of JOB_TEXT_BUFFER bytes.  Left to right; inserted
// text is not scanned again.  Returns 0, or non-zero (-178) when the result
// would not fit the buffer: a message is written and buffer is left
// unchanged.  (The reader refuses the document then.)
int substitute_macros(char* buffer, const JOB_MACROS& macros,
                      const JOB_MESSAGES& messages = JOB_MESSAGES());

// The executable path of task as the runner starts it: an application
// holding "$PROJECT_DIR" is project_dir followed by what comes after the
// macro (anything before it is dropped); any other is its logical name
// resolved through a soft link.
std::string application_path(const TASK& task, const char* project_dir);
