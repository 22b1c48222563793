// Diagnostics set-up and output redirection: see diagnostics.h.
#include <windows.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>

#include "diagnostics/crash_report.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/exception_monitor.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/report_output.h"
#include "diagnostics/thread_registry.h"
#include "records/init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/utf8_win.h"

namespace {

DIAG_STATE diag_state;
void* vectored_handler = nullptr;

const char* const INSTALL_KEY = "SOFTWARE\\Trevalon\\QUORL Setup";
const char* const INSTALL_VALUE = "INSTALLDIR";

// Reads the installation directory from HKLM, in UTF-8; a missing key or
// value, or one that does not fit, leaves out empty.  REG_SZ data need not
// be terminated, so one unit is kept back.
void read_install_dir(char* out, size_t len) {
    out[0] = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide_of(INSTALL_KEY).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    wchar_t value[MAX_PATH * 2];
    DWORD type = 0;
    DWORD size = (DWORD)(sizeof value - sizeof(wchar_t));
    if (RegQueryValueExW(key, wide_of(INSTALL_VALUE).c_str(), nullptr, &type, (LPBYTE)value, &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value[size / sizeof(wchar_t)] = 0;
        std::string utf8 = utf8_of(value);
        if (utf8.size() < len) strlcpy(out, utf8.c_str(), len);
    }
    RegCloseKey(key);
}

// The UTF-8 form of a text of the C runtime, cut to len bytes (never inside
// a character: the conversion fails then, and the text is empty).
void narrow(const wchar_t* in, char* out, int len) {
    if (!in) {
        strlcpy(out, "(null)", (size_t)len);
        return;
    }
    if (WideCharToMultiByte(CP_UTF8, 0, in, -1, out, len, nullptr, nullptr) <= 0) out[0] = 0;
    out[len - 1] = 0;
}

// The C runtime's handler type, spelled out so the cast below is checked.
typedef void (*INVALID_PARAMETER_HANDLER)(const wchar_t*, const wchar_t*, const wchar_t*,
                                          unsigned int, uintptr_t);

}  // namespace

const DIAG_STATE& diagnostics_state() { return diag_state; }

void diagnostics_read_init_data(const char* path, DIAG_STATE& state) {
    FILE* f = open_path(path, "rb");  // binary: the reader folds CR LF itself, and UTF-16 must reach it whole
    if (!f) return;
    // The record is large (host, preferences, proxy): it comes from the heap
    // once, at start-up, not from the stack.
    APP_INIT_DATA* aid = new (std::nothrow) APP_INIT_DATA();
    if (!aid) {
        fclose(f);
        return;
    }
    clear_init_data(*aid);
    // A document that does not parse to its end still gives what was read
    // before the fault, as the record reader leaves it.  A refused value is
    // the runtime's to name, which reads the file next.
    std::string refusal;
    parse_init_data_file(f, *aid, &refusal);
    fclose(f);
    strlcpy(state.data_dir, aid->quorl_dir, sizeof state.data_dir);
    strlcpy(state.symstore, aid->symstore, sizeof state.symstore);
    if (aid->proxy_info.use_http_proxy) {
        state.proxy_enabled = true;
        // snprintf cuts and terminates a text that does not fit.
        snprintf(state.proxy_address, sizeof state.proxy_address, "%s:%d",
                 aid->proxy_info.http_server_name, aid->proxy_info.http_server_port);
    }
    free_init_data(*aid);
    delete aid;
}

int quorl_start_diagnostics(int32_t flags) {
    return diagnostics_start(flags | DIAG_APPLICATION, "stdout", "stderr");
}

int diagnostics_start(int32_t flags, const char* stdout_prefix, const char* stderr_prefix) {
    DIAG_STATE& s = diag_state;
    if (s.started) return ERR_BAD_PARAMETER;
    s.started = true;
    s.flags = flags;
    if (!stdout_prefix) stdout_prefix = "stdout";
    if (!stderr_prefix) stderr_prefix = "stderr";
    snprintf(s.stdout_txt, sizeof s.stdout_txt, "%s.txt", stdout_prefix);
    snprintf(s.stdout_old, sizeof s.stdout_old, "%s.old", stdout_prefix);
    snprintf(s.stderr_txt, sizeof s.stderr_txt, "%s.txt", stderr_prefix);
    snprintf(s.stderr_old, sizeof s.stderr_old, "%s.old", stderr_prefix);
    s.data_dir[0] = 0;
    s.install_dir[0] = 0;
    s.proxy_enabled = false;
    s.proxy_address[0] = 0;
    s.symstore[0] = 0;
    read_program_name(s.program_name, sizeof s.program_name);

    if (((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_OVERWRITE_STDERR)) ||
        ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_OVERWRITE_STDOUT)))
        return ERR_BAD_PARAMETER;

    // A missing ".txt" (first run) makes the copy fail; that is expected.
    if (flags & DIAG_ARCHIVE_STDERR) copy_file_overwrite(s.stderr_txt, s.stderr_old);
    if (flags & DIAG_ARCHIVE_STDOUT) copy_file_overwrite(s.stdout_txt, s.stdout_old);

    // When a reopen fails the C library has already closed the stream, so
    // nothing more can be written to it; the caller only sees -108.  The
    // streams take the program's texts byte for byte: stderr.txt is UTF-8.
    if (flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
        const wchar_t* mode = (flags & DIAG_REDIRECT_STDERR) ? L"a" : L"w";
        if (!_wfreopen(wide_of(s.stderr_txt).c_str(), mode, stderr)) return ERR_OPEN_FAILED;
        setvbuf(stderr, nullptr, _IONBF, 0);
        // The lines a program wrote before this point (vorrin's start-up)
        // open its part of the file, in the order they were written.
        log_write_backlog(stderr);
    }
    if (flags & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
        const wchar_t* mode = (flags & DIAG_REDIRECT_STDOUT) ? L"a" : L"w";
        if (!_wfreopen(wide_of(s.stdout_txt).c_str(), mode, stdout)) return ERR_OPEN_FAILED;
    }

    // What the crash path must not ask for later: the standard-error
    // handle, the offset of local time, the system's texts of four codes.
    diag_output_start();
    prepare_exception_texts();

    diagnostics_init_thread_list();
    diagnostics_init_unhandled_exception_monitor();
    diagnostics_init_message_monitor();

    SetUnhandledExceptionFilter(unhandled_exception_filter);
    // Last in the chain: the program's own vectored handlers, and the
    // frames' handlers, see every fault first; this one only takes those
    // that no frame handler can be asked about.
    vectored_handler = AddVectoredExceptionHandler(0, vectored_crash_watch);
    _set_invalid_parameter_handler((INVALID_PARAMETER_HANDLER)invalid_parameter_report);
    // An uncaught C++ exception ends in std::terminate, not in the filter.
    std::set_terminate(cpp_terminate_report);
    // abort() and raise(SIGABRT) get a report of their own instead of
    // ending the process with 3 and nothing else.
    signal(SIGABRT, abort_signal_report);
    // The C runtime's fatal messages (abort's among them) go to standard
    // error: in a windowless program they would otherwise be a message box,
    // which on an unattended machine nobody ever closes.
    _set_error_mode(_OUT_TO_STDERR);

    if (flags & DIAG_APPLICATION) {
        diagnostics_read_init_data(INIT_DATA_FILE, s);
        read_install_dir(s.install_dir, sizeof s.install_dir);
    }
    return 0;
}

