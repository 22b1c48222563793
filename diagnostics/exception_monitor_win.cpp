// Unhandled-exception monitor and crash report: see exception_monitor.h.
#include <windows.h>

#include <errno.h>
#include <float.h>
#include <process.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cxxabi.h>
#include <exception>
#include <new>
#include <typeinfo>

#include "diagnostics/crash_watchdog.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/exception_monitor.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/report_output.h"
#include "diagnostics/stack_walker.h"
#include "diagnostics/thread_registry.h"
#include "support/errors.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/winerror.h"

namespace {

// The version of the client runtime's protocol that the report's header
// names; it changes with the protocol only, never with vorrin's own
// version (VORRIN_VERSION, the project's), which the next line names.
const char* const RUNTIME_DEBUGGER_VERSION = "7.2.4";

HANDLE hExceptionMonitorHalt = nullptr;
HANDLE hExceptionMonitorStartedEvent = nullptr;
HANDLE hExceptionDetectedEvent = nullptr;
HANDLE hExceptionQuitEvent = nullptr;
HANDLE hExceptionQuitFinishedEvent = nullptr;
HANDLE hExceptionMonitorThread = nullptr;
volatile DWORD exception_monitor_thread_id = 0;
// The code of the first exception handed to the monitor.  The registry entry
// that normally carries it is allocated in the filter; when that fails (the
// heap exhausted or damaged, the usual state of a crashing process) the
// report would otherwise find no exception and end the process with 0,
// which the client reads as success.
volatile LONG filter_exception_code = 0;
// The status the report decided on, published once the registry is locked
// for the report (0 before): what the watchdog ends the process with when
// the report cannot finish.
volatile LONG report_exit_code = 0;
CRITICAL_SECTION filter_lock;
bool filter_lock_ready = false;

// The thread whose crash is reported (0 before any), and how often it has
// entered the filter.  Only that thread's first entry prints and hands over;
// every other crashing thread, and the same thread faulting again in the
// filter, waits without a word until the process ends, so that nothing runs
// on the crash path that could interleave with the report or take a lock.
volatile LONG crash_thread_id = 0;
volatile LONG crash_filter_entries = 0;

// First parameter of the exception cpp_terminate_report raises, and the
// second: what kind of C++ exception was left uncaught.  The mark sets it
// apart from a system C++ exception thrown by code of another compiler,
// which has the same code and keeps its usual reason.
const ULONG_PTR CPP_TERMINATE_MARK = 0x56524E43;
enum { CPP_KIND_OUT_OF_MEMORY = 1, CPP_KIND_OTHER = 2 };
const char* const CPP_OTHER_REASON = "Unhandled C++ Exception";

// GCC's unwinder raises each throw as an exception with this code (the low
// 24 bits; bit 29 marks a user code) and returns to the C++ runtime when
// nothing catches it, which then calls std::terminate.  The same test as
// mingw-w64's own top-level filter, which the diagnostics replace.
const DWORD GCC_EXCEPTION_MAGIC = 0x20474343;

// Delay-load failure information as the linker's delay-load helper passes
// it in the first exception parameter.
struct DELAYLOAD_PROC {
    DWORD by_name;            // non-zero: name is a text, else an ordinal
    union {
        LPCSTR name;
        DWORD ordinal;
    };
};
struct DELAYLOAD_INFO {
    DWORD size;
    const void* descriptor;
    void* thunk_address;
    LPCSTR target_dll;
    DELAYLOAD_PROC proc;
    HMODULE* module;
    void* proc_address;
    DWORD last_error;
};

const char* exception_name(DWORD code) {
    switch (code) {
        case 0x80000001: return "Guard Page Violation";
        case 0x80000002: return "Data Type Misalignment";
        case 0x80000003: return "Breakpoint Encountered";
        case 0x80000004: return "Single Instruction Executed";
        case 0xC0000005: return "Access Violation";
        case 0xC0000006: return "In Page Error";
        case 0xC0000008: return "Invalid Handle";
        case 0xC000001D: return "Illegal Instruction";
        case 0xC0000025: return "Noncontinuable Exception";
        case 0xC0000026: return "Invalid Disposition";
        case 0xC000008C: return "Array Bounds Exceeded";
        case 0xC000008D: return "Float Denormal Operand";
        case 0xC000008E: return "Divide by Zero";
        case 0xC000008F: return "Float Inexact Result";
        case 0xC0000090: return "Float Invalid Operation";
        case 0xC0000091: return "Float Overflow";
        case 0xC0000092: return "Float Stack Check";
        case 0xC0000093: return "Float Underflow";
        case 0xC0000094: return "Integer Divide by Zero";
        case 0xC0000095: return "Integer Overflow";
        case 0xC0000096: return "Privileged Instruction";
        case 0xC00000FD: return "Stack Overflow";
        case 0xC000013A: return "Ctrl+C Exit";
        case 0xE06D7363: return "Out Of Memory (C++ Exception)";
        default: return "Unknown exception";
    }
}

// The reason text of an exception record: the table's name of its code,
// except for the uncaught C++ exceptions that are not out of memory.
const char* exception_reason(const EXCEPTION_RECORD* r) {
    if (r->ExceptionCode == CPP_EXCEPTION_CODE && r->NumberParameters == 2 &&
        r->ExceptionInformation[0] == CPP_TERMINATE_MARK &&
        r->ExceptionInformation[1] == CPP_KIND_OTHER)
        return CPP_OTHER_REASON;
    return exception_name(r->ExceptionCode);
}

bool is_gcc_throw(const EXCEPTION_RECORD* r) {
    return (r->ExceptionCode & 0x20FFFFFF) == GCC_EXCEPTION_MAGIC &&
           (r->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
}

// A thread that must not go on and must not add to the report: it stays
// here until the report (or the watchdog) ends the process.
[[noreturn]] void wait_for_process_end() {
    for (;;) Sleep(INFINITE);
}

// Claims the crash for the calling thread.  True when it is the calling
// thread's (now or already); false when another thread's crash is reported.
bool claim_crash(DWORD self) {
    LONG owner = InterlockedCompareExchange(&crash_thread_id, (LONG)self, 0);
    return owner == 0 || owner == (LONG)self;
}

unsigned long crash_exit_code();

unsigned __stdcall exception_monitor_thread(void*);

void write_report();

}  // namespace

void diagnostics_mark_aborted() { diagnostics_set_aborted(); }

int diagnostics_init_unhandled_exception_monitor() {
    if (!filter_lock_ready) {
        InitializeCriticalSection(&filter_lock);
        filter_lock_ready = true;
    }
    struct {
        HANDLE* slot;
        bool mutex;
        const char* name;
    } objects[] = {
        {&hExceptionMonitorHalt, true, "hExceptionMonitorHalt"},
        {&hExceptionMonitorStartedEvent, false, "hExceptionMonitorStartedEvent"},
        {&hExceptionDetectedEvent, false, "hExceptionDetectedEvent"},
        {&hExceptionQuitEvent, false, "hExceptionQuitEvent"},
        {&hExceptionQuitFinishedEvent, false, "hExceptionQuitFinishedEvent"},
    };
    for (auto& o : objects) {
        *o.slot = o.mutex ? CreateMutexW(nullptr, FALSE, nullptr)
                          : CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!*o.slot) {
            DWORD gle = GetLastError();
            diag_printf(
                "diagnostics_init_unhandled_exception_monitor(): Creating %s failed, GLE %d\n",
                o.name, (int)gle);
        }
    }
    hExceptionMonitorThread = nullptr;
    if (hExceptionMonitorHalt && hExceptionDetectedEvent && hExceptionQuitEvent &&
        hExceptionQuitFinishedEvent) {
        unsigned id = 0;
        uintptr_t t = _beginthreadex(nullptr, 0, exception_monitor_thread, nullptr, 0, &id);
        if (t == 0) {
            int err = errno;
            diag_printf(
                "diagnostics_init_unhandled_exception_monitor(): Creating hExceptionMonitorThread "
                "failed, errno %d\n",
                err);
        } else {
            hExceptionMonitorThread = (HANDLE)t;
            exception_monitor_thread_id = id;
        }
    }
    if (hExceptionMonitorThread) {
        // With the started event missing the wait fails at once; the halt
        // mutex may then not be held yet, which the filter copes with.
        WaitForSingleObject(hExceptionMonitorStartedEvent, INFINITE);
        // Without its watchdog the monitor still works; its reports then
        // have no deadline (the start has said why).
        crash_watchdog_start(hExceptionMonitorThread, crash_exit_code);
        return 0;
    }
    diag_printf("WARNING: QUORL Windows Runtime Debugger has been disabled.\n");
    return ERR_THREAD_FAILED;
}

