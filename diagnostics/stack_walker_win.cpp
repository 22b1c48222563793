// Stack walker and symbol loading: see stack_walker.h.
//
// The debugging libraries are loaded by name when a crash report is written
// and their functions looked up by name; dbghelp.h supplies only the record
// layouts.  Only the exception monitor thread comes here.  Paths go to the
// libraries and come back from them in UTF-16 (the ...W functions), and
// into the report in UTF-8 like every other line of stderr.txt; symbol
// names, which the compiler writes in ASCII, stay with the narrow ones.
#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "diagnostics/diagnostics.h"
#include "diagnostics/report_output.h"
#include "diagnostics/stack_walker.h"
#include "support/format.h"
#include "support/strings.h"

namespace {

typedef LPAPI_VERSION(WINAPI* ImagehlpApiVersion_t)();
typedef BOOL(WINAPI* SymCleanup_t)(HANDLE);
typedef BOOL(WINAPI* SymEnumerateModules64_t)(HANDLE, PSYM_ENUMMODULES_CALLBACK64, PVOID);
typedef PVOID(WINAPI* SymFunctionTableAccess64_t)(HANDLE, DWORD64);
typedef BOOL(WINAPI* SymGetLineFromAddrW64_t)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINEW64);
typedef DWORD64(WINAPI* SymGetModuleBase64_t)(HANDLE, DWORD64);
typedef BOOL(WINAPI* SymGetModuleInfoW64_t)(HANDLE, DWORD64, PIMAGEHLP_MODULEW64);
typedef DWORD(WINAPI* SymGetOptions_t)();
typedef BOOL(WINAPI* SymGetSearchPathW_t)(HANDLE, PWSTR, DWORD);
typedef BOOL(WINAPI* SymFromAddr_t)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
typedef BOOL(WINAPI* SymInitializeW_t)(HANDLE, PCWSTR, BOOL);
typedef BOOL(WINAPI* SymRegisterCallback64_t)(HANDLE, PSYMBOL_REGISTERED_CALLBACK64, ULONG64);
typedef DWORD(WINAPI* SymSetOptions_t)(DWORD);
typedef BOOL(WINAPI* StackWalk64_t)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                    PREAD_PROCESS_MEMORY_ROUTINE64,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                    PTRANSLATE_ADDRESS_ROUTINE64);
typedef DWORD(WINAPI* UnDecorateSymbolName_t)(PCSTR, PSTR, DWORD, DWORD);
typedef DWORD64(WINAPI* SymLoadModuleEx_t)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD,
                                           PMODLOAD_DATA, DWORD);
typedef BOOL(WINAPI* SymbolServerSetOptions_t)(UINT_PTR, ULONG64);
typedef DWORD(WINAPI* GetFileVersionInfoSizeW_t)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* GetFileVersionInfoW_t)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI* VerQueryValueW_t)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

struct SYMBOL_ENGINE {
    bool loaded;          // libraries loaded and their functions found
    bool ready;           // symbol handling initialised for process
    bool own_target;      // process is this process
    HANDLE process;       // the process whose modules and stacks are read
    HANDLE own_process;   // a duplicate of this process's own handle
    HMODULE dbghelp, symsrv, srcsrv, version;
    ImagehlpApiVersion_t ImagehlpApiVersion;
    SymCleanup_t SymCleanup;
    SymEnumerateModules64_t SymEnumerateModules64;
    SymFunctionTableAccess64_t SymFunctionTableAccess64;
    SymGetLineFromAddrW64_t SymGetLineFromAddrW64;
    SymGetModuleBase64_t SymGetModuleBase64;
    SymGetModuleInfoW64_t SymGetModuleInfoW64;
    SymGetOptions_t SymGetOptions;
    SymGetSearchPathW_t SymGetSearchPathW;
    SymFromAddr_t SymFromAddr;
    SymInitializeW_t SymInitializeW;
    SymRegisterCallback64_t SymRegisterCallback64;
    SymSetOptions_t SymSetOptions;
    StackWalk64_t StackWalk64;
    UnDecorateSymbolName_t UnDecorateSymbolName;
    SymLoadModuleEx_t SymLoadModuleEx;
    SymbolServerSetOptions_t SymbolServerSetOptions;
    GetFileVersionInfoSizeW_t GetFileVersionInfoSizeW;
    GetFileVersionInfoW_t GetFileVersionInfoW;
    VerQueryValueW_t VerQueryValueW;
    CRITICAL_SECTION lock;
    bool lock_ready;
};
SYMBOL_ENGINE engine;

// The library's options for every target: names case-insensitive, source
// lines, the nearest symbol of an optimised block, public symbols where
// there are no private ones, and never a dialog or a prompt (a crashing
// process on an unattended host has nobody to answer); SYMOPT_DEBUG sends
// the library's own notes to dbghelp_callback, which prints them.
const DWORD SYMBOL_OPTIONS = SYMOPT_CASE_INSENSITIVE | SYMOPT_LOAD_LINES | SYMOPT_OMAP_FIND_NEAREST |
                             SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_AUTO_PUBLICS | SYMOPT_NO_IMAGE_SEARCH |
                             SYMOPT_NO_PROMPTS | SYMOPT_DEBUG;
