// Unhandled-exception monitor and the crash report inside the crashed
// process: see exception_monitor.h.
#include <windows.h>

#include <errno.h>
#include <float.h>
#include <process.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <cxxabi.h>
#include <exception>
#include <new>
#include <typeinfo>

#include "diagnostics/crash_report.h"
#include "diagnostics/crash_watchdog.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/exception_monitor.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/report_output.h"
#include "diagnostics/stack_walker.h"
#include "diagnostics/thread_registry.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/strings.h"
#include "support/utf8.h"

namespace {

HANDLE hExceptionMonitorHalt = nullptr;
HANDLE hExceptionMonitorStartedEvent = nullptr;
HANDLE hExceptionDetectedEvent = nullptr;
HANDLE hExceptionQuitEvent = nullptr;
HANDLE hExceptionQuitFinishedEvent = nullptr;
HANDLE hExceptionMonitorThread = nullptr;
volatile DWORD exception_monitor_thread_id = 0;
// The status of the first exception handed over (its crash_status_of).
// The registry entry that normally carries the exception is in a fixed
// table; should the table be full, the report would otherwise find no
// exception and end the process with 0, which the client reads as success.
volatile LONG filter_exception_code = 0;
// The status the report decided on, published once the registry is locked
// for the report (0 before): what the watchdog ends the process with when
// the report cannot finish.
volatile LONG report_exit_code = 0;
CRITICAL_SECTION filter_lock;
bool filter_lock_ready = false;

// The thread whose crash is reported (0 before any), and how often it has
// entered the filter.  Only that thread's first entry prints and hands over;
// every other crashing thread waits without a word until the process ends,
// so that nothing runs on the crash path that could interleave with the
// report or take a lock.
volatile LONG crash_thread_id = 0;
volatile LONG crash_filter_entries = 0;
// The thread writing the report once it has begun (0 before).
volatile DWORD report_writer = 0;

void (*release_held_threads_hook)() = nullptr;

// GCC's unwinder raises each throw as an exception with this code (the low
// 24 bits; bit 29 marks a user code) and returns to the C++ runtime when
// nothing catches it, which then calls std::terminate.  The same test as
// mingw-w64's own top-level filter, which the diagnostics replace.
const DWORD GCC_EXCEPTION_MAGIC = 0x20474343;

// The stack a report needs on the thread that writes it (the symbol
// library's walk and its DWARF reader); a faulting thread with less left
// hands the report to the monitor thread.
const uintptr_t REPORT_STACK_ROOM = 256 * 1024;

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

// A fault while the report is written (the report's own code, or a library
// it calls, on a damaged process): the report ends with this one line and
// the process with the crash's own status, never with the second fault's.
// Formats on the stack and writes with one call; takes no lock.
[[noreturn]] void end_after_fault_in_report(const EXCEPTION_RECORD* second) {
    char line[192];
    size_t n = format_text(line, sizeof line,
                           "\r\nQUORL Windows Runtime Debugger faulted while writing the report (0x%08lx at "
                           "0x%p), terminating application...\r\n",
                           (unsigned long)second->ExceptionCode, second->ExceptionAddress);
    diag_write_raw(line, (unsigned long)(n < sizeof line ? n : sizeof line - 1));
    TerminateProcess(GetCurrentProcess(), (UINT)crash_exit_code());
    wait_for_process_end();
}

// GetCurrentThreadStackLimits (Windows 8 and later), looked up when the
// monitor starts: a lookup in the handler would take the loader's lock.
typedef VOID(WINAPI* LIMITS_FN)(PULONG_PTR, PULONG_PTR);
LIMITS_FN stack_limits_fn = nullptr;

// The bounds of the calling thread's stack: its lowest reserved address
// and its base.
void stack_limits(uintptr_t& low, uintptr_t& high) {
    LIMITS_FN limits = stack_limits_fn;
    if (limits) {
        ULONG_PTR l = 0, h = 0;
        limits(&l, &h);
        low = l;
        high = h;
        return;
    }
    // Windows 7 has no such call: the thread's environment block holds
    // the base and, at 0x1478 on x64, the lowest reserved address.
    NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
    high = (uintptr_t)tib->StackBase;
    low = *(uintptr_t*)((char*)tib + 0x1478);
}

// Whether the faulting thread may write the report itself: not after a
// stack overflow, and only with room on its own stack.
bool can_report_here(const EXCEPTION_RECORD* r) {
    if (r->ExceptionCode == EXCEPTION_STACK_OVERFLOW) return false;
    uintptr_t low = 0, high = 0;
    stack_limits(low, high);
    volatile char probe = 0;
    uintptr_t here = (uintptr_t)&probe;
    return here > low && here < high && here - low >= REPORT_STACK_ROOM;
}

[[noreturn]] void write_report();

// The exception handed over, and whether its first lines are written: the
// faulting thread writes them when it has room on its stack, else the
// thread that writes the report does.
_EXCEPTION_POINTERS* volatile handed_over = nullptr;
volatile bool preamble_written = false;

void write_preamble(_EXCEPTION_POINTERS* exception) {
    diag_write("\n\n");
    diag_write("Unhandled Exception Detected...\n\n");
    print_exception_record(exception);
    diag_write("Engaging QUORL Windows Runtime Debugger...\n\n");
    preamble_written = true;
}

// The crash of the calling thread, with its exception: the first lines, the
// hand-over and the report.  Called by the filter and the vectored handler
// once the crash is the calling thread's.  Never returns.
[[noreturn]] void report_crash(_EXCEPTION_POINTERS* exception) {
    DWORD self = GetCurrentThreadId();
    if (InterlockedIncrement(&crash_filter_entries) > 1) {
        // This thread faulted again after its first entry: in the report
        // it writes, or before the report began (then the monitor writes
        // it with the first entry's record).
        if (report_writer == self) end_after_fault_in_report(exception->ExceptionRecord);
        SetEvent(hExceptionDetectedEvent);
        wait_for_process_end();
    }
    // Known before anything is printed, so that the watchdog ends the
    // process with this status even if printing blocks.
    InterlockedCompareExchange(&filter_exception_code, (LONG)crash_status_of(exception->ExceptionRecord), 0);
    crash_watchdog_arm();
    handed_over = exception;
    // A thread whose stack has overflowed (or is not its stack at all) has
    // no room for even a line's formatting: it only hands over.
    bool here = can_report_here(exception->ExceptionRecord);
    if (here) write_preamble(exception);
    record_thread_exception(exception);
    if (here) {
        HANDLE me = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &me, 0, FALSE,
                            DUPLICATE_SAME_ACCESS))
            crash_watchdog_watch(me);
        write_report();
    }
    SetEvent(hExceptionDetectedEvent);
    // The monitor holds this mutex for its whole life and ends the process,
    // so this wait does not come back while it works.
    WaitForSingleObject(hExceptionMonitorHalt, INFINITE);
    wait_for_process_end();
}