bool signal_dispatch(_EXCEPTION_POINTERS* exception) {
    DWORD code = exception->ExceptionRecord->ExceptionCode;
    int sig = 0;
    bool float_kind = false;
    switch (code) {
        case 0xC0000005: case 0xC0000006: case 0x80000002: case 0xC000008C: case 0xC00000FD:
            sig = SIGSEGV;
            break;
        case 0xC000001D: case 0xC0000096:
            sig = SIGILL;
            break;
        case 0xC000008D: case 0xC000008E: case 0xC000008F: case 0xC0000090: case 0xC0000091:
        case 0xC0000093:
            sig = SIGFPE;
            float_kind = true;
            break;
        case 0xC0000094: case 0xC0000095:
            sig = SIGFPE;
            break;
        case 0xC000013A:
            sig = SIGINT;
            break;
        default:
            // Among others the float stack check 0xC0000092: never a signal.
            return false;
    }
    void (*previous)(int) = signal(sig, SIG_DFL);
    if (previous == SIG_DFL || previous == SIG_ERR) return false;
    if (previous == SIG_IGN) {
        signal(sig, SIG_IGN);
        if (sig == SIGINT) return true;
        if (sig == SIGFPE && float_kind) {
            _fpreset();
            return true;
        }
        // SIGSEGV, and also SIGILL and the integer kind of SIGFPE: going on
        // would run the faulting instruction again and fault again without
        // end, so those are reported like any other crash.
        return false;
    }
    if (float_kind) _fpreset();
    previous(sig);
    if (sig == SIGILL || sig == SIGINT) signal(sig, previous);
    return true;
}