const DWORD SSRVOPT_TRACE_OPT = 0x400;
const DWORD SSRVOPT_CALLBACK_OPT = 0x1;
const DWORD SSRVOPT_UNATTENDED_OPT = 0x20;
const DWORD SSRVOPT_PROXY_OPT = 0x1000;
const int NAME_MAX_CHARS = 2000;
// A damaged stack can make the walk go round in circles; a report must end.
const int MAX_FRAMES = 512;

// Working buffers of the report: static, so that nothing is allocated while
// the process is crashing.
char search_path[SYMBOL_PATH_MAX];
wchar_t wide_path[SYMBOL_PATH_MAX];  // a path on its way to or from the library
char utf8_path[SYMBOL_PATH_MAX];     // the same for the report
// SYMBOL_INFO ends in the first character of the name and dbghelp writes the rest behind it, so
// the storage needs the record plus 2000 characters and a terminator.
char symbol_storage[sizeof(SYMBOL_INFO) + NAME_MAX_CHARS + 1];
char undecorated[NAME_MAX_CHARS + 1];
// A module's version resource (a few KB in practice) is read into this
// buffer, so that a module line needs no allocation of its own; only a
// larger one is read into the heap.
char version_storage[65536];

// The UTF-16 form of a UTF-8 text in out (units of it), cut to fit; empty
// when it is no UTF-8.  No allocation: the report's own path.
const wchar_t* to_wide_buffer(const char* s, wchar_t* out, int units) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out, units);
    if (n <= 0) out[0] = 0;
    out[units - 1] = 0;
    return out;
}

// The UTF-8 form of a UTF-16 text of the library in out (bytes of it), cut
// at a character boundary.  No allocation.
const char* to_utf8_buffer(const wchar_t* w, char* out, size_t size) {
    out[0] = 0;
    if (!w) return out;
    size_t used = 0;
    for (const wchar_t* p = w; *p; p++) {
        char unit[8];
        int len = 1;
        if (*p >= 0xD800 && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) len = 2;
        int n = WideCharToMultiByte(CP_UTF8, 0, p, len, unit, sizeof unit, nullptr, nullptr);
        if (n <= 0 || used + (size_t)n >= size) break;
        memcpy(out + used, unit, (size_t)n);
        used += (size_t)n;
        p += len - 1;
    }
    out[used] = 0;
    return out;
}

// A text of the library's narrow callbacks, which it writes in the ANSI code
// page, in UTF-8 for the report.
const char* acp_to_utf8(const char* s) {
    static wchar_t wide[2048];
    static char utf8[6144];
    if (!s) return "";
    if (MultiByteToWideChar(CP_ACP, 0, s, -1, wide, (int)(sizeof wide / sizeof wide[0])) <= 0) wide[0] = 0;
    wide[sizeof wide / sizeof wide[0] - 1] = 0;
    return to_utf8_buffer(wide, utf8, sizeof utf8);
}

HMODULE load_library(const char* dir, const char* name) {
    char path[MAX_PATH * 2];
    wchar_t wpath[MAX_PATH * 2];
    if (dir && dir[0])
        format_text(path, sizeof path, "%s\\%s", dir, name);
    else
        strlcpy(path, name, sizeof path);
    HMODULE h = LoadLibraryW(to_wide_buffer(path, wpath, MAX_PATH * 2));
    if (!h) {
        DWORD gle = GetLastError();
        diag_printf("LoadLibraryW( %s ): GetLastError = %lu\n", path, (unsigned long)gle);
        strlcpy(path, name, sizeof path);
        h = LoadLibraryW(to_wide_buffer(path, wpath, MAX_PATH * 2));
        if (!h) {
            gle = GetLastError();
            diag_printf("LoadLibraryW( %s ): GetLastError = %lu\n", path, (unsigned long)gle);
            return nullptr;
        }
    }
    diag_printf("Loaded Library    : %s\n", path);
    return h;
}

// Severities 0 to 3 index the tables. A higher one gives null, and the callbacks then print
// nothing but still report the event as handled.
const char* severity_prefix(DWORD severity, bool symsrv) {
    static const char* const dbg[] = {"INFO", "PROB", "ATTN", "FATAL"};
    static const char* const srv[] = {"SSRVINFO", "SSRVPROB", "SSRVATTN", "SSRVFATAL"};
    if (severity > 3) return nullptr;
    return symsrv ? srv[severity] : dbg[severity];
}

BOOL CALLBACK symsrv_callback(UINT_PTR action, ULONG64 data, ULONG64 context) {
    (void)context;
    if (action == 1) {
        diag_printf("SSRVDEBUG: %s\n", acp_to_utf8(data ? (const char*)(ULONG_PTR)data : ""));
        return TRUE;
    }
    if (action == 3) {
        const IMAGEHLP_CBA_EVENT* ev = (const IMAGEHLP_CBA_EVENT*)(ULONG_PTR)data;
        const char* p = ev ? severity_prefix(ev->severity, true) : nullptr;
        if (p) diag_printf("%s: %s\n", p, acp_to_utf8(ev->desc));
        return TRUE;
    }
    return FALSE;
}