unsigned __stdcall exception_monitor_thread(void*);

// The system's own locks, taken by the report before it stops any thread:
// a thread stopped while it holds one would keep the report waiting for
// ever, as the report loads libraries, allocates and reads the environment.
// In the order the system takes them (the loader's, then the process
// environment's, then the heaps'; the symbol engine's before all, as it
// allocates inside its own).  Each take waits for the thread that holds the
// lock to leave it; a thread that never does is the watchdog's case.
// Nothing is released: the process ends with the report.
enum { HEAPS_MAX = 64 };
HANDLE report_heaps[HEAPS_MAX];

void take_process_locks() {
    symbol_engine_enter();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    typedef LONG(NTAPI * LOADER_LOCK_FN)(ULONG, PULONG, PULONG_PTR);
    typedef VOID(NTAPI * PEB_LOCK_FN)();
    LOADER_LOCK_FN loader_lock = ntdll ? (LOADER_LOCK_FN)(void*)GetProcAddress(ntdll, "LdrLockLoaderLock") : nullptr;
    PEB_LOCK_FN peb_lock = ntdll ? (PEB_LOCK_FN)(void*)GetProcAddress(ntdll, "RtlAcquirePebLock") : nullptr;
    ULONG_PTR cookie = 0;
    if (loader_lock) loader_lock(0, nullptr, &cookie);
    if (peb_lock) peb_lock();
    HANDLE process_heap = GetProcessHeap();
    if (process_heap) HeapLock(process_heap);
    DWORD n = GetProcessHeaps(HEAPS_MAX, report_heaps);
    for (DWORD i = 0; i < n && i < HEAPS_MAX; i++)
        if (report_heaps[i] != process_heap) HeapLock(report_heaps[i]);
}

