// Texts of Windows error codes (Windows tree only).
#pragma once
#include <stddef.h>

// Writes "<system text> (0x<code>)" into buf (UTF-8, cut to len-1 and always
// terminated; the system's trailing line break is kept), or "(unknown error)"
// when the system has no text for the code.  Returns buf.
char* format_windows_error(unsigned long code, char* buf, size_t len);