long __stdcall unhandled_exception_filter(_EXCEPTION_POINTERS* exception) {
    // A C++ throw that nothing catches goes back to the C++ runtime, whose
    // std::terminate brings it to cpp_terminate_report with its type.
    if (is_gcc_throw(exception->ExceptionRecord)) return EXCEPTION_CONTINUE_EXECUTION;
    if (signal_dispatch(exception)) return EXCEPTION_CONTINUE_EXECUTION;

    DWORD code = exception->ExceptionRecord->ExceptionCode;
    DWORD self = GetCurrentThreadId();
    bool monitored = hExceptionMonitorThread && self != exception_monitor_thread_id;
    if (monitored) {
        if (!claim_crash(self)) wait_for_process_end();
        if (InterlockedIncrement(&crash_filter_entries) > 1) {
            // This thread faulted again after its first entry (in here, or
            // while it waited): the first entry's record stands.  The report
            // is started in case the first entry did not get that far.
            SetEvent(hExceptionDetectedEvent);
            wait_for_process_end();
        }
        // Known before anything is printed, so that the watchdog ends the
        // process with this code even if printing blocks.
        InterlockedCompareExchange(&filter_exception_code, (LONG)code, 0);
        crash_watchdog_arm();
    }

    diag_write("\n\n");
    diag_write("Unhandled Exception Detected...\n\n");
    print_exception_record(exception);

    if (monitored) {
        diag_write("Engaging QUORL Windows Runtime Debugger...\n\n");
        record_thread_exception(exception);
        SetEvent(hExceptionDetectedEvent);
        // The monitor holds this mutex for its whole life and ends the
        // process, so this wait does not come back while it works.
        WaitForSingleObject(hExceptionMonitorHalt, INFINITE);
    } else if (hExceptionMonitorThread) {
        // The monitor itself faulted while writing a report: it holds every
        // lock a report needs, so the only safe thing left is to end.
        diag_write("QUORL Windows Runtime Debugger faulted, terminating application...\n");
        TerminateProcess(GetCurrentProcess(), code);
    } else {
        diag_write("QUORL Windows Runtime Debugger not configured, terminating application...\n");
        if (filter_lock_ready) EnterCriticalSection(&filter_lock);
        TerminateProcess(GetCurrentProcess(), code);
        if (filter_lock_ready) LeaveCriticalSection(&filter_lock);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void print_exception_record(_EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* r = exception->ExceptionRecord;
    DWORD code = r->ExceptionCode;
    diag_write("- Unhandled Exception Record -\n");
    switch (code) {
        case 0xC0000005: {
            char detail[64] = "";
            if (r->NumberParameters == 2) {
                if (r->ExceptionInformation[0] == 0)
                    snprintf(detail, sizeof detail, "read attempt to address 0x%8.8X",
                             (unsigned)r->ExceptionInformation[1]);
                else if (r->ExceptionInformation[0] == 1)
                    snprintf(detail, sizeof detail, "write attempt to address 0x%8.8X",
                             (unsigned)r->ExceptionInformation[1]);
            }
            diag_printf("Reason: %s (0x%x) at address 0x%p %s\n\n", "Access Violation",
                        (unsigned)0xc0000005, r->ExceptionAddress, detail);
            break;
        }
        case 0xC0000135: case 0xC0000139: case 0xC0000142: case 0xC0000143: {
            char text[1024];
            format_windows_error(code, text, sizeof text);
            // The system's table may hold no text for these status codes
            // (Wine's has none): "(unknown error)" alone would leave the
            // report without the exception's code, so that case gets the
            // general reason line.
            if (strcmp(text, "(unknown error)") != 0) {
                diag_printf("%s\n\n", text);
                break;
            }
            diag_printf("Reason: %s (0x%x) at address 0x%p\n\n", exception_name(code),
                        (unsigned)code, r->ExceptionAddress);
            break;
        }
        case 0xC06D007E: case 0xC06D007F: {
            const DELAYLOAD_INFO* info =
                r->NumberParameters >= 1 ? (const DELAYLOAD_INFO*)r->ExceptionInformation[0]
                                         : nullptr;
            const char* dll = info && info->target_dll ? info->target_dll : "(unknown)";
            if (code == 0xC06D007E) {
                diag_printf("Delay Load Failure: Attempting to load '%s' failed.\n\n", dll);
            } else {
                // An import by ordinal carries a number, not a name.
                char proc[64];
                if (info && info->proc.by_name && info->proc.name)
                    strlcpy(proc, info->proc.name, sizeof proc);
                else
                    snprintf(proc, sizeof proc, "#%lu",
                             info ? (unsigned long)info->proc.ordinal : 0UL);
                diag_printf("Delay Load Failure: Attempting to find '%s' in '%s' failed.\n\n", proc,
                            dll);
            }
            break;
        }
        default:
            diag_printf("Reason: %s (0x%x) at address 0x%p\n\n", exception_reason(r),
                        (unsigned)code, r->ExceptionAddress);
    }
}

void cpp_terminate_report() {
    DWORD self = GetCurrentThreadId();
    // Another thread's crash is being reported: this one adds nothing.
    if (!claim_crash(self)) wait_for_process_end();
    static volatile LONG entered = 0;
    bool again = InterlockedExchange(&entered, 1) != 0;
    InterlockedCompareExchange(&filter_exception_code, (LONG)CPP_EXCEPTION_CODE, 0);
    crash_watchdog_arm();

    // The lines the C++ runtime's own terminate handler writes, so that the
    // report keeps them.  Demangling allocates, as it does there; when it
    // fails (no memory left) the mangled name is written instead.
    ULONG_PTR kind = CPP_KIND_OTHER;
    if (again) {
        diag_write("terminate called recursively\n");
    } else if (std::type_info* t = abi::__cxa_current_exception_type()) {
        const char* name = t->name();
        int status = -1;
        char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        diag_printf("terminate called after throwing an instance of '%s'\n",
                    status == 0 && readable ? readable : name);
        free(readable);
        // Rethrown to learn the type: the exception is still the current one.
        try {
            throw;
        } catch (const std::bad_alloc& e) {
            kind = CPP_KIND_OUT_OF_MEMORY;
            diag_printf("  what():  %s\n", e.what());
        } catch (const std::exception& e) {
            diag_printf("  what():  %s\n", e.what());
        } catch (...) {
        }
    } else {
        diag_write("terminate called without an active exception\n");
    }

    // Through the filter like any other crash: the report, then the end of
    // the process with this code.
    ULONG_PTR info[2] = {CPP_TERMINATE_MARK, kind};
    RaiseException(CPP_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 2, info);
    abort();  // only if a debugger continued the exception
}

void read_foreground_window(FOREGROUND_WINDOW& record) {
    memset(&record, 0, sizeof record);
    if (diagnostics_setting("CaptureForegroundWindow") == 0) return;
    HWND w = GetForegroundWindow();
    record.window = w;
    if (!w) return;
    DWORD pid = 0;
    record.thread_id = GetWindowThreadProcessId(w, &pid);
    record.process_id = pid;
    // Asking a window of the own process for its text sends it a message,
    // which would wait for a thread that may be the halted one.
    // The texts are UTF-16 and go into the report as UTF-8, cut where the
    // record ends but never inside a character.
    if (pid != GetCurrentProcessId()) {
        wchar_t text[FOREGROUND_TEXT_MAX];
        char utf8[FOREGROUND_TEXT_MAX * 3];
        if (GetWindowTextW(w, text, FOREGROUND_TEXT_MAX) > 0 &&
            WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, nullptr, nullptr) > 0)
            utf8_strlcpy(record.window_name, utf8, sizeof record.window_name);
        if (GetClassNameW(w, text, FOREGROUND_TEXT_MAX) > 0 &&
            WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, nullptr, nullptr) > 0)
            utf8_strlcpy(record.window_class, utf8, sizeof record.window_class);
    }
}