// A heap of the report's own, made when the monitor starts.  A process
// that damaged its heap (a write past a block's end, then a free) crashes
// inside it, and every allocation of the report from it (the loader's,
// the symbol library's) would fault again.  The process heap is checked
// once its lock is the report's; when it is damaged the process's entry
// for it is pointed at this one for the rest of the report (the process
// ends with it), and a line says so.
HANDLE spare_heap = nullptr;

void avoid_damaged_heap() {
    HANDLE process_heap = GetProcessHeap();
    if (!spare_heap || !process_heap || HeapValidate(process_heap, 0, nullptr)) return;
    // The process environment block's ProcessHeap, at 0x30 on x64: where
    // GetProcessHeap and the system's own allocations look.
    char* peb = (char*)((NT_TIB*)NtCurrentTeb())->Self;
    peb = *(char**)(peb + 0x60);
    HeapLock(spare_heap);
    *(HANDLE*)(peb + 0x30) = spare_heap;
    diag_write("The process heap is damaged: the report allocates from a heap of its own.\n\n");
}

// The status the report ends the process with: -197 after an abort, else
// that of the last registered thread with an exception, else that of the
// first exception the filter handed over (no entry holds an exception only
// when the filter could not register its thread: a crash never ends with
// the success status).  The caller holds the registry lock.
UINT report_status() {
    if (diagnostics_aborted()) return (UINT)ERR_ABORTED_BY_USER;
    UINT code = 0;
    for (int i = 0; i < thread_entry_count(); i++) {
        DIAG_THREAD_ENTRY* e = thread_entry_at(i);
        if (e && e->exception) code = (UINT)crash_status_of(e->exception->ExceptionRecord);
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

int own_message_count(void*) { return captured_message_count(); }
const CAPTURED_MESSAGE* own_message_at(void*, int index) { return captured_message_at(index); }

[[noreturn]] void write_report() {
    report_writer = GetCurrentThreadId();
    // A report of another process that this thread was writing (vorrin's
    // debugger thread) is dropped: this one goes to the file.
    diag_capture(nullptr);
    if (!preamble_written && handed_over) write_preamble(handed_over);
    if (release_held_threads_hook) release_held_threads_hook();
    take_process_locks();
    avoid_damaged_heap();
    refresh_thread_list();
    static FOREGROUND_WINDOW fg;
    read_foreground_window(fg);
    WaitForSingleObject(hThreadListSync, INFINITE);
    // No thread can register while the lock is held, so this is already
    // the status decided at the end.
    InterlockedExchange(&report_exit_code, (LONG)report_status());

    const DIAG_STATE& s = diagnostics_state();
    CRASH_REPORT r;
    memset(&r, 0, sizeof r);
    r.outside = false;
    r.process = GetCurrentProcess();
    r.process_id = GetCurrentProcessId();
    r.program_name = s.program_name;
    r.program_path = "";
    r.threads = thread_entry_at(0);
    r.thread_count = thread_entry_count();
    r.reporting_thread = GetCurrentThreadId();
    r.counters = &process_counters;
    r.foreground = &fg;
    r.message_count = own_message_count;
    r.message_at = own_message_at;
    r.message_lock = hMessageMonitorSync;
    r.read = read_own_memory;
    write_crash_report(r);

    // Decided while the registry is still locked: a thread faulting now
    // would otherwise append to it while it is read.
    UINT code = report_status();
    ReleaseMutex(hThreadListSync);
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);
}

// The vectored handler's memory of hardware faults per thread: the first
// fault of a chain, and the last fault in the system's dispatcher below it.
// Fixed storage: the handler runs on every fault, also on a thread whose
// heap is gone.
struct FAULT_CHAIN {
    volatile DWORD thread_id;        // 0: a free slot
    EXCEPTION_RECORD* first_record;  // the chain's first fault, outside the dispatcher
    CONTEXT* first_context;
    DWORD first_code;                // what first_record held then: a record that no longer
    void* first_address;             // does was reused, and the chain is no crash
    uintptr_t first_rsp;
    uintptr_t last_address;          // the last nested fault in the dispatcher, 0 before one
    uintptr_t last_rsp;
    int repeats;                     // nested faults at last_address, each deeper
};
enum { FAULT_CHAINS = 64, DISPATCHER_REPEATS = 2 };
FAULT_CHAIN fault_chains[FAULT_CHAINS];
volatile LONG fault_chain_next = 0;
uintptr_t ntdll_low = 0, ntdll_high = 0;

FAULT_CHAIN* chain_of(DWORD tid) {
    for (FAULT_CHAIN& c : fault_chains)
        if (c.thread_id == tid) return &c;
    // A slot of its own, taking the oldest when all are in use.
    LONG i = InterlockedIncrement(&fault_chain_next) % FAULT_CHAINS;
    FAULT_CHAIN& c = fault_chains[i];
    c.thread_id = tid;
    c.first_record = nullptr;
    return &c;
}

void note_ntdll_range() {
    stack_limits_fn = (LIMITS_FN)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentThreadStackLimits");
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)ntdll;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)ntdll + dos->e_lfanew);
    ntdll_low = (uintptr_t)ntdll;
    ntdll_high = ntdll_low + nt->OptionalHeader.SizeOfImage;
}

