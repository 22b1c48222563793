// See report_output.h.
#include <windows.h>

#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "diagnostics/report_output.h"

namespace {

HANDLE stderr_handle() {
    int fd = _fileno(stderr);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return (HANDLE)_get_osfhandle(fd);
}

}  // namespace

namespace {

void write_all(HANDLE h, const char* data, DWORD len) {
    DWORD done = 0;
    while (len > 0) {
        if (!WriteFile(h, data, len, &done, nullptr) || done == 0) return;
        data += done;
        len -= done;
    }
}

// The standard-error handle positioned at the end of the file, or null.
// The stream was opened for appending; other processes (tasks whose
// standard error is the same file) may have written meanwhile, so each write
// goes to the current end, as the C library's append mode does.  Pipes and
// consoles reject the seek, which is harmless.  Neither lookup takes the C
// library's stream lock.
HANDLE stderr_at_end() {
    HANDLE h = stderr_handle();
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (h) SetFilePointer(h, 0, nullptr, FILE_END);
    return h;
}

}  // namespace

void diag_write_raw(const char* data, unsigned long len) {
    HANDLE h = stderr_at_end();
    if (h && data) write_all(h, data, (DWORD)len);
}

void diag_write(const char* text) {
    HANDLE h = stderr_at_end();
    if (!h) return;
    // Standard error is a text stream: the C library writes "\r\n" for each
    // line end, and so do these lines, so that the file has one convention.
    char out[1024];
    DWORD n = 0;
    for (const char* p = text; *p; p++) {
        if (n + 2 > sizeof out) {
            write_all(h, out, n);
            n = 0;
        }
        if (*p == '\n') out[n++] = '\r';
        out[n++] = *p;
    }
    if (n) write_all(h, out, n);
}

namespace {
// Long lines (paths, module names, kept messages) are formatted into one
// static buffer.  It is only tried, never waited for: a thread suspended for
// its stack walk may have been holding it.
char long_line[8192];
CRITICAL_SECTION long_line_lock;
INIT_ONCE long_line_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK init_long_line_lock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&long_line_lock);
    return TRUE;
}
}  // namespace

void diag_printf(const char* format, ...) {
    // Small on the stack: the filter may run on a thread whose stack has
    // just overflowed, with only the guard page's room left.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    buf[sizeof buf - 1] = 0;
    if (n < (int)sizeof buf) {
        diag_write(buf);
        return;
    }
    InitOnceExecuteOnce(&long_line_once, init_long_line_lock, nullptr, nullptr);
    if (!TryEnterCriticalSection(&long_line_lock)) {
        diag_write(buf);  // cut, but never blocked
        return;
    }
    va_start(ap, format);
    vsnprintf(long_line, sizeof long_line, format, ap);
    va_end(ap);
    long_line[sizeof long_line - 1] = 0;
    diag_write(long_line);
    LeaveCriticalSection(&long_line_lock);
}