int exception_monitor_shutdown() {
    // First: the watchdog holds the monitor's thread handle.
    crash_watchdog_shutdown();
    if (hExceptionMonitorThread) {
        SetEvent(hExceptionQuitEvent);
        WaitForSingleObject(hExceptionQuitFinishedEvent, INFINITE);
    }
    HANDLE* handles[] = {&hExceptionDetectedEvent, &hExceptionQuitEvent,
                         &hExceptionQuitFinishedEvent, &hExceptionMonitorHalt,
                         &hExceptionMonitorThread, &hExceptionMonitorStartedEvent};
    for (HANDLE* h : handles) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    exception_monitor_thread_id = 0;
    crash_thread_id = 0;
    crash_filter_entries = 0;
    report_exit_code = 0;
    if (filter_lock_ready) {
        DeleteCriticalSection(&filter_lock);
        filter_lock_ready = false;
    }
    return 0;
}

namespace {

unsigned __stdcall exception_monitor_thread(void*) {
    mark_thread_exempt();
    WaitForSingleObject(hExceptionMonitorHalt, INFINITE);
    SetEvent(hExceptionMonitorStartedEvent);
    HANDLE events[2] = {hExceptionQuitEvent, hExceptionDetectedEvent};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            SetEvent(hExceptionQuitFinishedEvent);
            // The halt mutex is abandoned with the thread; nobody waits on
            // it once the monitor is shut down.
            return 0;
        }
        if (r == WAIT_OBJECT_0 + 1) write_report();  // does not return
        if (r == WAIT_FAILED) Sleep(100);            // never spin on a broken wait
    }
}

