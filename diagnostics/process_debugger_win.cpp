// Following processes with the system's debugging interface: see
// process_debugger.h.
#include <windows.h>

#include <process.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/crash_report.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/outside_report.h"
#include "diagnostics/process_debugger.h"
#include "support/log.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/utf8_win.h"

namespace {

// One request of a creation, and its answer.
struct REQUEST {
    const DEBUGGER_LAUNCH* launch;
    PROCESS_INFORMATION* pi;
    bool ok;
    DWORD error;
};

HANDLE debugger_thread = nullptr;
HANDLE request_ready = nullptr;   // auto-reset: a request waits in `request`
HANDLE request_done = nullptr;    // auto-reset: the answer is in `request`
CRITICAL_SECTION request_lock;    // one requester at a time
REQUEST* volatile request = nullptr;
volatile LONG reports_written = 0;

// The longest debug-output string a log line takes; a longer one is
// refused with a line that says so.
enum { DEBUG_TEXT_MAX = MESSAGE_BUFFER_SIZE - 1 };
// How many nested faults at one place in the system's dispatcher make a
// failed dispatch (see note_fault).
enum { DISPATCHER_REPEATS = 2 };

const DWORD SIGABRT_NUMBER = 22;

// A hardware fault a thread met first, before any nested ones.
struct FAULT {
    bool present = false;
    EXCEPTION_RECORD record;
    alignas(16) CONTEXT context;
    DWORD64 rsp = 0;
    DWORD64 last_address = 0;  // the last nested fault in the dispatcher, 0 before one
    DWORD64 last_rsp = 0;
    int repeats = 0;
};

struct THREAD {
    DWORD id;
    HANDLE handle;                  // the event's; the system closes it
    std::unique_ptr<FAULT> fault;   // hardware faults, on Wine only
    DWORD64 step_over = 0;          // a breakpoint to put back after one step, 0: none
    // The registers of the last exception raised on Wine (RaiseException),
    // as they were at its first chance: Wine continues a second chance
    // from those the debugger gives it.
    std::unique_ptr<CONTEXT> raised;
};

// A planted breakpoint: an int3 over the first byte of a C runtime's
// raise (or ucrtbase's abort).
struct BREAKPOINT {
    DWORD64 address;
    BYTE original;
    bool raise;  // raise(sig): a report only for SIGABRT; else abort: always
};

struct PROCESS {
    DWORD pid;
    HANDLE handle;            // the event's; the system closes it
    DWORD parent_pid;
    std::string path;         // its program, UTF-8
    std::string label;        // the task's (inherited by the processes it starts)
    DWORD root_pid;           // the task's own process
    bool initial_breakpoint_seen = false;
    bool reported = false;    // its report is written: a later crash only ends it
    std::vector<THREAD> threads;
    std::deque<CAPTURED_MESSAGE> messages;
    std::vector<BREAKPOINT> breakpoints;
    std::vector<DWORD64> raise_sites;  // places of a raise whose frame was checked (see redispatch_raised)
    int same_ntdll = -1;               // its RtlRaiseException is this process's: -1 not looked at yet
};

// Roots created by requests whose first event has not come yet.
struct PENDING_ROOT {
    DWORD pid;
    std::string label;
};

std::vector<std::unique_ptr<PROCESS>> followed;
std::vector<PENDING_ROOT> pending_roots;

typedef BOOL(WINAPI* WAIT_EX_FN)(LPDEBUG_EVENT, DWORD);
WAIT_EX_FN wait_for_event_ex = nullptr;

// The part of the system's ntdll where its dispatcher runs (the same in
// every process).
DWORD64 ntdll_low = 0, ntdll_high = 0;
bool on_wine = false;

PROCESS* process_of(DWORD pid) {
    for (auto& p : followed)
        if (p->pid == pid) return p.get();
    return nullptr;
}

THREAD* thread_of(PROCESS* p, DWORD tid) {
    if (!p) return nullptr;
    for (THREAD& t : p->threads)
        if (t.id == tid) return &t;
    return nullptr;
}

// The file behind a handle the system gave with an event, in UTF-8 ("" when
// it cannot say); the handle is closed.
std::string path_of_file(HANDLE file) {
    std::string out;
    if (!file) return out;
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetFinalPathNameByHandleW(file, buf, (DWORD)(sizeof buf / sizeof buf[0]), FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return out;
    const wchar_t* p = buf;
    // "\\?\C:\..." and "\\?\UNC\server\..." as a person writes them.
    if (wcsncmp(p, L"\\\\?\\UNC\\", 8) == 0) {
        out = "\\\\" + utf8_of(p + 8);
        return out;
    }
    if (wcsncmp(p, L"\\\\?\\", 4) == 0) p += 4;
    return utf8_of(p);
}

std::string file_name_of(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

DWORD parent_of(HANDLE process) {
    typedef LONG(NTAPI * QUERY_FN)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static QUERY_FN query =
        (QUERY_FN)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
    struct {
        LONG_PTR exit_status;
        PVOID peb;
        ULONG_PTR affinity;
        LONG_PTR priority;
        ULONG_PTR pid;
        ULONG_PTR parent;
    } info;
    if (!query || query(process, 0, &info, sizeof info, nullptr) < 0) return 0;
    return (DWORD)info.parent;
}

// How the log and a report name a process: the task's own by the task,
// another one by its id and program and then the task.
std::string who(const PROCESS& p) {
    if (p.pid == p.root_pid) return p.label;
    return "process " + std::to_string(p.pid) + " (" + file_name_of(p.path) + ") of " + p.label;
}

bool read_memory(HANDLE process, DWORD64 address, void* out, size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(process, (const void*)address, out, size, &done) && done == size;
}

bool write_memory(HANDLE process, DWORD64 address, const void* data, size_t size) {
    SIZE_T done = 0;
    return WriteProcessMemory(process, (void*)address, data, size, &done) && done == size;
}

// Writes code bytes: image pages are read-only, so their protection is
// lifted for the write and put back.
bool write_code(HANDLE process, DWORD64 address, const void* data, size_t size) {
    DWORD old = 0;
    if (!VirtualProtectEx(process, (void*)address, size, PAGE_EXECUTE_READWRITE, &old)) return false;
    bool ok = write_memory(process, address, data, size);
    DWORD ignored = 0;
    VirtualProtectEx(process, (void*)address, size, old, &ignored);
    FlushInstructionCache(process, (void*)address, size);
    return ok;
}

// The address of the export name of the module loaded at base in process,
// 0 when it has none (or only a forwarder).  Read from the module's image
// in the process: its export data (the directory, its tables and the names
// all lie in that one block) in one read, as each read is a call into the
// system.
DWORD64 export_address(HANDLE process, DWORD64 base, const char* name) {
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (!read_memory(process, base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return 0;
    if (!read_memory(process, base + (DWORD64)dos.e_lfanew, &nt, sizeof nt) || nt.Signature != IMAGE_NT_SIGNATURE)
        return 0;
    const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!dir.VirtualAddress || dir.Size < sizeof(IMAGE_EXPORT_DIRECTORY) || dir.Size > (16u << 20)) return 0;
    std::vector<BYTE> block(dir.Size + 1, 0);
    if (!read_memory(process, base + dir.VirtualAddress, block.data(), dir.Size)) return 0;
    // Offsets into the block, each checked to lie inside it.
    auto inside = [&](DWORD rva, size_t size) {
        return rva >= dir.VirtualAddress && (size_t)(rva - dir.VirtualAddress) + size <= dir.Size;
    };
    IMAGE_EXPORT_DIRECTORY ex;
    memcpy(&ex, block.data(), sizeof ex);
    if (!inside(ex.AddressOfNames, 4ull * ex.NumberOfNames) ||
        !inside(ex.AddressOfNameOrdinals, 2ull * ex.NumberOfNames) ||
        !inside(ex.AddressOfFunctions, 4ull * ex.NumberOfFunctions))
        return 0;
    const BYTE* at = block.data() - dir.VirtualAddress;  // rva -> byte in the block
    for (DWORD i = 0; i < ex.NumberOfNames; i++) {
        DWORD name_rva = 0;
        memcpy(&name_rva, at + ex.AddressOfNames + 4ull * i, 4);
        if (!inside(name_rva, 1)) continue;
        const char* text = (const char*)(at + name_rva);
        size_t room = dir.Size - (name_rva - dir.VirtualAddress);
        if (strnlen(text, room) == room || strcmp(text, name) != 0) continue;
        WORD ordinal = 0;
        memcpy(&ordinal, at + ex.AddressOfNameOrdinals + 2ull * i, 2);
        if (ordinal >= ex.NumberOfFunctions) return 0;
        DWORD rva = 0;
        memcpy(&rva, at + ex.AddressOfFunctions + 4ull * ordinal, 4);
        if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) return 0;  // a forwarder
        return base + rva;
    }
    return 0;
}

void plant(PROCESS& p, DWORD64 address, bool raise) {
    if (!address) return;
    BYTE original = 0;
    const BYTE int3 = 0xCC;
    if (!read_memory(p.handle, address, &original, 1) || !write_code(p.handle, address, &int3, 1)) return;
    p.breakpoints.push_back(BREAKPOINT{address, original, raise});
}

// A C runtime's DLL loaded into a followed process: abort() there ends the
// program with 3 and raises no exception, so its raise (which abort calls
// with SIGABRT) and ucrtbase's abort (which may not call it) get a
// breakpoint.
void on_library(PROCESS& p, DWORD64 base, const std::string& path) {
    std::string name = file_name_of(path);
    ascii_lowercase(&name[0]);
    if (name == "msvcrt.dll" || name == "ucrtbase.dll") plant(p, export_address(p.handle, base, "raise"), true);
    if (name == "ucrtbase.dll") plant(p, export_address(p.handle, base, "abort"), false);
}

BREAKPOINT* breakpoint_at(PROCESS& p, DWORD64 address) {
    for (BREAKPOINT& b : p.breakpoints)
        if (b.address == address) return &b;
    return nullptr;
}

bool thread_context(HANDLE thread, CONTEXT& c) {
    memset(&c, 0, sizeof c);
    c.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    return GetThreadContext(thread, &c) != 0;
}

// Writes the report of p's crash on thread tid with record and the
// registers context, with the log lines around it, and marks p reported.
// The process stays as it is: the caller ends it or lets it go on.
void report(PROCESS& p, DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT& context) {
    char prefix[LOG_PREFIX_SIZE];
    unsigned long status = crash_status_of(&record);
    log_printf("%s vorrin: the crash report of %s follows (%s, 0x%lx), written from outside the process\n",
               log_prefix(prefix, sizeof prefix), who(p).c_str(), exception_reason(&record),
               (unsigned long)record.ExceptionCode);
    fflush(stderr);

    std::vector<OUTSIDE_THREAD> threads;
    for (const THREAD& t : p.threads) threads.push_back(OUTSIDE_THREAD{t.id, t.handle});
    char self_path[MAX_PATH * 3] = "";
    wchar_t wide[MAX_PATH + 1];
    DWORD n = GetModuleFileNameW(nullptr, wide, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) utf8_strlcpy(self_path, utf8_of(wide).c_str(), sizeof self_path);
    std::string about = "Process ID        : " + std::to_string(p.pid) + "\n";
    if (p.pid == p.root_pid) {
        about += "Task              : " + p.label + ", its own process\n";
    } else {
        about += "Task              : " + p.label + ", whose process " + std::to_string(p.root_pid) +
                 " started this one (its parent is " + std::to_string(p.parent_pid) + ")\n";
    }
    about += "Written By        : " + file_name_of(self_path) + " (pid " + std::to_string(GetCurrentProcessId()) +
             "), from outside the crashed process\n";

    OUTSIDE_CRASH crash;
    crash.process = p.handle;
    crash.process_id = p.pid;
    crash.program_path = p.path.c_str();
    crash.about = about.c_str();
    crash.threads = threads.data();
    crash.thread_count = (int)threads.size();
    crash.faulting_thread = tid;
    crash.record = &record;
    crash.context = &context;
    crash.messages = &p.messages;
    double seconds = write_outside_report(crash);
    p.reported = true;
    InterlockedIncrement(&reports_written);
    log_printf("%s vorrin: the crash report of %s took %.2f s; the process ends with 0x%lx\n",
               log_prefix(prefix, sizeof prefix), who(p).c_str(), seconds, status);
    fflush(stderr);
}

// Ends p with the crash's status: a report is written only once per
// process (a process that crashes again while it ends, or whose own
// handler raises another exception after an abort was reported, only
// ends).
void end_crashed(PROCESS& p, DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT* context) {
    if (!p.reported) {
        CONTEXT c;
        THREAD* t = thread_of(&p, tid);
        if (context) {
            memcpy(&c, context, sizeof c);
        } else if (!t || !thread_context(t->handle, c)) {
            memset(&c, 0, sizeof c);
        }
        // At a second chance Wine may answer with the registers the thread
        // has inside its system call: those of the exception's first
        // chance, where they were kept, are the crash's.
        DWORD64 at = (DWORD64)record.ExceptionAddress;
        if (!context && t && c.Rip != at) {
            if (t->raised && t->raised->Rip == at)
                memcpy(&c, t->raised.get(), sizeof c);
            else if (t->fault && t->fault->present && (DWORD64)t->fault->record.ExceptionAddress == at)
                memcpy(&c, &t->fault->context, sizeof c);
        }
        report(p, tid, record, c);
    }
    TerminateProcess(p.handle, (UINT)crash_status_of(&record));
}

// GCC's unwinder raises each throw with this code (the low 24 bits; bit 29
// marks a user code), continuable, as mingw-w64's own filter tests it.
bool is_gcc_throw(const EXCEPTION_RECORD& r) {
    return (r.ExceptionCode & 0x20FFFFFF) == 0x20474343 && (r.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0;
}

// Wine's dispatcher, walking a damaged stack, may fault itself: the same
// address of the dispatcher over and over, each time deeper, until it ends
// the thread with 0, and the program goes on as if nothing had happened.
// (Windows' dispatcher gives such a fault its second chance.)  The first
// fault of such a chain is the crash.  True when the chain is complete.
bool note_fault(THREAD& t, const EXCEPTION_RECORD& r) {
    if (!t.fault) t.fault.reset(new FAULT());
    FAULT& f = *t.fault;
    CONTEXT c;
    if (!thread_context(t.handle, c)) return false;
    DWORD64 at = (DWORD64)r.ExceptionAddress;
    bool in_dispatcher = at >= ntdll_low && at < ntdll_high;
    if (f.present && in_dispatcher && c.Rsp < f.rsp) {
        if (at == f.last_address && c.Rsp < f.last_rsp) {
            f.repeats++;
        } else {
            f.repeats = 1;
            f.last_address = at;
        }
        f.last_rsp = c.Rsp;
        return f.repeats > DISPATCHER_REPEATS;
    }
    f.present = true;
    memcpy(&f.record, &r, sizeof r);
    memcpy(&f.context, &c, sizeof c);
    f.rsp = c.Rsp;
    f.last_address = 0;
    f.last_rsp = 0;
    f.repeats = 0;
    return false;
}

// Wine dispatches an exception that a program raises (RaiseException: a
// C++ throw among them) in two ways: with no debugger on the stack of the
// raise, with one from a frame of its own (KiUserExceptionDispatcher) that
// holds the exception's registers.  GCC's unwinder hands those very
// registers to RtlUnwindEx, which Wine overwrites as it unwinds, so the
// unwind through that frame reads junk: the first C++ throw of a program
// that a debugger follows faults in the dispatcher until the thread ends.
// So at such an exception's first chance the debugger sets the thread up as
// Wine's RtlRaiseException would have been without a debugger, just before
// it calls its dispatcher: its frame on the stack with the registers in it,
// then on at that call.  Everything is checked against RtlRaiseException's
// code first; another Wine (or Windows, whose dispatcher has no such fault)
// is left alone.
struct REDISPATCH {
    bool ready = false;
    DWORD64 frame_size = 0;     // RtlRaiseException's stack allocation
    DWORD64 context_at = 0;     // where in its frame the registers go
    DWORD64 call_dispatch = 0;  // its call of the dispatcher, taken without a debugger
};
REDISPATCH redispatch;

void prepare_redispatch() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return;
    const BYTE* code = (const BYTE*)GetProcAddress(ntdll, "RtlRaiseException");
    if (!code) return;
    // sub $N,%rsp; movq %rcx,N+8(%rsp); leaq 0x20(%rsp),%rcx; call RtlCaptureContext; ...
    if (!(code[0] == 0x48 && code[1] == 0x81 && code[2] == 0xEC)) return;
    DWORD frame = 0;
    memcpy(&frame, code + 3, 4);
    const BYTE spill[] = {0x48, 0x89, 0x8C, 0x24};
    const BYTE lea[] = {0x48, 0x8D, 0x4C, 0x24, 0x20};
    if (memcmp(code + 7, spill, sizeof spill) != 0) return;
    DWORD spill_at = 0;
    memcpy(&spill_at, code + 11, 4);
    if (spill_at != frame + 8 || memcmp(code + 15, lea, sizeof lea) != 0) return;
    // ...; cmpb $0,0x2(%rax) (BeingDebugged); jne 1f; call dispatch_exception
    for (int i = 20; i < 0x80; i++) {
        if (code[i] == 0x80 && code[i + 1] == 0x78 && code[i + 2] == 0x02 && code[i + 3] == 0x00 &&
            code[i + 4] == 0x75 && code[i + 6] == 0xE8) {
            redispatch.frame_size = frame;
            redispatch.context_at = 0x20;
            redispatch.call_dispatch = (DWORD64)(code + i + 6);
            redispatch.ready = frame >= 0x20 + sizeof(CONTEXT);
            return;
        }
    }
}

// Sets thread t of p up for the dispatch without a debugger of the
// exception r (see REDISPATCH); true when done (the event is then continued
// as handled, and the thread goes on into the dispatcher).  At the event
// the thread is in RtlRaiseException's call of the debugger's path, whose
// frame already holds everything the other path needs: the registers of
// the raise, the return address, the record's address.  So only the
// thread's registers change.  The frame is checked once per place of a
// raise in a process (a program's C++ throws all come from one), by
// reading it; each read is a call into the system.
bool redispatch_raised(PROCESS& p, THREAD& t, const EXCEPTION_RECORD& r) {
    if (!redispatch.ready) return false;
    alignas(16) CONTEXT c;
    memset(&c, 0, sizeof c);
    c.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    if (!GetThreadContext(t.handle, &c)) return false;
    if ((DWORD64)r.ExceptionAddress != c.Rip) return false;
    DWORD64 entry = c.Rsp - 8;  // its stack when it was called
    DWORD64 frame = entry - redispatch.frame_size;
    if (frame & 15) return false;
    // The dispatcher is entered at an address taken from this process's
    // ntdll: the process's must be the same code at the same place.
    if (p.same_ntdll < 0) {
        BYTE theirs[64];
        p.same_ntdll = read_memory(p.handle, redispatch.call_dispatch - 32, theirs, sizeof theirs) &&
                       memcmp(theirs, (const void*)(redispatch.call_dispatch - 32), sizeof theirs) == 0;
    }
    if (!p.same_ntdll) return false;
    bool known = false;
    for (DWORD64 site : p.raise_sites)
        if (site == c.Rip) known = true;
    if (!known) {
        // The return address at the frame's top, the record's address in
        // the slot above it, the raise's registers inside.
        DWORD64 top[2] = {0, 0};
        alignas(16) CONTEXT inside;
        EXCEPTION_RECORD there;
        size_t head = offsetof(EXCEPTION_RECORD, ExceptionInformation);
        if (!read_memory(p.handle, entry, top, sizeof top) || top[0] != c.Rip || top[1] != c.Rcx ||
            !read_memory(p.handle, frame + redispatch.context_at, &inside, sizeof inside) || inside.Rip != c.Rip ||
            inside.Rsp != c.Rsp || !read_memory(p.handle, c.Rcx, &there, head) ||
            there.ExceptionCode != r.ExceptionCode || there.ExceptionAddress != r.ExceptionAddress)
            return false;
        p.raise_sites.push_back(c.Rip);
    }
    if (!t.raised) t.raised.reset(new CONTEXT);
    memcpy(t.raised.get(), &c, sizeof c);
    CONTEXT next = c;
    next.Rsp = frame;
    next.Rdx = frame + redispatch.context_at;
    next.R8 = 1;
    next.Rip = redispatch.call_dispatch;
    return SetThreadContext(t.handle, &next) != 0;
}

// The second chance of a GCC throw: continued, so that the raise returns to
// the C++ runtime (see on_event).  Windows continues from the exception's
// own registers; Wine from those the thread has at the debug event (inside
// its system call), which would raise the second chance again for ever, so
// there the registers of the raise are given back first.
DWORD continue_after_raise(PROCESS& p, const DEBUG_EVENT& ev) {
    (void)p;
    THREAD* t = thread_of(&p, ev.dwThreadId);
    if (on_wine) {
        if (!t || !t->raised || t->raised->Rip != (DWORD64)ev.u.Exception.ExceptionRecord.ExceptionAddress)
            return DBG_EXCEPTION_NOT_HANDLED;
        if (!SetThreadContext(t->handle, t->raised.get())) return DBG_EXCEPTION_NOT_HANDLED;
    }
    return DBG_CONTINUE;
}

// A first-chance exception of a followed process: what the debugger says
// to it.  Only the debugger's own breakpoints are handled here; everything
// else goes back to the process at once.
DWORD on_first_chance(PROCESS& p, const DEBUG_EVENT& ev) {
    const EXCEPTION_RECORD& r = ev.u.Exception.ExceptionRecord;
    THREAD* t = thread_of(&p, ev.dwThreadId);
    DWORD64 at = (DWORD64)r.ExceptionAddress;
    if (r.ExceptionCode == EXCEPTION_BREAKPOINT) {
        // The system's breakpoint before a process's start: a debugger's
        // to take.
        if (!p.initial_breakpoint_seen) {
            p.initial_breakpoint_seen = true;
            return DBG_CONTINUE;
        }
        BREAKPOINT* b = breakpoint_at(p, at);
        if (b && t) {
            CONTEXT c;
            if (!thread_context(t->handle, c)) return DBG_CONTINUE;
            c.Rip = at;  // back onto the breakpoint's instruction
            bool aborting = !b->raise || (DWORD)c.Rcx == SIGABRT_NUMBER;
            if (aborting && !p.reported) {
                // The report of abort() as the diagnostics give it inside a
                // program: their reason and status.
                EXCEPTION_RECORD fatal;
                memset(&fatal, 0, sizeof fatal);
                fatal.ExceptionCode = FATAL_APP_EXIT_CODE;
                fatal.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
                fatal.ExceptionAddress = (void*)at;
                fatal.NumberParameters = 2;
                fatal.ExceptionInformation[0] = DIAG_RAISE_MARK;
                fatal.ExceptionInformation[1] = RAISED_ABORT;
                report(p, ev.dwThreadId, fatal, c);
            }
            // The instruction put back and run once; a raise of another
            // signal gets its breakpoint again after that one step.
            write_code(p.handle, at, &b->original, 1);
            if (!aborting) {
                c.EFlags |= 0x100;  // one step
                t->step_over = at;
            }
            SetThreadContext(t->handle, &c);
            if (aborting) {
                for (size_t i = 0; i < p.breakpoints.size(); i++)
                    if (p.breakpoints[i].address == at) p.breakpoints.erase(p.breakpoints.begin() + (long)i);
            }
            return DBG_CONTINUE;
        }
        return DBG_EXCEPTION_NOT_HANDLED;
    }
    if (r.ExceptionCode == EXCEPTION_SINGLE_STEP && t && t->step_over) {
        const BYTE int3 = 0xCC;
        write_code(p.handle, t->step_over, &int3, 1);
        t->step_over = 0;
        return DBG_CONTINUE;
    }
    if (!on_wine || !t) return DBG_EXCEPTION_NOT_HANDLED;
    if (is_hardware_fault(r.ExceptionCode)) {
        if (note_fault(*t, r)) {
            FAULT& f = *t->fault;
            end_crashed(p, ev.dwThreadId, f.record, &f.context);
        }
        return DBG_EXCEPTION_NOT_HANDLED;
    }
    if (redispatch_raised(p, *t, r)) return DBG_CONTINUE;
    return DBG_EXCEPTION_NOT_HANDLED;
}

// A debug-output string of a followed process: a line (or one per line of
// it) of the log, and kept for its report as the runtime keeps its own.
void on_debug_string(PROCESS& p, const OUTPUT_DEBUG_STRING_INFO& s) {
    char prefix[LOG_PREFIX_SIZE];
    size_t units = s.nDebugStringLength;  // with its terminator
    size_t unit = s.fUnicode ? 2 : 1;
    if (units == 0) return;
    if (units - 1 > DEBUG_TEXT_MAX) {
        log_printf("%s vorrin: a debug-output string of %s is %zu characters long, more than the %d a line of this "
                   "log takes: not shown\n",
                   log_prefix(prefix, sizeof prefix), who(p).c_str(), units - 1, (int)DEBUG_TEXT_MAX);
        return;
    }
    std::vector<char> raw(units * unit + 2, 0);
    if (!read_memory(p.handle, (DWORD64)s.lpDebugStringData, raw.data(), units * unit)) return;
    std::string text;
    if (s.fUnicode) {
        text = utf8_of((const wchar_t*)raw.data());
    } else {
        // The system hands the string on in the ANSI code page.
        text = system_text_to_utf8(raw.data(), strlen(raw.data()));
    }
    CAPTURED_MESSAGE kept;
    kept.timestamp = dtime();
    if (text.size() > DEBUG_TEXT_MAX) {
        log_printf("%s vorrin: a debug-output string of %s is %zu bytes long in UTF-8, more than the %d a line of "
                   "this log takes: not shown\n",
                   log_prefix(prefix, sizeof prefix), who(p).c_str(), text.size(), (int)DEBUG_TEXT_MAX);
        return;
    }
    strlcpy(kept.text, text.c_str(), sizeof kept.text);
    p.messages.push_back(kept);
    if (p.messages.size() > MESSAGE_KEEP_MAX) p.messages.pop_front();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start)
            log_printf("%s vorrin: debug output of %s: %s\n", log_prefix(prefix, sizeof prefix), who(p).c_str(),
                       text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

void on_create_process(const DEBUG_EVENT& ev) {
    const CREATE_PROCESS_DEBUG_INFO& info = ev.u.CreateProcessInfo;
    std::unique_ptr<PROCESS> p(new PROCESS());
    p->pid = ev.dwProcessId;
    p->handle = info.hProcess;
    p->path = path_of_file(info.hFile);
    p->parent_pid = parent_of(info.hProcess);
    p->root_pid = p->pid;
    bool root = false;
    for (size_t i = 0; i < pending_roots.size(); i++) {
        if (pending_roots[i].pid != p->pid) continue;
        p->label = pending_roots[i].label;
        pending_roots.erase(pending_roots.begin() + (long)i);
        root = true;
        break;
    }
    if (!root) {
        // A process that a followed one started: of its parent's task.
        PROCESS* parent = process_of(p->parent_pid);
        p->label = parent ? parent->label : "a process vorrin follows";
        p->root_pid = parent ? parent->root_pid : p->pid;
    }
    p->threads.push_back(THREAD{ev.dwThreadId, info.hThread, nullptr, 0, nullptr});
    followed.push_back(std::move(p));
}

// One event; returns how it is continued.
DWORD on_event(const DEBUG_EVENT& ev) {
    PROCESS* p = process_of(ev.dwProcessId);
    switch (ev.dwDebugEventCode) {
    case CREATE_PROCESS_DEBUG_EVENT:
        on_create_process(ev);
        break;
    case EXIT_PROCESS_DEBUG_EVENT:
        for (size_t i = 0; i < followed.size(); i++)
            if (followed[i]->pid == ev.dwProcessId) followed.erase(followed.begin() + (long)i);
        break;
    case CREATE_THREAD_DEBUG_EVENT:
        if (p) p->threads.push_back(THREAD{ev.dwThreadId, ev.u.CreateThread.hThread, nullptr, 0, nullptr});
        break;
    case EXIT_THREAD_DEBUG_EVENT:
        if (p) {
            for (size_t i = 0; i < p->threads.size(); i++)
                if (p->threads[i].id == ev.dwThreadId) p->threads.erase(p->threads.begin() + (long)i);
        }
        break;
    case LOAD_DLL_DEBUG_EVENT: {
        std::string path = path_of_file(ev.u.LoadDll.hFile);
        if (p) on_library(*p, (DWORD64)ev.u.LoadDll.lpBaseOfDll, path);
        break;
    }
    case OUTPUT_DEBUG_STRING_EVENT:
        if (p) on_debug_string(*p, ev.u.DebugString);
        break;
    case EXCEPTION_DEBUG_EVENT:
        if (!p) return DBG_EXCEPTION_NOT_HANDLED;
        if (ev.u.Exception.dwFirstChance) return on_first_chance(*p, ev);
        // A C++ throw of GCC's that nothing catches: without a debugger the
        // program's top-level filter (mingw-w64's, or the diagnostics')
        // sends it back to the C++ runtime, whose std::terminate then ends
        // the program its own way (with its lines, and abort() or the
        // diagnostics' report).  The system gives a debugger that filter's
        // turn; it is taken the same way.
        if (is_gcc_throw(ev.u.Exception.ExceptionRecord)) return continue_after_raise(*p, ev);
        // Nothing in the process handled it: the crash.
        end_crashed(*p, ev.dwThreadId, ev.u.Exception.ExceptionRecord, nullptr);
        return DBG_EXCEPTION_NOT_HANDLED;
    default:
        break;
    }
    return DBG_CONTINUE;
}

void take_request() {
    REQUEST* r = request;
    if (!r) return;
    const DEBUGGER_LAUNCH& l = *r->launch;
    r->ok = CreateProcessW(l.application, l.command_line, nullptr, nullptr, l.inherit_handles ? TRUE : FALSE,
                           l.creation_flags | DEBUG_PROCESS, l.environment, l.directory,
                           (STARTUPINFOW*)l.startup_info, r->pi) != 0;
    r->error = r->ok ? 0 : GetLastError();
    if (r->ok) pending_roots.push_back(PENDING_ROOT{r->pi->dwProcessId, l.label ? l.label : ""});
    request = nullptr;
    SetEvent(request_done);
}

unsigned __stdcall debugger_main(void*) {
    // The processes end with vorrin, also when it ends without ending them.
    DebugSetProcessKillOnExit(TRUE);
    for (;;) {
        if (followed.empty() && pending_roots.empty()) {
            WaitForSingleObject(request_ready, INFINITE);
            take_request();
            continue;
        }
        // A look at the pointer, not a wait on the event: this runs between
        // any two events, and each call into the system counts for a
        // program that throws often.
        if (request) take_request();
        DEBUG_EVENT ev;
        BOOL got = wait_for_event_ex ? wait_for_event_ex(&ev, DEBUGGER_POLL_MS)
                                     : WaitForDebugEvent(&ev, DEBUGGER_POLL_MS);
        if (!got) {
            // A created process that never started (its creator ended it
            // while it was still suspended) sends no event: its pending
            // entry goes once the process is gone.
            for (size_t i = 0; i < pending_roots.size(); i++) {
                HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pending_roots[i].pid);
                bool gone = !h || WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
                if (h) CloseHandle(h);
                if (gone) pending_roots.erase(pending_roots.begin() + (long)i--);
            }
            continue;
        }
        DWORD how = on_event(ev);
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, how);
    }
    return 0;
}

}  // namespace

int debugger_start() {
    if (debugger_thread) return 0;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll) {
        const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)ntdll;
        const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)ntdll + dos->e_lfanew);
        ntdll_low = (DWORD64)ntdll;
        ntdll_high = ntdll_low + nt->OptionalHeader.SizeOfImage;
        on_wine = GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }
    prepare_redispatch();
    wait_for_event_ex = (WAIT_EX_FN)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForDebugEventEx");
    InitializeCriticalSection(&request_lock);
    request_ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    request_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!request_ready || !request_done) {
        DWORD gle = GetLastError();
        if (request_ready) CloseHandle(request_ready);
        if (request_done) CloseHandle(request_done);
        request_ready = request_done = nullptr;
        return (int)gle;
    }
    uintptr_t t = _beginthreadex(nullptr, 0, debugger_main, nullptr, 0, nullptr);
    if (!t) {
        DWORD gle = GetLastError();
        return gle ? (int)gle : ERROR_NOT_ENOUGH_MEMORY;
    }
    debugger_thread = (HANDLE)t;
    return 0;
}

bool debugger_running() { return debugger_thread != nullptr; }

bool debugger_create_process(const DEBUGGER_LAUNCH& launch, void* process_information, unsigned long* error) {
    if (!debugger_thread) {
        *error = ERROR_SERVICE_NOT_ACTIVE;
        return false;
    }
    REQUEST r = {&launch, (PROCESS_INFORMATION*)process_information, false, 0};
    EnterCriticalSection(&request_lock);
    request = &r;
    SetEvent(request_ready);
    HANDLE waits[2] = {request_done, debugger_thread};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        // The thread ended (it never does on its own).
        request = nullptr;
        r.ok = false;
        r.error = ERROR_SERVICE_NOT_ACTIVE;
    }
    LeaveCriticalSection(&request_lock);
    *error = r.error;
    return r.ok;
}

int debugger_report_count() { return (int)reports_written; }