// Whether the system's dispatcher can take a fault to a frame's handler:
// the frames are walked as the dispatcher walks them, from the fault up to
// the first frame with a handler, checking what the dispatcher checks
// (every frame inside the thread's stack, every return address in a loaded
// module) and reading nothing that is not inside the stack.  False when the
// walk meets a frame the dispatcher rejects before any handler: the fault
// would then end the thread or the process without any handler, the
// top-level filter included.  Takes no lock but the loader's (the system's
// own lookups of function tables take it, as the dispatcher's do).
bool dispatcher_can_take(const CONTEXT* fault) {
    NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
    uintptr_t committed = (uintptr_t)tib->StackLimit, base = (uintptr_t)tib->StackBase;
    alignas(16) CONTEXT c;
    memcpy(&c, fault, sizeof c);
    auto in_stack = [&](uintptr_t a) { return a >= committed && a + 8 <= base; };
    for (int frame = 0; frame < 64; frame++) {
        if (!in_stack(c.Rsp)) return false;
        DWORD64 image = 0;
        PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(c.Rip, &image, nullptr);
        if (!entry) {
            // A leaf function, or code the dispatcher has no tables for:
            // its return address is on top of the stack.  A return address
            // outside every module is junk.
            void* module = nullptr;
            if (frame > 0 && !RtlPcToFileHeader((void*)c.Rip, &module)) return false;
            c.Rip = *(DWORD64*)c.Rsp;
            c.Rsp += 8;
        } else {
            // A function that addresses its frame through a register: past
            // its prologue the dispatcher takes the frame from that
            // register, which must then point into the stack.
            const BYTE* info = (const BYTE*)(image + entry->UnwindData);
            DWORD prologue = info[1];
            int frame_register = info[3] & 0x0F;
            if (frame_register != 0 && c.Rip - (image + entry->BeginAddress) >= prologue) {
                DWORD64 value = (&c.Rax)[frame_register];
                if (!in_stack(value)) return false;
            }
            void* handler_data = nullptr;
            DWORD64 establisher = 0;
            PEXCEPTION_ROUTINE handler =
                RtlVirtualUnwind(UNW_FLAG_EHANDLER, image, c.Rip, entry, &c, &handler_data, &establisher, nullptr);
            if ((establisher & 7) != 0 || establisher < committed || establisher > base) return false;
            if (handler) return true;
        }
        if (c.Rip == 0 || c.Rsp + 8 >= base) return true;
    }
    return true;
}

