// The one wall clock, the one sleep, date texts and the prefix of every log
// line.  The interface is portable; the clock and the process id come from
// timeutil_win.cpp in the Windows tree and timeutil_posix.cpp natively.
#pragma once
#include <stddef.h>

// Seconds since 1970-01-01 00:00:00 UTC; follows changes of the system time.
double dtime();

// Sleeps seconds*1000 milliseconds, truncated toward zero.  A negative
// duration returns at once, without yielding; one below a millisecond is a
// sleep of zero, which on Windows gives the rest of the time slice to a
// ready thread.
void quorl_sleep(double seconds);

// Local time of t (whole seconds) as "%d-%b-%Y %H:%M:%S" in one static
// buffer that each call overwrites; not for concurrent use.
const char* time_to_string(double t);

// The calling process's id.
unsigned long current_process_id();

// Writes "HH:MM:SS (pid):" into buf (always terminated, also when cut) and
// returns buf.  On failure of a step buf receives "time() failed",
// "localtime() failed", "strftime() failed" or "sprintf() failed".  Log lines
// are then written as fprintf(stderr, "%s message\n", log_prefix(b, sizeof b)).
char* log_prefix(char* buf, size_t len);

// Size of the prefix buffer used at nearly every call site.
enum { LOG_PREFIX_SIZE = 256 };
