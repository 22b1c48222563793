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

static bool is_surrogate(wchar_t w) { return w >= 0xD800 && w <= 0xDFFF; }

bool code_page_open(unsigned id, CODE_PAGE& out) {
    out = CODE_PAGE();
    // 0 to 3 are the system's aliases (CP_ACP, CP_OEMCP, ...); UTF-8 and
    // UTF-7 are never read through a table.
    if (id <= 3 || id == CP_UTF8 || id == CP_UTF7) return false;
    CPINFO info;
    if (!GetCPInfo(id, &info)) return false;
    if (info.MaxCharSize != 1 && info.MaxCharSize != 2) return false;
    out.id = id;
    out.double_byte = info.MaxCharSize == 2;
    for (int k = 0; k + 1 < MAX_LEADBYTES && (info.LeadByte[k] || info.LeadByte[k + 1]); k += 2) {
        for (unsigned b = info.LeadByte[k]; b <= info.LeadByte[k + 1] && b < 256; b++) out.lead[b] = true;
    }
    for (unsigned b = 0; b < 256; b++) {
        out.single[b] = CODE_PAGE_NONE;
        if (out.lead[b]) continue;
        char c = (char)b;
        wchar_t w[2];
        // With MB_ERR_INVALID_CHARS a byte the code page does not define
        // fails (1113) instead of becoming its default character without
        // a word.
        int n = MultiByteToWideChar(id, MB_ERR_INVALID_CHARS, &c, 1, w, 2);
        if (n == 1 && !is_surrogate(w[0])) out.single[b] = w[0];
    }
    // EBCDIC and the like: their '<' is another byte, and what reads as
    // ASCII in the declaration would mean something else after it.
    for (unsigned b = 0; b < 0x80; b++) {
        if (out.single[b] != b) {
            out = CODE_PAGE();
            return false;
        }
    }
    return true;
}

bool code_page_pair(const CODE_PAGE& page, unsigned char lead, unsigned char trail, unsigned long* cp) {
    char bytes[2] = {(char)lead, (char)trail};
    wchar_t w[2];
    int n = MultiByteToWideChar(page.id, MB_ERR_INVALID_CHARS, bytes, 2, w, 2);
    if (n == 1 && !is_surrogate(w[0])) {
        *cp = w[0];
        return true;
    }
    if (n == 2 && w[0] >= 0xD800 && w[0] <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
        *cp = 0x10000 + (((unsigned long)w[0] - 0xD800) << 10) + ((unsigned long)w[1] - 0xDC00);
        return true;
    }
    return false;
}

unsigned system_code_page() { return GetACP(); }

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