// Registers of a suspended thread and its walk.  The context record is
// 16-byte aligned as GetThreadContext requires.
void walk_suspended_thread(HANDLE thread) {
    if (!thread) return;
    if (SuspendThread(thread) == (DWORD)-1) return;
    alignas(16) CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
    if (GetThreadContext(thread, &ctx)) walk_with_context(thread, &ctx);
    // The thread is not resumed: the process ends with the report.
}

// The status the report ends the process with: -197 after an abort, else
// the code of the last registered thread with an exception, else the code of
// the first exception the filter handed over (no entry holds an exception
// only when the filter could not register its thread: a crash never ends
// with the success status).  The caller holds the registry lock.
UINT report_status() {
    if (diagnostics_aborted()) return (UINT)ERR_ABORTED_BY_USER;
    UINT code = 0;
    for (int i = 0; i < thread_entry_count(); i++) {
        DIAG_THREAD_ENTRY* e = thread_entry_at(i);
        if (e && e->exception) code = e->exception->ExceptionRecord->ExceptionCode;
    }
    if (code == 0) code = (UINT)filter_exception_code;
    return code;
}

// The watchdog's status: the report's as far as it has been decided, read
// without the registry lock (the stuck report may hold it).
unsigned long crash_exit_code() {
    if (diagnostics_aborted()) return (unsigned long)(UINT)ERR_ABORTED_BY_USER;
    LONG code = report_exit_code;
    return (unsigned long)(UINT)(code != 0 ? code : filter_exception_code);
}

