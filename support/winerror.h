// Texts of Windows error codes (Windows tree only).
#pragma once
#include <stddef.h>

// Writes "<system text> (0x<code>)" into buf (UTF-8, cut to len-1 bytes at a
// character boundary and always terminated), the system's trailing line
// break and blanks removed so that the text fits on the caller's line, or
// "(unknown error)" when the system has no text for the code.  Returns buf.
char* format_windows_error(unsigned long code, char* buf, size_t len);