// Hands a fault the frames cannot get to the report: that of the calling
// thread, with exception.  Returns only when another thread's crash is
// reported already (the caller waits then).
[[noreturn]] void fatal_from_vectored(_EXCEPTION_POINTERS* exception) {
    if (!claim_crash(GetCurrentThreadId())) wait_for_process_end();
    report_crash(exception);
}

}  // namespace

void diagnostics_on_report(void (*release_held_threads)()) { release_held_threads_hook = release_held_threads; }

int diagnostics_init_unhandled_exception_monitor() {
    if (!filter_lock_ready) {
        InitializeCriticalSection(&filter_lock);
        filter_lock_ready = true;
    }
    note_ntdll_range();
    if (!spare_heap) spare_heap = HeapCreate(0, 1 << 20, 0);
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
        *o.slot = o.mutex ? CreateMutexW(nullptr, FALSE, nullptr) : CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!*o.slot) {
            DWORD gle = GetLastError();
            diag_printf("diagnostics_init_unhandled_exception_monitor(): Creating %s failed, GLE %d\n", o.name,
                        (int)gle);
        }
    }
    hExceptionMonitorThread = nullptr;
    if (hExceptionMonitorHalt && hExceptionDetectedEvent && hExceptionQuitEvent && hExceptionQuitFinishedEvent) {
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
        case EXCEPTION_ACCESS_VIOLATION: case EXCEPTION_IN_PAGE_ERROR: case EXCEPTION_DATATYPE_MISALIGNMENT: case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: case EXCEPTION_STACK_OVERFLOW:
            sig = SIGSEGV;
            break;
        case EXCEPTION_ILLEGAL_INSTRUCTION: case EXCEPTION_PRIV_INSTRUCTION:
            sig = SIGILL;
            break;
        case EXCEPTION_FLT_DENORMAL_OPERAND: case EXCEPTION_FLT_DIVIDE_BY_ZERO: case EXCEPTION_FLT_INEXACT_RESULT: case EXCEPTION_FLT_INVALID_OPERATION: case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
            sig = SIGFPE;
            float_kind = true;
            break;
        case EXCEPTION_INT_DIVIDE_BY_ZERO: case EXCEPTION_INT_OVERFLOW:
            sig = SIGFPE;
            break;
        case CONTROL_C_EXIT:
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

    DWORD self = GetCurrentThreadId();
    if (hExceptionMonitorThread && self == exception_monitor_thread_id) {
        // The monitor itself faulted while writing a report: it holds every
        // lock a report needs, so the only safe thing left is to end.
        end_after_fault_in_report(exception->ExceptionRecord);
    }
    if (hExceptionMonitorThread) {
        if (!claim_crash(self)) wait_for_process_end();
        report_crash(exception);
    }
    diag_write("\n\n");
    diag_write("Unhandled Exception Detected...\n\n");
    print_exception_record(exception);
    diag_write("QUORL Windows Runtime Debugger not configured, terminating application...\n");
    if (filter_lock_ready) EnterCriticalSection(&filter_lock);
    TerminateProcess(GetCurrentProcess(), (UINT)crash_status_of(exception->ExceptionRecord));
    if (filter_lock_ready) LeaveCriticalSection(&filter_lock);
    return EXCEPTION_CONTINUE_SEARCH;
}

