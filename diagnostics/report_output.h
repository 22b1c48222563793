// Output of the crash machinery (Windows tree only).  Every line goes to the
// standard-error file, formatted on the stack by support/format (never by
// the C library, whose locks a stopped thread may hold) and written with
// WriteFile at the end of the file, bypassing the C library's stream lock.
// Dates and times come from the system's clock and the offset of local time
// that diag_output_start took, never from localtime.
//
// A report written from outside a crashed process (outside_report.h) is
// captured into memory instead and written with one call at its end, so
// that lines of other writers of the file cannot fall inside it.
#pragma once
#include <stddef.h>

#include <string>

#include "support/format.h"

// Takes what the output needs later without the C library: the handle behind
// standard error as it is now (call after the redirection) and the offset of
// local time from UTC.  Called by diagnostics_start; before it, the handle
// is looked up at each write and the times are UTC.
void diag_output_start();

// printf-style (the conversions of support/format), never cut: a long text
// is written in pieces.  "\n" becomes "\r\n", as in the C library's text
// stream, so that the file keeps one line-end convention.
void diag_printf(const char* format, ...) FORMAT_CHECK(1, 2);
// The same without formatting.
void diag_write(const char* text);
// Writes len bytes exactly as given (no line-end translation) at the end of
// the file.  Takes no lock and formats nothing: for a line prepared in
// advance and written by a thread that must not wait for anything.
void diag_write_raw(const char* data, unsigned long len);

// From now on the calling thread's lines go into text instead of the file,
// with their "\n" line ends (the caller writes the text through the C
// library's text stream, which adds the "\r"); null ends the capture.  One
// thread at a time; the capture is the outside report's, which runs in a
// healthy process and may allocate.
void diag_capture(std::string* text);

// The report's time stamp, now: "MM/DD/YY" into date and "HH:MM:SS" into
// clock_text (each at least 9 bytes), in local time.
void diag_timestamp(char* date, size_t date_size, char* clock_text, size_t clock_size);

// A time of dtime() (seconds since 1970) as "D-Mon-YYYY HH:MM:SS" in local
// time into out, the form of the report's kept debug messages.
void diag_time_text(double unix_seconds, char* out, size_t size);
