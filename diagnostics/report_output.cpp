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

void diag_write(const char* text) {
    HANDLE h = stderr_handle();
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
    DWORD len = (DWORD)strlen(text);
    // The stream was opened for appending; other processes (tasks whose
    // standard error is the same file) may have written meanwhile, so each
    // write goes to the current end, as the C library's append mode does.
    // Pipes and consoles reject the seek, which is harmless.
    SetFilePointer(h, 0, nullptr, FILE_END);
    DWORD done = 0;
    while (len > 0) {
        if (!WriteFile(h, text, len, &done, nullptr) || done == 0) return;
        text += done;
        len -= done;
    }
}

void diag_printf(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    buf[sizeof buf - 1] = 0;
    diag_write(buf);
}