long __stdcall vectored_crash_watch(_EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* r = exception->ExceptionRecord;
    if (!is_hardware_fault(r->ExceptionCode) || !hExceptionMonitorThread) return EXCEPTION_CONTINUE_SEARCH;
    // A debugger gets the fault's second chance from the system and writes
    // the report from outside.
    if (IsDebuggerPresent()) return EXCEPTION_CONTINUE_SEARCH;
    DWORD self = GetCurrentThreadId();
    if (self == exception_monitor_thread_id || (report_writer && report_writer == self))
        return EXCEPTION_CONTINUE_SEARCH;  // the report's own faults go the filter's way
    uintptr_t rsp = (uintptr_t)exception->ContextRecord->Rsp;
    uintptr_t low = 0, high = 0;
    stack_limits(low, high);
    // With the stack pointer outside the thread's stack no frame handler
    // is ever called: the system finds no frame to ask and ends the process
    // without the top-level filter.
    if (rsp < low || rsp > high) fatal_from_vectored(exception);
    // A damaged stack: the dispatcher would stop at a frame it rejects
    // (Wine then ends the process, or only the thread, without a word).
    if (!dispatcher_can_take(exception->ContextRecord)) fatal_from_vectored(exception);

    // The system's dispatcher walks the frames to find a handler; on a
    // damaged stack Wine's dispatcher faults itself, at the same address
    // over and over, each time deeper, until the thread ends (and a crash
    // would end as a success).  The chain's first fault is the crash.
    FAULT_CHAIN* c = chain_of(self);
    uintptr_t at = (uintptr_t)r->ExceptionAddress;
    bool in_dispatcher = at >= ntdll_low && at < ntdll_high;
    if (c->first_record && in_dispatcher && rsp < c->first_rsp) {
        if (at == c->last_address && rsp < c->last_rsp) {
            c->repeats++;
        } else {
            c->repeats = 1;
            c->last_address = at;
        }
        c->last_rsp = rsp;
        if (c->repeats > DISPATCHER_REPEATS && c->first_record->ExceptionCode == c->first_code &&
            c->first_record->ExceptionAddress == c->first_address) {
            static EXCEPTION_POINTERS first;
            first.ExceptionRecord = c->first_record;
            first.ContextRecord = c->first_context;
            fatal_from_vectored(&first);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    c->first_record = exception->ExceptionRecord;
    c->first_context = exception->ContextRecord;
    c->first_code = r->ExceptionCode;
    c->first_address = r->ExceptionAddress;
    c->first_rsp = rsp;
    c->last_address = 0;
    c->last_rsp = 0;
    c->repeats = 0;
    return EXCEPTION_CONTINUE_SEARCH;
}

void print_exception_record(_EXCEPTION_POINTERS* exception) {
    print_exception_record_with(exception->ExceptionRecord, read_own_memory, nullptr);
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
    ULONG_PTR kind = RAISED_CPP_OTHER;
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
            kind = RAISED_CPP_OUT_OF_MEMORY;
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
    ULONG_PTR info[2] = {DIAG_RAISE_MARK, kind};
    RaiseException(CPP_EXCEPTION_CODE, EXCEPTION_NONCONTINUABLE, 2, info);
    abort();  // only if a debugger continued the exception
}

void abort_signal_report(int) {
    // The C library has put the default action back before this call; a
    // second abort (from a debugger that continued this exception) then
    // ends the process as abort() does.
    ULONG_PTR info[2] = {DIAG_RAISE_MARK, RAISED_ABORT};
    RaiseException(FATAL_APP_EXIT_CODE, EXCEPTION_NONCONTINUABLE, 2, info);
}

// A call of a pure virtual function (from a constructor or destructor, or
// through a dangling object) lands here, in place of the C++ runtime's own
// handler, which writes the same line and calls std::terminate (and then
// reads as an uncaught exception).  With the diagnostics running the report
// names it; without them the runtime's behaviour is kept.
extern "C" void __cxa_pure_virtual() {
    diag_write("pure virtual method called\n");
    if (diagnostics_started()) {
        ULONG_PTR info[2] = {DIAG_RAISE_MARK, RAISED_PURE_VIRTUAL};
        RaiseException(FATAL_APP_EXIT_CODE, EXCEPTION_NONCONTINUABLE, 2, info);
    }
    std::terminate();
}

// Its sibling of the same file of the C++ runtime, defined here as well so
// that the runtime's file, which would define both, is never linked in.
extern "C" void __cxa_deleted_virtual() {
    diag_write("deleted virtual method called\n");
    std::terminate();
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
    HANDLE* handles[] = {&hExceptionDetectedEvent, &hExceptionQuitEvent, &hExceptionQuitFinishedEvent,
                         &hExceptionMonitorHalt, &hExceptionMonitorThread, &hExceptionMonitorStartedEvent};
    for (HANDLE* h : handles) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    exception_monitor_thread_id = 0;
    crash_thread_id = 0;
    crash_filter_entries = 0;
    report_exit_code = 0;
    report_writer = 0;
    handed_over = nullptr;
    preamble_written = false;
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

}  // namespace