BOOL CALLBACK dbghelp_callback(HANDLE process, ULONG action, ULONG64 data, ULONG64 context) {
    (void)process;
    (void)context;
    if (action == CBA_EVENT) {
        const IMAGEHLP_CBA_EVENT* ev = (const IMAGEHLP_CBA_EVENT*)(ULONG_PTR)data;
        const char* p = ev ? severity_prefix(ev->severity, false) : nullptr;
        if (p) diag_printf("%s: %s\n", p, acp_to_utf8(ev->desc));
        return TRUE;
    }
    if (action == CBA_DEBUG_INFO) {
        diag_printf("DEBUG: %s\n", acp_to_utf8(data ? (const char*)(ULONG_PTR)data : ""));
        return TRUE;
    }
    return FALSE;
}

BOOL CALLBACK print_module(PCSTR module_name, DWORD64 base_address, PVOID context) {
    (void)module_name;
    (void)context;
    // Static: the record holds some 4 KB of names, too much for the stack
    // of a crashing thread; only the monitor thread comes here.
    static IMAGEHLP_MODULEW64 info;
    memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    char type_name[32] = "";
    if (engine.SymGetModuleInfoW64(engine.process, base_address, &info)) {
        symbol_type_name((long)info.SymType, type_name, sizeof type_name);
    } else {
        DWORD gle = GetLastError();
        diag_printf("SymGetModuleInfo(): GetLastError = %lu\n", (unsigned long)gle);
        memset(&info, 0, sizeof info);
    }

    bool have_version = false;
    char file_version[24] = "", company[256] = "", product[256] = "", string_file_version[256] = "",
         product_version[256] = "";
    if (engine.GetFileVersionInfoSizeW && engine.GetFileVersionInfoW && engine.VerQueryValueW) {
        DWORD handle = 0;
        DWORD size = engine.GetFileVersionInfoSizeW(info.LoadedImageName, &handle);
        bool on_heap = size > sizeof version_storage;
        void* data = size == 0 ? nullptr : on_heap ? malloc(size) : version_storage;
        if (data && engine.GetFileVersionInfoW(info.LoadedImageName, 0, size, data)) {
            have_version = true;
            struct LANG_CODEPAGE {
                WORD language, codepage;
            }* translation = nullptr;
            UINT len = 0;
            WORD lang = 0, cp = 0;
            if (engine.VerQueryValueW(data, L"\\VarFileInfo\\Translation", (LPVOID*)&translation,
                                      &len) &&
                translation && len >= sizeof *translation) {
                lang = translation->language;
                cp = translation->codepage;
            }
            VS_FIXEDFILEINFO* fixed = nullptr;
            if (engine.VerQueryValueW(data, L"\\", (LPVOID*)&fixed, &len) && fixed)
                format_text(file_version, sizeof file_version, "%d.%d.%d.%d",
                         (int)HIWORD(fixed->dwFileVersionMS), (int)LOWORD(fixed->dwFileVersionMS),
                         (int)HIWORD(fixed->dwFileVersionLS), (int)LOWORD(fixed->dwFileVersionLS));
            struct {
                const char* key;
                char* out;
                const char* missing;
            } strings[] = {{"CompanyName", company, "Get Company Name Failed.\n"},
                           {"ProductName", product, "Get Product Name Failed.\n"},
                           {"FileVersion", string_file_version, nullptr},
                           {"ProductVersion", product_version, nullptr}};
            for (auto& s : strings) {
                // The query in UTF-16, built without the C library's wide
                // formatting: "\StringFileInfo\" + 8 hex digits + "\" + key.
                char narrow_query[128];
                format_text(narrow_query, sizeof narrow_query, "\\StringFileInfo\\%04x%04x\\%s", lang, cp, s.key);
                wchar_t query[128];
                size_t q = 0;
                for (; narrow_query[q] && q + 1 < sizeof query / sizeof query[0]; q++) query[q] = (wchar_t)narrow_query[q];
                query[q] = 0;
                wchar_t* value = nullptr;
                if (engine.VerQueryValueW(data, query, (LPVOID*)&value, &len) && value)
                    to_utf8_buffer(value, s.out, 256);
                else if (s.missing)
                    diag_write(s.missing);
            }
        }
        if (on_heap) free(data);
    }

    diag_write("ModLoad: ");
    diag_printf("%.16llx ", (unsigned long long)info.BaseOfImage);
    diag_printf("%.16llx ", (unsigned long long)info.ImageSize);
    diag_printf("%s ", to_utf8_buffer(info.LoadedImageName, utf8_path, sizeof utf8_path));
    if (have_version) diag_printf("(%s) ", file_version);
    diag_printf("(%s Symbols Loaded)", type_name);
    diag_write("\n");
    diag_printf("    Linked PDB Filename   : %s\n", to_utf8_buffer(info.CVData, utf8_path, sizeof utf8_path));
    if (have_version) {
        diag_printf("    File Version          : %s\n", string_file_version);
        diag_printf("    Company Name          : %s\n", company);
        diag_printf("    Product Name          : %s\n", product);
        diag_printf("    Product Version       : %s\n", product_version);
    }
    diag_write("\n");
    return TRUE;
}

