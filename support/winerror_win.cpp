#include <windows.h>

#include <stdio.h>

#include "support/strings.h"
#include "support/winerror.h"

char* format_windows_error(unsigned long code, char* buf, size_t len) {
    if (!buf || len == 0) return buf;
    wchar_t* text = nullptr;
    // Without FORMAT_MESSAGE_IGNORE_INSERTS a text with inserts ("%1 is not
    // a valid Win32 application." for 193, the code CreateProcess gives for
    // a file that is no executable) makes FormatMessage read an argument
    // array that does not exist: Wine fails the call, Windows may read
    // garbage.  The inserts are kept as written instead.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, (LPWSTR)&text, 0, nullptr);
    if (n == 0 || !text) {
        strlcpy(buf, "(unknown error)", len);
        return buf;
    }
    char utf8[2048];
    int k = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (k <= 0) utf8[0] = 0;
    utf8[sizeof utf8 - 1] = 0;
    snprintf(buf, len, "%s (0x%lx)", utf8, code);
    LocalFree(text);
    return buf;
}
