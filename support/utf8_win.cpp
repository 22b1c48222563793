// UTF-8 to UTF-16 and back with the system's converter, strict in both
// directions (MB_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS): without the
// flags the system replaces what it cannot convert with U+FFFD or '?'
// without a word, and a name would silently become another one.  Wine 8
// implements both flags for CP_UTF8 (error 1113, as Windows).
#include <windows.h>
#include <shellapi.h>

#include <string.h>

#include <vector>

#include "support/utf8.h"
#include "support/utf8_win.h"

#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x00000080
#endif

bool to_wide(const char* s, std::wstring& out) {
    out.clear();
    if (!s || !*s) return true;
    int n = (int)strlen(s);
    int need = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, nullptr, 0);
    if (need <= 0) return false;
    out.resize((size_t)need);
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, n, &out[0], need) != need) {
        out.clear();
        return false;
    }
    return true;
}

bool from_wide(const wchar_t* w, size_t n, std::string& out) {
    out.clear();
    if (!w || n == 0) return true;
    int need = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, (int)n, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return false;
    out.resize((size_t)need);
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, (int)n, &out[0], need, nullptr, nullptr) != need) {
        out.clear();
        return false;
    }
    return true;
}

bool from_wide(const wchar_t* w, std::string& out) { return from_wide(w, w ? wcslen(w) : 0, out); }

std::string utf8_of(const wchar_t* w) {
    std::string out;
    if (!w || !*w) return out;
    int n = (int)wcslen(w);
    // No flag: an unpaired surrogate becomes U+FFFD, which is what a
    // message should show of it.
    int need = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return out;
    out.resize((size_t)need);
    if (WideCharToMultiByte(CP_UTF8, 0, w, n, &out[0], need, nullptr, nullptr) != need) out.clear();
    return out;
}

std::wstring wide_of(const char* s) {
    std::wstring out;
    to_wide(s, out);
    return out;
}

std::string system_text_to_utf8(const char* s, size_t n) {
    std::string out;
    if (!s || n == 0) return out;
    if (is_ascii(s, n)) return std::string(s, strnlen(s, n));
    // Every code page maps ASCII to itself; only the rest needs the table.
    int need = MultiByteToWideChar(CP_ACP, 0, s, (int)n, nullptr, 0);
    if (need <= 0) return out;
    std::wstring w((size_t)need, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, s, (int)n, &w[0], need) != need) return out;
    w.resize(wcsnlen(w.c_str(), w.size()));  // a zero byte ends the text
    return utf8_of(w.c_str());
}

void utf8_arguments(int& argc, char**& argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return;  // the C runtime's own argv is all there is
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    words.clear();
    for (int i = 0; i < n; i++) words.push_back(utf8_of(wide[i]));
    LocalFree(wide);
    pointers.clear();
    for (std::string& w : words) pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
    argc = n;
    argv = pointers.data();
}