// Writes out in either case, so a missing function leaves null behind. print_module relies on that
// for the version functions, whose results are not checked at the lookup.
template <typename T>
bool lookup(HMODULE lib, const char* name, T& out) {
    out = (T)(void*)GetProcAddress(lib, name);
    return out != nullptr;
}

}  // namespace

void symbol_type_name(long type, char* out, size_t len) {
    static const char* const names[] = {"-nosymbols-", "COFF",       "CV",  "PDB",
                                        "-exported-",  "-deferred-", "SYM"};
    if (type >= 0 && type <= 6)
        strlcpy(out, names[type], len);
    else
        format_text(out, len, "symtype=%ld", type);
}

// Examples: "C:\app\v.exe" gives "C:\app", "C:v.exe" gives "C:", and both "v.exe" and "\v.exe"
// give an empty string. len must be at least 1, since the terminator is written first; a longer
// directory is cut to len-1 characters.
void executable_directory(const char* path, char* out, size_t len) {
    out[0] = 0;
    if (!path) return;
    const char* cut = nullptr;
    for (const char* p = path; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':') cut = p;
    if (!cut || cut == path) return;
    size_t n = (size_t)(cut - path) + (*cut == ':' ? 1 : 0);
    if (n >= len) n = len - 1;
    memcpy(out, path, n);
    out[n] = 0;
}

// The value of the environment variable name (ASCII) in UTF-8, in out
// (size bytes); null when it is not set or empty.  Read in UTF-16: the C
// runtime's getenv hands a value out in the ANSI code page, which cannot
// spell every folder of a symbol path.  A value that does not fit, or that
// no UTF-8 can spell, is left out after a line that says so, never cut.  No
// allocation: the report's own path.
static const char* environment_value(const char* name, char* out, size_t size) {
    static wchar_t wide_value[SYMBOL_PATH_MAX];
    out[0] = 0;
    wchar_t wide_name[64];
    to_wide_buffer(name, wide_name, (int)(sizeof wide_name / sizeof wide_name[0]));
    DWORD n = GetEnvironmentVariableW(wide_name, wide_value, SYMBOL_PATH_MAX);
    if (n == 0) return nullptr;
    if (n >= SYMBOL_PATH_MAX) {
        diag_printf("%s is longer than %d characters: left out\n", name, SYMBOL_PATH_MAX - 1);
        return nullptr;
    }
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide_value, -1, out, (int)size, nullptr, nullptr) <= 0) {
        DWORD gle = GetLastError();
        out[0] = 0;
        if (gle == ERROR_INSUFFICIENT_BUFFER)
            diag_printf("%s is longer than %u bytes in UTF-8: left out\n", name, (unsigned)(size - 1));
        else
            diag_printf("%s holds an unpaired surrogate, which no UTF-8 can spell: left out\n", name);
        return nullptr;
    }
    return out;
}

const char* public_symbol_server() {
    static char value[SYMBOL_PATH_MAX];
    const char* v = environment_value(DIAG_PUBLIC_SYMBOL_SERVER_ENV, value, sizeof value);
    return v && v[0] ? v : DIAG_PUBLIC_SYMBOL_SERVER_DEFAULT;
}

const char* maker_symbol_store() {
    static char value[SYMBOL_PATH_MAX];
    const char* v = environment_value(DIAG_MAKER_SYMBOL_STORE_ENV, value, sizeof value);
    return v && v[0] ? v : DIAG_MAKER_SYMBOL_STORE_DEFAULT;
}

void compose_symbol_search_path(const SYMBOL_PATH_INPUTS& in, char* out, size_t len) {
    out[0] = 0;
    char exe_dir[SYMBOL_PATH_MAX];
    executable_directory(in.executable_path, exe_dir, sizeof exe_dir);
    char cache[SYMBOL_PATH_MAX];
    format_text(cache, sizeof cache, "%s\\symbols",
             in.application ? exe_dir : (in.current_dir ? in.current_dir : ""));
    const char* symstore = in.symstore ? in.symstore : "";
    auto append = [&](const char* a, const char* b, const char* c, const char* d) {
        for (const char* s : {a, b, c, d})
            if (s) strlcat(out, s, len);
    };
    if (in.current_dir && in.current_dir[0]) append(in.current_dir, ";", nullptr, nullptr);
    if (exe_dir[0]) append(exe_dir, ";", nullptr, nullptr);
    if (in.nt_symbol_path) append(in.nt_symbol_path, ";", nullptr, nullptr);
    if (in.nt_alt_symbol_path) append(in.nt_alt_symbol_path, ";", nullptr, nullptr);
    if ((!in.application || symstore[0]) && in.public_server && !strstr(out, in.public_server)) {
        append("srv*", cache, "*", in.public_server);
        append(";", nullptr, nullptr, nullptr);
    }
    if (in.application && symstore[0] && !strstr(out, symstore)) {
        append("srv*", cache, "*", symstore);
        append(";", nullptr, nullptr, nullptr);
    }
    if (!in.application && in.maker_store && in.maker_store[0] && !strstr(out, in.maker_store)) {
        append("srv*", cache, "*", in.maker_store);
        append(";", nullptr, nullptr, nullptr);
    }
    size_t n = strlen(out);
    if (n > 0) out[n - 1] = 0;
}

