#include <windows.h>

#include <stdio.h>

#include <string>

#include "support/utf8.h"
#include "support/utf8_win.h"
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
        utf8_strlcpy(buf, "(unknown error)", len);
        return buf;
    }
    std::string message = utf8_of(text);
    LocalFree(text);
    // The system's texts end with a line break ("File not found.\r\n"; Wine
    // writes "\r\r\n" for some), which would split the caller's line before
    // the code: the text stays, its line end goes.
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    char number[32];
    snprintf(number, sizeof number, " (0x%lx)", code);
    utf8_strlcpy(buf, (message + number).c_str(), len);
    return buf;
}
