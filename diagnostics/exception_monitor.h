// Unhandled-exception monitor and the crash report written inside the
// crashed process (Windows tree only): the report of a program that runs on
// its own, and of vorrin itself.  (A task that vorrin follows gets its
// report from vorrin, written from outside: outside_report.h.)
//
// The process's top-level filter takes an unhandled exception; the report
// goes into standard error (stderr.txt), and the process ends with the
// crash's status (the exception code, FATAL_EXIT_STATUS after abort(), or
// -197 after an abort requested by the client).  The report never waits for
// a thread it has stopped: it first takes the locks the system's own code
// takes (the loader's, the process environment's, every heap's), waiting
// for the threads that hold them, and only then stops the other threads
// for their stacks; it formats without the C library.  It is written by
// the faulting thread itself when that thread's stack has room, so that a
// lock the faulting thread holds (a crash inside the heap) is one it may
// take again; else (a stack overflow, a stack on foreign memory) by the
// monitor thread.  A fault the top-level filter never sees (a stack pointer
// on foreign memory, a system dispatcher that faults on a damaged stack)
// is taken by a vectored handler.
#pragma once
#include <stdint.h>

#include "diagnostics/crash_report.h"

struct _EXCEPTION_POINTERS;

enum { FOREGROUND_TEXT_MAX = 256 };

// The window in the foreground when a report starts; empty unless the
// "CaptureForegroundWindow" setting is on.
struct FOREGROUND_WINDOW {
    void* window;                          // window handle, null when not captured
    char window_name[FOREGROUND_TEXT_MAX]; // window text (only for other processes' windows)
    char window_class[FOREGROUND_TEXT_MAX];// class name (only for other processes' windows)
    uint32_t process_id;                   // process that owns the window, 0 when not captured
    uint32_t thread_id;                    // thread that created the window, 0 when not captured
};

// Creates the monitor's objects and starts its thread and the thread's
// watchdog (crash_watchdog.h); 0, or -124 when the monitor thread could not
// be started (the filter then terminates the process itself).  Without the
// watchdog the monitor works, and its reports have no deadline.
int diagnostics_init_unhandled_exception_monitor();

// The top-level unhandled-exception filter.  Returns EXCEPTION_CONTINUE_EXECUTION
// when a C signal handler took the exception, and for a C++ throw that
// nothing catches (the C++ runtime then calls std::terminate); otherwise it
// does not return: the report is written and the process ends.  Only the
// first crashing thread prints and hands over; any other waits silently
// for the end.
long __stdcall unhandled_exception_filter(_EXCEPTION_POINTERS* exception);

// The vectored handler (installed last in the chain by diagnostics_start):
// writes the report of a hardware fault that the frames' handlers cannot
// get, because the stack pointer is outside the thread's stack or because
// the system's dispatcher itself faults while it walks the stack (a
// damaged stack under Wine: the same address in the dispatcher faults
// again, deeper each time); returns EXCEPTION_CONTINUE_SEARCH for every
// other exception, at once.  Does nothing while a debugger follows the
// process: that one gets the fault's second chance.
long __stdcall vectored_crash_watch(_EXCEPTION_POINTERS* exception);

// Lets C signal handlers installed in the process handle hardware exceptions.
// True: continue execution (a handler or the ignore action took it);
// false: go on with the crash report.
bool signal_dispatch(_EXCEPTION_POINTERS* exception);

// The C++ runtime's terminate handler (installed with std::set_terminate):
// writes the runtime's own lines about the uncaught exception, then raises
// CPP_EXCEPTION_CODE so that the filter writes the crash report, whose
// reason is "Out Of Memory (C++ Exception)" for std::bad_alloc (and its
// subclasses) and "Unhandled C++ Exception" for anything else.  Never
// returns.  On a thread other than the one whose crash is being reported it
// writes nothing and waits for the process to end.
[[noreturn]] void cpp_terminate_report();

// The SIGABRT handler (installed by diagnostics_start): abort() and
// raise(SIGABRT), on any thread, give a report whose reason is "Abort Signal
// (SIGABRT)", and the process ends with FATAL_EXIT_STATUS as abort() would.
void abort_signal_report(int signal_number);

// Writes the "- Unhandled Exception Record -" block of the exception.
void print_exception_record(_EXCEPTION_POINTERS* exception);

// Fills record with the foreground window when the setting is on.
void read_foreground_window(FOREGROUND_WINDOW& record);

// Ends the monitor thread and closes its objects; always 0.
int exception_monitor_shutdown();

// Marks the run as aborted by the client: the next crash report exits -197.
void diagnostics_mark_aborted();

// A function the report calls before it takes the process's locks, to let
// threads go that another part of the program holds stopped (the runtime's
// suspension on the client's request): a thread stopped inside a lock
// would keep the report waiting for ever.  It must only resume threads
// (system calls alone).  Null: none.
void diagnostics_on_report(void (*release_held_threads)());
