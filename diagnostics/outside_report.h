// The crash report of another process, written from outside it (Windows
// tree only): by the process that follows it with the system's debugging
// interface (process_debugger.h), while the crashed one is stopped at its
// exception.  Everything is read through the crashed process's handle: its
// threads' registers, its memory, its modules (the symbol library is given
// that handle).  No lock of the crashed process is ever taken, so nothing
// that process did to itself (a held heap lock, a damaged heap, a stopped
// thread) can keep the report from its end.  The text is the one of the
// report written inside a process (crash_report.h), with lines that name
// the process and say who wrote the report.
#pragma once
#include <stdint.h>

#include <deque>

struct _CONTEXT;
struct _EXCEPTION_RECORD;
struct CAPTURED_MESSAGE;

// One thread of the crashed process.
struct OUTSIDE_THREAD {
    uint32_t id;   // thread id
    void* handle;  // with the rights to suspend it and read its registers
};

// What the report is written from.
struct OUTSIDE_CRASH {
    void* process;                      // the crashed process: read, query and terminate rights
    uint32_t process_id;
    const char* program_path;           // its program, UTF-8 (may be empty)
    const char* about;                  // lines after the header's program line (naming the process); may be null
    const OUTSIDE_THREAD* threads;      // its threads, in the order they started
    int thread_count;
    uint32_t faulting_thread;           // the thread of the exception
    const _EXCEPTION_RECORD* record;    // the exception (a copy in this process)
    const _CONTEXT* context;            // the faulting thread's registers at the exception (a copy)
    const std::deque<CAPTURED_MESSAGE>* messages;  // its last debug-output strings, oldest first; may be null
};

// Writes the report, whole, into standard error (stderr.txt) as one piece
// after the others' lines, so that no line of another writer lands inside
// it.  Returns the seconds the report took.  The crashed process is left
// as it was (its threads suspended for their stacks): the caller ends it.
double write_outside_report(const OUTSIDE_CRASH& crash);