bool read_program_name(char* out, size_t len) {
    if (len) out[0] = 0;
    // A path may be longer than MAX_PATH; the call cuts a path that does
    // not fit and then returns the buffer's size, so the buffer grows until
    // the answer is shorter than it.
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = 0;
    for (;;) {
        n = GetModuleFileNameW(nullptr, &path[0], (DWORD)path.size());
        if (n == 0) {
            DWORD gle = GetLastError();
            log_printf("diagnostics: GetModuleFileNameW() failed (error %lu); the crash report names no program\n",
                       (unsigned long)gle);
            return false;
        }
        if (n < path.size() || path.size() >= 32768) break;
        path.resize(path.size() * 2);
    }
    path.resize(n);
    size_t slash = path.find_last_of(L"\\/");
    // A name with an unpaired surrogate is shown with U+FFFD: the report is
    // read by people, never handed back to the system.
    std::string name = utf8_of(path.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str());
    if (name.size() >= len) {
        log_printf("diagnostics: the program's name (%u bytes) does not fit the crash report's %u; the report names "
                   "no program\n",
                   (unsigned)name.size(), (unsigned)(len ? len - 1 : 0));
        return false;
    }
    strlcpy(out, name.c_str(), len);
    return true;
}

bool reported_windows_version(unsigned long& major, unsigned long& minor) {
    major = 0;
    minor = 0;
    OSVERSIONINFOW v;
    ZeroMemory(&v, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    // Deprecated, but the callers decide on the version as it is reported
    // to this program, not on the real one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&v)) return false;
#pragma GCC diagnostic pop
    major = v.dwMajorVersion;
    minor = v.dwMinorVersion;
    return true;
}

bool diagnostics_started() { return diag_state.started; }

int32_t diagnostics_flag_on(int32_t mask) { return diag_state.flags & mask; }

bool diagnostics_aborted() { return diag_state.aborted; }

void diagnostics_mark_aborted() { diag_state.aborted = true; }

int diagnostics_shutdown() {
    if (vectored_handler) RemoveVectoredExceptionHandler(vectored_handler);
    vectored_handler = nullptr;
    signal(SIGABRT, SIG_DFL);
    message_monitor_shutdown();
    exception_monitor_shutdown();
    thread_list_shutdown();
    diag_state.started = false;
    return 0;
}

void invalid_parameter_report(const wchar_t* expression, const wchar_t* function,
                              const wchar_t* file, unsigned int line, uintptr_t reserved) {
    (void)reserved;
    char fn[256], fl[512], ex[512];
    narrow(function, fn, (int)sizeof fn);
    narrow(file, fl, (int)sizeof fl);
    narrow(expression, ex, (int)sizeof ex);
    // Written as the report's lines are: the C library that called this may
    // be in a state where its own stream functions are not safe.
    diag_printf("ERROR: Invalid parameter detected in function %s. File: %s Line: %d\n", fn, fl, (int)line);
    diag_printf("ERROR: Expression: %s\n", ex);
    // Without a debugger this reaches the unhandled-exception filter, which
    // writes the crash report ("Breakpoint Encountered").
    DebugBreak();
}
