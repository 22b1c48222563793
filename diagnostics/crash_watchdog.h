// Deadline of a crash report (Windows tree only).  A thread started with the
// exception monitor waits, idle, until a crash is detected; from then on the
// report has a fixed number of seconds.  When they pass, the watchdog stops
// the monitor thread, appends one prepared line saying the report was cut
// short, and ends the process with the exit code the report would have
// given.  This bounds the cases where the report itself blocks: the stack
// walk allocates from the process heap, and a thread that crashed inside the
// heap, or that the report suspended while it held the heap's lock, keeps
// that lock for ever.
#pragma once

// Seconds a report may take unless the environment says otherwise, and the
// largest value the environment variable may give.
enum { CRASH_REPORT_DEADLINE_DEFAULT = 120, CRASH_REPORT_DEADLINE_MAX = 3600 };
// Environment variable with the deadline in seconds (1 to
// CRASH_REPORT_DEADLINE_MAX); any other value, or none, gives the default.
#define CRASH_REPORT_DEADLINE_ENV "VORRIN_CRASH_REPORT_DEADLINE"

// The deadline in seconds as the environment sets it (read on each call).
int crash_report_deadline_seconds();

// Starts the watchdog thread, which marks itself exempt before this returns
// (so no report suspends it or lists it).  monitor_thread is the thread it
// stops at the deadline (may be null); exit_code gives the status the process
// then ends with.  0, or -124 when the thread or its objects could not be
// created (crashes then have no deadline).
int crash_watchdog_start(void* monitor_thread, unsigned long (*exit_code)());

// The thread that writes the report when it is not the monitor thread (the
// faulting thread itself): the one the watchdog stops at the deadline.  The
// handle becomes the watchdog's.
void crash_watchdog_watch(void* thread);

// Starts the deadline of the report of a crash.  Later calls change nothing.
// Sets one event: needs no heap and no lock, and never waits.
void crash_watchdog_arm();

// Ends the watchdog thread and closes its objects; always 0.  Once armed the
// watchdog does not stop: this then waits until it ends the process.
int crash_watchdog_shutdown();
