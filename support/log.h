// The one way a log line is written: to standard error at once, and, from
// vorrin's start until the slot's stderr.txt is open, into a backlog in
// memory as well.  On a volunteer's host nothing but stderr.txt comes back,
// and the lines of the start-up (a job file that does not parse, a missing
// input archive, a refused launch) come before the runtime opens it: the
// backlog carries them there, at the head of this run's part of the file.
// Portable: stdio only.
//
// Not for concurrent use while the backlog is kept or a copy file is set:
// both happen on the main thread before the runtime's threads exist.  Once
// neither is in use, log_printf is one fwrite to stderr and may be called
// from any thread, as fprintf may.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

// The most bytes the backlog keeps.  What a run writes before its log is
// open is a few lines; a flood beyond this is not kept, and the backlog
// ends with a line that says how much was left out.
enum { LOG_BACKLOG_MAX = 1 << 20 };

// Writes text formatted by printf rules to standard error, then (while they
// are in use) the same bytes to the backlog and to the copy file.  Lines
// carry their own newline, as with fprintf.  The text stays UTF-8: a byte
// that is no part of a well-formed sequence (a name in another encoding)
// is written as \xNN.  Never fails; a stream that cannot be written loses
// the text, as fprintf would.
//
// The formats are checked as the C library that runs them reads them:
// mingw-w64's C++ builds use its own printf (with %zu, %lld), whose checks
// go by the name gnu_printf there.
#if defined(__MINGW32__)
#define LOG_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define LOG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif
void log_printf(const char* format, ...) LOG_PRINTF_FORMAT(1, 2);
void log_vprintf(const char* format, va_list args);

// Starts keeping the backlog (an earlier backlog is emptied).  vorrin calls
// it first thing, before any line can be written.
void log_keep_backlog();

// Whether the backlog is being kept (nothing has taken it yet).
bool log_backlog_kept();

// Writes the backlog to f, whole lines as they were written, with a line of
// what was left out when it overflowed; then frees it and stops keeping it.
// Later lines go to standard error only.  0, or -103 when f could not take
// it all (the backlog is gone either way: it went to standard error too).
// Nothing is written and 0 returned when no backlog is kept.
int log_write_backlog(FILE* f);

// From now on every line also goes to f (not owned, never closed; null
// stops it).  For a run that ends before the runtime has opened stderr.txt:
// the runner opens the file itself, writes the backlog to it and sends its
// last lines after.
void log_copy_to(FILE* f);
