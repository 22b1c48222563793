// Names that look alike: see lookalike.h.
#include "support/lookalike.h"

#include <windows.h>

#include "support/files.h"
#include "support/utf8.h"
#include "support/utf8_win.h"

namespace {

typedef int(WINAPI* NORMALIZE_STRING)(int form, const wchar_t* src, int src_len, wchar_t* dst, int dst_len);

// NormalizeString lives in kernel32 from Windows 8 on and in normaliz.dll
// (a system DLL since Vista) before; it is looked up rather than imported,
// so that the program needs no DLL beyond those it always had.  Wine's
// kernel32 has it.
NORMALIZE_STRING normalize_function() {
    static NORMALIZE_STRING fn = []() -> NORMALIZE_STRING {
        HMODULE k = GetModuleHandleW(L"kernel32.dll");
        FARPROC p = k ? GetProcAddress(k, "NormalizeString") : nullptr;
        if (!p) {
            HMODULE n = LoadLibraryExW(L"normaliz.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            p = n ? GetProcAddress(n, "NormalizeString") : nullptr;
        }
        return (NORMALIZE_STRING)(void*)p;
    }();
    return fn;
}

bool normalized_wide(const std::wstring& in, bool composed, std::wstring& out) {
    NORMALIZE_STRING normalize = normalize_function();
    if (!normalize) return false;
    // NormalizationC = 1, NormalizationD = 2.
    int form = composed ? 1 : 2;
    if (in.empty()) {
        out.clear();
        return true;
    }
    // The system's estimate may fall short; it says so and is asked again.
    int size = normalize(form, in.c_str(), (int)in.size(), nullptr, 0);
    for (int attempt = 0; attempt < 4 && size > 0; attempt++) {
        out.assign((size_t)size, L'\0');
        int n = normalize(form, in.c_str(), (int)in.size(), &out[0], size);
        if (n > 0) {
            out.resize((size_t)n);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        size = -n > size ? -n : size * 2;
    }
    return false;
}

}  // namespace

bool normalized_form(const std::string& s, bool composed, std::string& out) {
    std::wstring w, n;
    if (!to_wide(s, w) || !normalized_wide(w, composed, n)) return false;
    return from_wide(n.c_str(), n.size(), out);
}

std::string lookalike_note(const std::string& path, const char* who) {
    size_t slash = path.find_last_of("\\/");
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) dir = "\\";
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::wstring wname, composed;
    if (name.empty() || is_ascii(name) || !to_wide(name, wname) || !normalized_wide(wname, true, composed)) return "";
    DIRECTORY_LISTER lister(dir.c_str());
    std::string entry;
    while (lister.next(entry)) {
        std::wstring wentry, entry_composed;
        if (entry == name || !to_wide(entry, wentry) || !normalized_wide(wentry, true, entry_composed)) continue;
        // Case as the file system folds it: a name that differs only there
        // would have been found.
        if (CompareStringOrdinal(entry_composed.c_str(), (int)entry_composed.size(), composed.c_str(),
                                 (int)composed.size(), TRUE) != CSTR_EQUAL)
            continue;
        std::string in_entry, in_name;
        utf8_difference(entry, name, in_entry, in_name);
        return " (there is " + entry + ": " + in_entry + " where " + who + " has " + in_name + ")";
    }
    return "";
}