// Makes dir the DLL search directory and loads the four libraries from it;
// false when dbghelp.dll cannot be loaded (the others are optional).
static bool load_library_files(const char* dir) {
    // dir becomes the DLL search directory on every version, so that the
    // libraries loaded below, and what they load in turn, are found there and
    // never in the current directory: that is the slot, whose files come
    // from the job and its tasks, and a planted symsrv.dll there would run
    // inside vorrin at a crash.  (The call once depended on the version
    // Windows reports; with the manifest, Windows 10 and 11 report 10.0 and
    // would have searched the slot.)  An empty dir takes the current
    // directory out on Windows; Wine 8 takes an empty DLL directory for none
    // and searches the current directory all the same.
    if (!SetDllDirectoryW(to_wide_buffer(dir, wide_path, SYMBOL_PATH_MAX))) {
        DWORD gle = GetLastError();
        diag_printf("SetDllDirectory(): GetLastError = %lu\n", (unsigned long)gle);
    }

    if (!engine.dbghelp) engine.dbghelp = load_library(dir, "dbghelp.dll");
    if (!engine.dbghelp) return false;
    if (!engine.symsrv) engine.symsrv = load_library(dir, "symsrv.dll");
    if (!engine.srcsrv) engine.srcsrv = load_library(dir, "srcsrv.dll");
    if (!engine.version) engine.version = load_library(dir, "version.dll");
    return true;
}

// The symbol server's options (trace, callback, no prompts, the proxy), when
// symsrv.dll is there; each refusal is a line of the report, none stops it.
static void set_symbol_server_options(bool proxy_enabled, const char* proxy_address) {
    if (!engine.symsrv || !lookup(engine.symsrv, "SymbolServerSetOptions", engine.SymbolServerSetOptions)) return;
    struct {
        UINT_PTR option;
        ULONG64 value;
        const char* message;
    } options[] = {
        {SSRVOPT_TRACE_OPT, TRUE,
         "SymbolServerSetOptions(): Register Trace Failed, GetLastError = %lu\n"},
        {SSRVOPT_CALLBACK_OPT, (ULONG64)(ULONG_PTR)symsrv_callback,
         "SymbolServerSetOptions(): Register Callback Failed, GetLastError = %lu\n"},
        {SSRVOPT_UNATTENDED_OPT, TRUE,
         "SymbolServerSetOptions(): Register Unattended Failed, GetLastError = %lu\n"},
        {SSRVOPT_PROXY_OPT,
         proxy_enabled && proxy_address ? (ULONG64)(ULONG_PTR)proxy_address : 0,
         "SymbolServerSetOptions(): Register Proxy Failed, GetLastError = %lu\n"},
    };
    for (auto& o : options) {
        if (!engine.SymbolServerSetOptions(o.option, o.value)) {
            DWORD gle = GetLastError();
            diag_printf(o.message, (unsigned long)gle);
        }
    }
}

