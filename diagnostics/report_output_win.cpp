// See report_output.h.
#include <windows.h>

#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "diagnostics/report_output.h"

namespace {

// The handle behind standard error once the diagnostics started (null
// before: looked up at each write), and the offset of local time from UTC
// in 100-ns units as it was then.  A change of daylight saving time during
// the run is not followed: the report must not read the time-zone settings
// at a crash (the system's conversion allocates and locks).
HANDLE output_handle = nullptr;
LONGLONG local_offset = 0;

// The thread whose lines are captured, and where they go.
std::string* volatile capture_text = nullptr;
volatile DWORD capture_thread = 0;

HANDLE stderr_handle() {
    if (output_handle) return output_handle;
    int fd = _fileno(stderr);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return (HANDLE)_get_osfhandle(fd);
}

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
// consoles reject the seek, which is harmless.
HANDLE stderr_at_end() {
    HANDLE h = stderr_handle();
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (h) SetFilePointer(h, 0, nullptr, FILE_END);
    return h;
}

bool capturing() { return capture_text && GetCurrentThreadId() == capture_thread; }

// Writes len bytes of text with "\n" as "\r\n" (a capture keeps "\n": it
// goes through the C library's text stream, which adds the "\r").
void write_translated(const char* text, size_t len) {
    if (capturing()) {
        capture_text->append(text, len);
        return;
    }
    char out[2 * FORMAT_PIECE];
    size_t n = 0;
    HANDLE h = stderr_at_end();
    if (!h) return;
    for (size_t i = 0; i < len; i++) {
        if (n + 2 > sizeof out) {
            write_all(h, out, (DWORD)n);
            n = 0;
        }
        if (text[i] == '\n') out[n++] = '\r';
        out[n++] = text[i];
    }
    if (n) write_all(h, out, (DWORD)n);
}

void piece_out(void*, const char* data, size_t len) { write_translated(data, len); }

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A moment in 100-ns units since 1601 (UTC) in local time.
bool local_fields(LONGLONG utc, SYSTEMTIME& out) {
    ULARGE_INTEGER u;
    u.QuadPart = (ULONGLONG)(utc + local_offset);
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    return FileTimeToSystemTime(&ft, &out) != 0;
}

}  // namespace

void diag_output_start() {
    int fd = _fileno(stderr);
    HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : (HANDLE)_get_osfhandle(fd);
    if (h != INVALID_HANDLE_VALUE) output_handle = h;
    FILETIME utc, local;
    GetSystemTimeAsFileTime(&utc);
    if (FileTimeToLocalFileTime(&utc, &local)) {
        ULARGE_INTEGER a, b;
        a.LowPart = utc.dwLowDateTime;
        a.HighPart = utc.dwHighDateTime;
        b.LowPart = local.dwLowDateTime;
        b.HighPart = local.dwHighDateTime;
        local_offset = (LONGLONG)(b.QuadPart - a.QuadPart);
    }
}

void diag_write_raw(const char* data, unsigned long len) {
    if (!data) return;
    if (capturing()) {
        capture_text->append(data, len);
        return;
    }
    HANDLE h = stderr_at_end();
    if (h) write_all(h, data, (DWORD)len);
}

void diag_write(const char* text) { write_translated(text, strlen(text)); }

void diag_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    format_stream(piece_out, nullptr, format, ap);
    va_end(ap);
}

void diag_capture(std::string* text) {
    capture_thread = text ? GetCurrentThreadId() : 0;
    capture_text = text;
}

void diag_timestamp(char* date, size_t date_size, char* clock_text, size_t clock_size) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER u;
    u.LowPart = now.dwLowDateTime;
    u.HighPart = now.dwHighDateTime;
    SYSTEMTIME t;
    if (!local_fields((LONGLONG)u.QuadPart, t)) {
        format_text(date, date_size, "%s", "");
        format_text(clock_text, clock_size, "%s", "");
        return;
    }
    format_text(date, date_size, "%02u/%02u/%02u", (unsigned)t.wMonth, (unsigned)t.wDay, (unsigned)(t.wYear % 100));
    format_text(clock_text, clock_size, "%02u:%02u:%02u", (unsigned)t.wHour, (unsigned)t.wMinute,
                (unsigned)t.wSecond);
}

void diag_time_text(double unix_seconds, char* out, size_t size) {
    SYSTEMTIME t;
    LONGLONG utc = (LONGLONG)((unix_seconds + 11644473600.0) * 1e7);
    if (!local_fields(utc, t) || t.wMonth < 1 || t.wMonth > 12) {
        format_text(out, size, "%s", "");
        return;
    }
    format_text(out, size, "%02u-%s-%u %02u:%02u:%02u", (unsigned)t.wDay, MONTHS[t.wMonth - 1], (unsigned)t.wYear,
                (unsigned)t.wHour, (unsigned)t.wMinute, (unsigned)t.wSecond);
}
