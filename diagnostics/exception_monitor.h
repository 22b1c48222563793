// Unhandled-exception monitor and crash report (Windows tree only).  The
// process's top-level filter hands an unhandled exception to a monitor thread
// that writes the crash report into standard error (stderr.txt) while the
// faulting thread is held, then ends the process with the exception code
// (or -197 after an abort requested by the client).
#pragma once
#include <stdint.h>

struct _EXCEPTION_POINTERS;

enum { FOREGROUND_TEXT_MAX = 256 };

// The exception code an uncaught C++ exception is reported with, and so the
// exit status it ends the process with: the code the system's C++
// exceptions carry.
enum : unsigned long { CPP_EXCEPTION_CODE = 0xE06D7363 };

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
// does not return while the monitor writes the report (the monitor, or at
// its deadline the watchdog, ends the process).  Only the first crashing
// thread prints and hands over; any other waits silently for the end.
long __stdcall unhandled_exception_filter(_EXCEPTION_POINTERS* exception);

// Lets C signal handlers installed in the process handle hardware exceptions.
// True: continue execution (a handler or the ignore action took it);
// false: go on with the crash report.
bool signal_dispatch(_EXCEPTION_POINTERS* exception);

// The C++ runtime's terminate handler (installed with std::set_terminate):
// writes the runtime's own lines about the uncaught exception, then raises
// CPP_EXCEPTION_CODE so that the filter and the monitor write the crash
// report, whose reason is "Out Of Memory (C++ Exception)" for std::bad_alloc
// (and its subclasses) and "Unhandled C++ Exception" for anything else.
// Never returns.  On a thread other than the one whose crash is being
// reported it writes nothing and waits for the process to end.
[[noreturn]] void cpp_terminate_report();

// Writes the "- Unhandled Exception Record -" block of the exception.
void print_exception_record(_EXCEPTION_POINTERS* exception);

// Fills record with the foreground window when the setting is on.
void read_foreground_window(FOREGROUND_WINDOW& record);

// Ends the monitor thread and closes its objects; always 0.
int exception_monitor_shutdown();

// Marks the run as aborted by the client: the next crash report exits -197.
void diagnostics_mark_aborted();
