// Following processes with the system's debugging interface (Windows tree
// only), for their crash reports: vorrin follows every process of its tasks
// (the task's own, and every process it starts, a batch file's programs
// among them) and writes the report of one that crashes from outside it
// (outside_report.h).
//
// One thread, the debugger thread, creates every followed process and takes
// their debug events: the system hands a process's events only to the
// thread that created it.  A caller asks that thread to create a process
// and waits for the answer; the thread takes its requests between events,
// waiting for events at most DEBUGGER_POLL_MS at a time.  An exception's
// first chance goes back to the process at once, unhandled, so that the
// program's own handlers see it as without a debugger; its second chance
// (nothing handled it) gets the report, and the process then ends with the
// crash's status (crash_status_of).  A debug-output string becomes a line
// of the log (stderr.txt) and is kept for the process's report.  abort() in
// the C runtime's DLLs, which ends a program with 3 and no exception, is
// caught where it raises SIGABRT and reported too.
//
// A followed process dies with its follower: the system ends the processes
// a debugger follows when the debugger ends (that is kept so: with the job
// objects every process of the run ends with vorrin anyway, and without
// them nothing may outlive it).
#pragma once

// How long the debugger thread waits for an event before it looks for a
// request: the most a process creation can wait while processes are
// followed.
enum { DEBUGGER_POLL_MS = 10 };

// What a creation takes: CreateProcessW's arguments, with the system's
// types as void* (STARTUPINFOW*, the environment block).
struct DEBUGGER_LAUNCH {
    const wchar_t* application;    // lpApplicationName, may be null
    wchar_t* command_line;         // lpCommandLine (the system may write into it)
    unsigned long creation_flags;  // without DEBUG_PROCESS, which is added
    void* environment;             // null: the caller's
    const wchar_t* directory;      // null: the caller's
    void* startup_info;            // STARTUPINFOW*
    bool inherit_handles;
    const char* label;             // how the log and the reports name what the process is ("task 2 of 3 (run.bat)")
};

// Starts the debugger thread; 0, or the system's error code (nothing can
// be followed then).  Later calls return 0 and change nothing.
int debugger_start();

// True while the debugger thread runs.
bool debugger_running();

// Creates the process on the debugger thread, followed with every process
// it starts.  As CreateProcessW: true with *process_information (a
// PROCESS_INFORMATION, whose handles belong to the caller) filled, false
// with *error set.  False with ERROR_SERVICE_NOT_ACTIVE when the thread
// does not run.
bool debugger_create_process(const DEBUGGER_LAUNCH& launch, void* process_information, unsigned long* error);

// The number of crash reports the debugger thread has written so far.
int debugger_report_count();
