// Output of the crash machinery (Windows tree only).  Every line goes to the
// standard-error file, formatted on the stack and written with one WriteFile
// at the end of the file, bypassing the C library's stream lock: threads are
// suspended during a crash report, and one of them may hold that lock.
#pragma once

// printf-style; the text is cut at 8192 bytes (at 512 when another thread
// is formatting a long line at the same moment).
void diag_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
// The same without formatting.
void diag_write(const char* text);
// Writes len bytes exactly as given (no line-end translation) at the end of
// the file.  Takes no lock and formats nothing: for a line prepared in
// advance and written by a thread that must not wait for anything.
void diag_write_raw(const char* data, unsigned long len);