// Looks up version.dll's three functions (optional: a module line then goes
// without its version) and dbghelp's sixteen; false, after a line for each
// that is missing, when dbghelp lacks any.
static bool look_up_functions() {
    if (engine.version) {
        lookup(engine.version, "GetFileVersionInfoSizeW", engine.GetFileVersionInfoSizeW);
        lookup(engine.version, "GetFileVersionInfoW", engine.GetFileVersionInfoW);
        lookup(engine.version, "VerQueryValueW", engine.VerQueryValueW);
    }

    bool all = true;
    HMODULE d = engine.dbghelp;
#define VORRIN_LOOKUP(fn)                                        \
    if (!lookup(d, #fn, engine.fn)) {                            \
        diag_write("GetProcAddress(): " #fn " missing.\n");      \
        all = false;                                             \
    }
    VORRIN_LOOKUP(ImagehlpApiVersion)
    VORRIN_LOOKUP(SymCleanup)
    VORRIN_LOOKUP(SymEnumerateModules64)
    VORRIN_LOOKUP(SymFunctionTableAccess64)
    VORRIN_LOOKUP(SymGetLineFromAddrW64)
    VORRIN_LOOKUP(SymGetModuleBase64)
    VORRIN_LOOKUP(SymGetModuleInfoW64)
    VORRIN_LOOKUP(SymGetOptions)
    VORRIN_LOOKUP(SymGetSearchPathW)
    VORRIN_LOOKUP(SymFromAddr)
    VORRIN_LOOKUP(SymInitializeW)
    VORRIN_LOOKUP(SymRegisterCallback64)
    VORRIN_LOOKUP(SymSetOptions)
    VORRIN_LOOKUP(StackWalk64)
    VORRIN_LOOKUP(UnDecorateSymbolName)
    VORRIN_LOOKUP(SymLoadModuleEx)
#undef VORRIN_LOOKUP
    return all;
}

// Loads the libraries and looks up their functions, once; 0 when they are
// ready (also when they already were), 1 otherwise (the messages say why).
static int load_libraries(const char* dir, bool proxy_enabled, const char* proxy_address) {
    if (engine.loaded) return 0;
    if (!dir) dir = "";
    if (!load_library_files(dir)) return 1;
    set_symbol_server_options(proxy_enabled, proxy_address);
    if (!look_up_functions()) {
        FreeLibrary(engine.dbghelp);
        engine.dbghelp = nullptr;
        return 1;
    }

    engine.loaded = true;
    if (!engine.lock_ready) {
        InitializeCriticalSection(&engine.lock);
        engine.lock_ready = true;
    }
    return 0;
}

// The search path of a target whose program is executable_path, into
// search_path: the current directory, the program's, the environment's
// symbol paths and the symbol stores (compose_symbol_search_path).
static void compose_search_path_for(const char* executable_path, const char* symstore) {
    // Both in UTF-8, as the init data's folders are, for the one search
    // path; it goes to the library in UTF-16.
    char cwd[SYMBOL_PATH_MAX] = "";
    DWORD n = GetCurrentDirectoryW(SYMBOL_PATH_MAX, wide_path);
    if (n > 0 && n < SYMBOL_PATH_MAX) to_utf8_buffer(wide_path, cwd, sizeof cwd);
    SYMBOL_PATH_INPUTS in;
    in.current_dir = cwd;
    in.executable_path = executable_path ? executable_path : "";
    static char nt_symbol_path[SYMBOL_PATH_MAX];
    static char nt_alt_symbol_path[SYMBOL_PATH_MAX];
    in.nt_symbol_path = environment_value("_NT_SYMBOL_PATH", nt_symbol_path, sizeof nt_symbol_path);
    in.nt_alt_symbol_path = environment_value("_NT_ALT_SYMBOL_PATH", nt_alt_symbol_path, sizeof nt_alt_symbol_path);
    in.application = diagnostics_flag_on(DIAG_APPLICATION) != 0;
    in.symstore = symstore ? symstore : "";
    in.public_server = public_symbol_server();
    in.maker_store = maker_symbol_store();
    compose_symbol_search_path(in, search_path, sizeof search_path);
}

// Initialises symbol handling for process, whose program is executable_path
// (UTF-8; the search path's executable directory); 0, or 1 after the
// library's message.  The caller holds the engine lock.
static int begin_target(HANDLE process, const char* executable_path, const char* symstore) {
    compose_search_path_for(executable_path, symstore);
    engine.SymSetOptions(SYMBOL_OPTIONS);
    // With the process's own handle the library reads the process it runs
    // in; with another process's handle it reads that one's modules and
    // memory through the handle (the report written from outside).
    if (!engine.SymInitializeW(process, to_wide_buffer(search_path, wide_path, SYMBOL_PATH_MAX), TRUE)) {
        DWORD gle = GetLastError();
        diag_printf("SymInitialize(): GetLastError = %lu\n", (unsigned long)gle);
        return 1;
    }
    if (!engine.SymRegisterCallback64(process, dbghelp_callback, (ULONG64)(ULONG_PTR)process)) {
        DWORD gle = GetLastError();
        diag_printf("SymRegisterCallback64(): GetLastError = %lu\n", (unsigned long)gle);
    }
    engine.process = process;
    engine.ready = true;
    return 0;
}

int symbol_engine_start(const char* dir, const char* symstore, bool proxy_enabled, const char* proxy_address) {
    if (engine.ready && engine.own_target) return 0;
    if (load_libraries(dir, proxy_enabled, proxy_address) != 0) return 1;
    EnterCriticalSection(&engine.lock);
    // A report of another process may have left its target (it ends it
    // before it releases the lock, unless it was stopped half-way).
    if (engine.ready && !engine.own_target) {
        engine.SymCleanup(engine.process);
        engine.ready = false;
    }
    if (!engine.own_process &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &engine.own_process, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        engine.own_process = GetCurrentProcess();
    char exe[SYMBOL_PATH_MAX] = "";
    DWORD n = GetModuleFileNameW(nullptr, wide_path, SYMBOL_PATH_MAX);
    if (n > 0 && n < SYMBOL_PATH_MAX) to_utf8_buffer(wide_path, exe, sizeof exe);
    int result = begin_target(engine.own_process, exe, symstore);
    engine.own_target = result == 0;
    LeaveCriticalSection(&engine.lock);
    return result;
}

int symbol_engine_start_for(void* process, const char* executable_path, const char* dir, const char* symstore,
                            bool proxy_enabled, const char* proxy_address) {
    if (load_libraries(dir, proxy_enabled, proxy_address) != 0) return 1;
    EnterCriticalSection(&engine.lock);
    if (engine.ready) engine.SymCleanup(engine.process);
    engine.ready = false;
    engine.own_target = false;
    int result = begin_target((HANDLE)process, executable_path, symstore);
    LeaveCriticalSection(&engine.lock);
    return result;
}

void symbol_engine_end_for() {
    if (!engine.lock_ready) return;
    EnterCriticalSection(&engine.lock);
    if (engine.ready && !engine.own_target) {
        engine.SymCleanup(engine.process);
        engine.ready = false;
        engine.process = nullptr;
    }
    LeaveCriticalSection(&engine.lock);
}

bool symbol_engine_enter() {
    if (!engine.lock_ready) return false;
    EnterCriticalSection(&engine.lock);
    return true;
}

int symbol_engine_report() {
    if (!engine.ready) {
        diag_write("Stackwalker not initialized (or was not able to initialize)!\n");
        return 1;
    }
    EnterCriticalSection(&engine.lock);
    LPAPI_VERSION av = engine.ImagehlpApiVersion();
    diag_printf("Debugger Engine   : %d.%d.%d.%d\n", av ? av->MajorVersion : 0,
                av ? av->MinorVersion : 0, av ? av->Revision : 0, av ? av->Reserved : 0);
    if (!engine.SymGetSearchPathW(engine.process, wide_path, SYMBOL_PATH_MAX)) wide_path[0] = 0;
    wide_path[SYMBOL_PATH_MAX - 1] = 0;
    diag_printf("Symbol Search Path: %s\n", to_utf8_buffer(wide_path, utf8_path, sizeof utf8_path));
    diag_write("\n\n");
    if (!engine.SymEnumerateModules64(engine.process, print_module, nullptr)) {
        DWORD gle = GetLastError();
        diag_printf("SymEnumerateModules64(): GetLastError = %lu\n", (unsigned long)gle);
    }
    diag_write("\n\n");
    LeaveCriticalSection(&engine.lock);
    return 0;
}

// Writes one frame's line: frame and return address, the four parameters,
// module, function, offset and source line (the texts of the failed
// lookups when there are any).  i is the frame's index.
static void print_frame(const STACKFRAME64& frame, int i) {
    DWORD64 pc = frame.AddrPC.Offset;
    if (pc == 0) {
        diag_write("(-nosymbols- PC == 0)\n");
    } else {
        char err1[256] = "", err2[256] = "", err3[256] = "";
        const char* name = "";
        DWORD64 displacement = 0;
        SYMBOL_INFO* sym = (SYMBOL_INFO*)symbol_storage;
        memset(symbol_storage, 0, sizeof symbol_storage);
        sym->SizeOfStruct = sizeof(SYMBOL_INFO);
        sym->MaxNameLen = NAME_MAX_CHARS;
        if (engine.SymFromAddr(engine.process, pc, &displacement, sym)) {
            // GCC's names are not in the decoration scheme the library
            // knows; they then come back unchanged or not at all.
            if (engine.UnDecorateSymbolName(sym->Name, undecorated, NAME_MAX_CHARS,
                                            UNDNAME_NAME_ONLY) == 0)
                strlcpy(undecorated, sym->Name, sizeof undecorated);
            name = undecorated;
        } else {
            DWORD gle = GetLastError();
            if (gle != ERROR_INVALID_ADDRESS)
                format_text(err1, sizeof err1, "SymFromAddr(): GetLastError = '%lu'",
                         (unsigned long)gle);
        }
        IMAGEHLP_LINEW64 line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD line_disp = 0;
        bool have_line = engine.SymGetLineFromAddrW64(engine.process, pc, &line_disp, &line);
        if (!have_line) {
            DWORD gle = GetLastError();
            if (gle != ERROR_INVALID_ADDRESS && i > 0)
                format_text(err2, sizeof err2, "SymGetLineFromAddr(): GetLastError = '%lu'",
                         (unsigned long)gle);
        }
        static IMAGEHLP_MODULEW64 mod;
        memset(&mod, 0, sizeof mod);
        mod.SizeOfStruct = sizeof mod;
        if (!engine.SymGetModuleInfoW64(engine.process, pc, &mod)) {
            DWORD gle = GetLastError();
            format_text(err3, sizeof err3, "SymGetModuleInfo(): GetLastError = '%lu'",
                     (unsigned long)gle);
            memset(&mod, 0, sizeof mod);
        }
        diag_printf("%.8x ", (unsigned)frame.AddrFrame.Offset);
        diag_printf("%.8x ", (unsigned)frame.AddrReturn.Offset);
        for (int k = 0; k < 4; k++) diag_printf("%.8x ", (unsigned)frame.Params[k]);
        diag_printf("%s", to_utf8_buffer(mod.ModuleName, utf8_path, sizeof utf8_path));
        diag_printf("!%s+", name);
        diag_printf("0x%x ", (unsigned)displacement);
        if (have_line && line.FileName)
            diag_printf("(%s:%lu) ", to_utf8_buffer(line.FileName, utf8_path, sizeof utf8_path),
                        (unsigned long)line.LineNumber);
        // Frame-pointer-omission records exist only for 32-bit frames;
        // on x64 the function table entry is unwind data, so nothing is
        // printed for it.
        if (err1[0] || err2[0] || err3[0])
            diag_printf("%s %s %s Address = '%.8x'", err1, err2, err3, (unsigned)pc);
        diag_write("\n");
    }
}

// The slot of the return address of a function the library has no unwind
// data for, which the walk would take from the top of the stack: the first
// of the top eight slots that holds an address inside a function it has
// unwind data for.  The compiler's stack probe (___chkstk_ms, where a stack
// overflow faults) pushes two registers before it touches the new page, so
// its return address is the third slot.  0 when none is found.
static DWORD64 scanned_return_slot(DWORD64 rsp, DWORD64* return_address) {
    for (int k = 0; k < 8; k++) {
        DWORD64 value = 0;
        SIZE_T done = 0;
        if (!ReadProcessMemory(engine.process, (const void*)(rsp + 8 * k), &value, sizeof value, &done) ||
            done != sizeof value)
            return 0;
        if (value && engine.SymFunctionTableAccess64(engine.process, value)) {
            *return_address = value;
            return rsp + 8 * k;
        }
    }
    return 0;
}

// The "- Registers -" block of the context c.
static void print_registers(const CONTEXT& c) {
    diag_write("- Registers -\n");
    diag_printf("rax=%.16llx rbx=%.16llx rcx=%.16llx rdx=%.16llx rsi=%.16llx rdi=%.16llx\n",
                (unsigned long long)c.Rax, (unsigned long long)c.Rbx, (unsigned long long)c.Rcx,
                (unsigned long long)c.Rdx, (unsigned long long)c.Rsi, (unsigned long long)c.Rdi);
    diag_printf("r8=%.16llx r9=%.16llx r10=%.16llx r11=%.16llx r12=%.16llx r13=%.16llx\n",
                (unsigned long long)c.R8, (unsigned long long)c.R9, (unsigned long long)c.R10,
                (unsigned long long)c.R11, (unsigned long long)c.R12, (unsigned long long)c.R13);
    diag_printf("r14=%.16llx r15=%.16llx rip=%.16llx rsp=%.16llx rbp=%.16llx\n",
                (unsigned long long)c.R14, (unsigned long long)c.R15, (unsigned long long)c.Rip,
                (unsigned long long)c.Rsp, (unsigned long long)c.Rbp);
    diag_printf("cs=%.4x  ss=%.4x  ds=%.4x  es=%.4x  fs=%.4x  gs=%.4x             efl=%.8x\n\n",
                c.SegCs, c.SegSs, c.SegDs, c.SegEs, c.SegFs, c.SegGs, (unsigned)c.EFlags);
}

// The walk's first frame at the context's instruction, frame and stack
// pointers, all flat addresses.
static void start_frame(STACKFRAME64& frame, const CONTEXT& c) {
    memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = c.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = c.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = c.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
}

// A function the library has no unwind data for cannot be unwound by the
// walk: when a return address is found on top of the stack (a call through
// an empty pointer, rip 0, is such a case too: the call's return address
// is there), the first frame is printed by hand and the walk goes on from
// its caller, with c and frame moved there.  The index of the walk's first
// frame: 1 after a frame by hand, else 0.
static int print_frame_without_unwind_data(STACKFRAME64& frame, CONTEXT& c) {
    DWORD64 ret = 0, slot = 0;
    if (engine.SymFunctionTableAccess64(engine.process, c.Rip) || (slot = scanned_return_slot(c.Rsp, &ret)) == 0)
        return 0;
    frame.AddrReturn.Offset = ret;
    frame.AddrReturn.Mode = AddrModeFlat;
    print_frame(frame, 0);
    c.Rip = ret;
    c.Rsp = slot + 8;
    start_frame(frame, c);
    return 1;
}

// The line of a walk that stopped on a fault (gle, the system's code).
static void print_walk_error(DWORD gle) {
    if (gle == ERROR_INVALID_ADDRESS)
        diag_printf("\nStackWalk(): ERROR_INVALID_ADDRESS (%lu) - Possible stack corruption.\n",
                    (unsigned long)gle);
    else if (gle == ERROR_NOACCESS)
        diag_printf("\nStackWalk(): ERROR_NOACCESS (%lu) - Possible stack corruption.\n",
                    (unsigned long)gle);
    else if (gle != 0)
        diag_printf("\nStackWalk(): GetLastError = %lu\n", (unsigned long)gle);
}

void walk_with_context(void* thread, const _CONTEXT* context) {
    if (!engine.ready) {
        diag_write("Stackwalker not initialized (or was not able to initialize)!\n");
        return;
    }
    if (!context) return;
    EnterCriticalSection(&engine.lock);
    // StackWalk64 rewrites the context as it unwinds; the caller's record
    // (an exception's saved registers) stays as it was.  Static, as every
    // buffer of the report: nothing is allocated while the process crashes.
    alignas(16) static CONTEXT c;
    memcpy(&c, context, sizeof c);

    print_registers(c);
    diag_write("- Callstack -\n");
    diag_write("ChildEBP RetAddr  Args to Child\n");

    STACKFRAME64 frame;
    start_frame(frame, c);
    SetLastError(0);
    int first = print_frame_without_unwind_data(frame, c);
    for (int i = first; i < MAX_FRAMES; i++) {
        if (!engine.StackWalk64(IMAGE_FILE_MACHINE_AMD64, engine.process, (HANDLE)thread, &frame,
                                &c, nullptr, engine.SymFunctionTableAccess64,
                                engine.SymGetModuleBase64, nullptr))
            break;
        print_frame(frame, i);
        memset(frame.Params, 0, sizeof frame.Params);
        if (frame.AddrReturn.Offset == 0) {
            SetLastError(0);
            break;
        }
    }
    print_walk_error(GetLastError());
    LeaveCriticalSection(&engine.lock);
}