void write_report() {
    refresh_thread_list();
    FOREGROUND_WINDOW fg;
    read_foreground_window(fg);
    WaitForSingleObject(hThreadListSync, INFINITE);
    // No thread can register while the lock is held, so this is already
    // the status decided at the end.
    InterlockedExchange(&report_exit_code, (LONG)report_status());

    time_t now = time(nullptr);
    struct tm* lt = localtime(&now);
    char date[32] = "", clock_text[32] = "";
    if (lt) {
        strftime(date, sizeof date, "%m/%d/%y", lt);
        strftime(clock_text, sizeof clock_text, "%H:%M:%S", lt);
    }
    const DIAG_STATE& s = diagnostics_state();
    diag_write("\n\n");
    diag_write("********************\n");
    diag_write("\n\n");
    diag_printf("QUORL Windows Runtime Debugger Version %s\n", RUNTIME_DEBUGGER_VERSION);
    // The line above is the client protocol's and stays as readers of
    // reports know it; this one says which build of which program wrote the
    // report, which is what picks the debug file that names its frames.
    diag_printf("Program: %s, vorrin %s\n", s.program_name[0] ? s.program_name : "(unknown)", VORRIN_VERSION);
    diag_write("\n\n");
    diag_printf("Dump Timestamp    : %s %s\n", date, clock_text);
    if (diagnostics_flag_on(DIAG_APPLICATION)) {
        diag_printf("Install Directory : %s\n", s.install_dir);
        diag_printf("Data Directory    : %s\n", s.data_dir);
        diag_printf("Project Symstore  : %s\n", s.symstore);
    }

    const char* dir = s.install_dir[0] ? s.install_dir : s.data_dir;
    bool engine_ready = symbol_engine_start(dir, s.symstore, s.proxy_enabled, s.proxy_address) == 0;
    if (engine_ready) symbol_engine_report();

    const PROCESS_COUNTERS& c = process_counters;
    diag_write("*** Dump of the Process Statistics: ***\n\n");
    diag_printf(
        "- I/O Operations Counters -\nRead: %d, Write: %d, Other %d\n\n- I/O Transfers Counters "
        "-\nRead: %d, Write: %d, Other %d\n\n",
        (int)(uint32_t)c.ReadOperationCount, (int)(uint32_t)c.WriteOperationCount,
        (int)(uint32_t)c.OtherOperationCount, (int)(uint32_t)c.ReadTransferCount,
        (int)(uint32_t)c.WriteTransferCount, (int)(uint32_t)c.OtherTransferCount);
    diag_printf(
        "- Paged Pool Usage -\nQuotaPagedPoolUsage: %d, QuotaPeakPagedPoolUsage: "
        "%d\nQuotaNonPagedPoolUsage: %d, QuotaPeakNonPagedPoolUsage: %d\n\n- Virtual Memory "
        "Usage -\nVirtualSize: %d, PeakVirtualSize: %d\n\n- Pagefile Usage -\nPagefileUsage: %d, "
        "PeakPagefileUsage: %d\n\n- Working Set Size -\nWorkingSetSize: %d, PeakWorkingSetSize: "
        "%d, PageFaultCount: %d\n\n",
        (int)(uint32_t)c.QuotaPagedPoolUsage, (int)(uint32_t)c.QuotaPeakPagedPoolUsage,
        (int)(uint32_t)c.QuotaNonPagedPoolUsage, (int)(uint32_t)c.QuotaPeakNonPagedPoolUsage,
        (int)(uint32_t)c.VirtualSize, (int)(uint32_t)c.PeakVirtualSize,
        (int)(uint32_t)c.PagefileUsage, (int)(uint32_t)c.PeakPagefileUsage,
        (int)(uint32_t)c.WorkingSetSize, (int)(uint32_t)c.PeakWorkingSetSize,
        (int)(uint32_t)c.PageFaultCount);

    bool dump_stacks = diagnostics_flag_on(DIAG_DUMP_CALLSTACK) && engine_ready;
    DWORD self = GetCurrentThreadId();
    for (int i = 0; i < thread_entry_count(); i++) {
        DIAG_THREAD_ENTRY* e = thread_entry_at(i);
        if (!e || e->thread_id == 0 || e->exempt) continue;
        print_thread_information(e);
        if (e->exception) print_exception_record(e->exception);
        if (dump_stacks && e->thread_id != self) {
            if (e->exception)
                walk_with_context(e->thread_handle, e->exception->ContextRecord);
            else
                walk_suspended_thread(e->thread_handle);
        }
        diag_write("\n");
    }

    WaitForSingleObject(hMessageMonitorSync, INFINITE);
    diag_write("\n*** Debug Message Dump ****\n");
    for (int i = 0; i < captured_message_count(); i++) {
        const CAPTURED_MESSAGE* m = captured_message_at(i);
        diag_printf("[%s] %s", time_to_string(m->timestamp), m->text);
    }
    diag_write("\n\n");
    ReleaseMutex(hMessageMonitorSync);

    diag_printf(
        "*** Foreground Window Data ***\n    Window Name      : %s\n    Window Class     : %s\n  "
        "  Window Process ID: %x\n    Window Thread ID : %x\n\n",
        fg.window_name, fg.window_class, (unsigned)fg.process_id, (unsigned)fg.thread_id);
    diag_write("Exiting...\n");

    // Decided while the registry is still locked: a thread faulting now
    // would otherwise append to it while it is read.
    UINT code = report_status();
    ReleaseMutex(hThreadListSync);
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);
}

}  // namespace
