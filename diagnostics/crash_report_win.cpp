// The text of a crash report: see crash_report.h.
//
// Everything here runs on a crash path: inside a crashed process (where the
// heap may be locked or damaged and other threads are stopped) or in the
// process that reports it from outside.  So: formatting by support/format,
// output by report_output, fixed buffers, no C library call that locks or
// allocates.
#include <windows.h>

#include <string.h>

#include "diagnostics/crash_report.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/exception_monitor.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/report_output.h"
#include "diagnostics/stack_walker.h"
#include "diagnostics/thread_registry.h"
#include "support/format.h"
#include "support/strings.h"
#include "support/winerror.h"

namespace {

// The version of the client runtime's protocol that the report's header
// names; it changes with the protocol only, never with vorrin's own
// version (VORRIN_VERSION, the project's), which the next line names.
const char* const RUNTIME_DEBUGGER_VERSION = "7.2.4";

const char* const CPP_OTHER_REASON = "Unhandled C++ Exception";
const char* const ABORT_REASON = "Abort Signal (SIGABRT)";
const char* const PURE_VIRTUAL_REASON = "Pure Virtual Function Call";

// Delay-load failure information as the linker's delay-load helper passes
// it in the first exception parameter.
struct DELAYLOAD_PROC {
    DWORD by_name;  // non-zero: name is a text, else an ordinal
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

// The system's texts of the four loader codes, taken at start-up.
struct LOADER_TEXT {
    DWORD code;
    bool taken;
    char text[1024];
};
LOADER_TEXT loader_texts[] = {{STATUS_DLL_NOT_FOUND, false, ""},
                              {STATUS_ENTRYPOINT_NOT_FOUND, false, ""},
                              {STATUS_DLL_INIT_FAILED, false, ""},
                              {LOADER_MISSING_SYSTEM_FILE, false, ""}};

const char* loader_text(DWORD code, char* scratch, size_t size) {
    for (LOADER_TEXT& t : loader_texts) {
        if (t.code != code) continue;
        if (t.taken) return t.text;
        break;
    }
    return format_windows_error(code, scratch, size);
}

// The text at address in the crashed process, at most size-1 bytes, read a
// byte at a time so that a text that ends just before an unreadable page is
// read whole (the texts are library and procedure names, a few dozen
// bytes); "(unknown)" when not even its first byte can be read.
const char* read_text(REPORT_READ read, void* context, const void* address, char* out, size_t size) {
    const char* p = (const char*)address;
    size_t used = 0;
    while (p && used + 1 < size) {
        char c;
        if (!read(context, p + used, &c, 1)) {
            if (used == 0) return "(unknown)";
            break;
        }
        if (!c) break;
        out[used++] = c;
    }
    if (!p) return "(unknown)";
    out[used] = 0;
    return out;
}

bool raised_by_diagnostics(const EXCEPTION_RECORD* r, DWORD code, ULONG_PTR kind) {
    return r->ExceptionCode == code && r->NumberParameters >= 2 && r->ExceptionInformation[0] == DIAG_RAISE_MARK &&
           r->ExceptionInformation[1] == kind;
}

// Registers of a suspended thread and its walk.  The context record is
// 16-byte aligned as GetThreadContext requires.
void walk_suspended_thread(HANDLE thread) {
    if (!thread) return;
    if (SuspendThread(thread) == (DWORD)-1) return;
    alignas(16) static CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
    if (GetThreadContext(thread, &ctx)) walk_with_context(thread, &ctx);
    // The thread is not resumed: the process ends with the report.
}

}  // namespace

const char* exception_name(unsigned long code) {
    switch (code) {
    case EXCEPTION_GUARD_PAGE: return "Guard Page Violation";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "Data Type Misalignment";
    case EXCEPTION_BREAKPOINT: return "Breakpoint Encountered";
    case EXCEPTION_SINGLE_STEP: return "Single Instruction Executed";
    case EXCEPTION_ACCESS_VIOLATION: return "Access Violation";
    case EXCEPTION_IN_PAGE_ERROR: return "In Page Error";
    case EXCEPTION_INVALID_HANDLE: return "Invalid Handle";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "Illegal Instruction";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "Noncontinuable Exception";
    case EXCEPTION_INVALID_DISPOSITION: return "Invalid Disposition";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "Array Bounds Exceeded";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "Float Denormal Operand";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "Divide by Zero";
    case EXCEPTION_FLT_INEXACT_RESULT: return "Float Inexact Result";
    case EXCEPTION_FLT_INVALID_OPERATION: return "Float Invalid Operation";
    case EXCEPTION_FLT_OVERFLOW: return "Float Overflow";
    case EXCEPTION_FLT_STACK_CHECK: return "Float Stack Check";
    case EXCEPTION_FLT_UNDERFLOW: return "Float Underflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "Integer Divide by Zero";
    case EXCEPTION_INT_OVERFLOW: return "Integer Overflow";
    case EXCEPTION_PRIV_INSTRUCTION: return "Privileged Instruction";
    case EXCEPTION_STACK_OVERFLOW: return "Stack Overflow";
    case CONTROL_C_EXIT: return "Ctrl+C Exit";
    case CPP_EXCEPTION_CODE: return "Out Of Memory (C++ Exception)";
    default: return "Unknown exception";
    }
}

const char* exception_reason(const EXCEPTION_RECORD* r) {
    if (raised_by_diagnostics(r, CPP_EXCEPTION_CODE, RAISED_CPP_OTHER)) return CPP_OTHER_REASON;
    if (raised_by_diagnostics(r, FATAL_APP_EXIT_CODE, RAISED_ABORT)) return ABORT_REASON;
    if (raised_by_diagnostics(r, FATAL_APP_EXIT_CODE, RAISED_PURE_VIRTUAL)) return PURE_VIRTUAL_REASON;
    return exception_name(r->ExceptionCode);
}

bool is_hardware_fault(unsigned long code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: case EXCEPTION_IN_PAGE_ERROR: case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION: case EXCEPTION_INT_DIVIDE_BY_ZERO: case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT: case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return true;
    default:
        return false;
    }
}

unsigned long crash_status_of(const EXCEPTION_RECORD* r) {
    if (raised_by_diagnostics(r, FATAL_APP_EXIT_CODE, RAISED_ABORT) ||
        raised_by_diagnostics(r, FATAL_APP_EXIT_CODE, RAISED_PURE_VIRTUAL))
        return FATAL_EXIT_STATUS;
    return r->ExceptionCode;
}

bool read_own_memory(void*, const void* address, void* out, size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), address, out, size, &done) && done == size;
}

void prepare_exception_texts() {
    for (LOADER_TEXT& t : loader_texts) {
        format_windows_error(t.code, t.text, sizeof t.text);
        t.taken = true;
    }
}

void print_exception_record_with(const EXCEPTION_RECORD* r, REPORT_READ read, void* read_context) {
    DWORD code = r->ExceptionCode;
    diag_write("- Unhandled Exception Record -\n");
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: {
        char detail[64] = "";
        if (r->NumberParameters == 2) {
            if (r->ExceptionInformation[0] == 0)
                format_text(detail, sizeof detail, "read attempt to address 0x%8.8X",
                            (unsigned)r->ExceptionInformation[1]);
            else if (r->ExceptionInformation[0] == 1)
                format_text(detail, sizeof detail, "write attempt to address 0x%8.8X",
                            (unsigned)r->ExceptionInformation[1]);
        }
        diag_printf("Reason: %s (0x%x) at address 0x%p %s\n\n", "Access Violation", (unsigned)EXCEPTION_ACCESS_VIOLATION,
                    r->ExceptionAddress, detail);
        break;
    }
    case STATUS_DLL_NOT_FOUND: case STATUS_ENTRYPOINT_NOT_FOUND: case STATUS_DLL_INIT_FAILED:
    case LOADER_MISSING_SYSTEM_FILE: {
        char scratch[1024];
        const char* text = loader_text(code, scratch, sizeof scratch);
        // The system's table may hold no text for these status codes
        // (Wine's has none): "(unknown error)" alone would leave the
        // report without the exception's code, so that case gets the
        // general reason line.
        if (strcmp(text, "(unknown error)") != 0) {
            diag_printf("%s\n\n", text);
            break;
        }
        diag_printf("Reason: %s (0x%x) at address 0x%p\n\n", exception_name(code), (unsigned)code,
                    r->ExceptionAddress);
        break;
    }
    case DELAY_LOAD_MODULE_NOT_FOUND: case DELAY_LOAD_PROC_NOT_FOUND: {
        DELAYLOAD_INFO info;
        bool have = r->NumberParameters >= 1 &&
                    read(read_context, (const void*)r->ExceptionInformation[0], &info, sizeof info);
        char dll_buf[256];
        const char* dll = have && info.target_dll ? read_text(read, read_context, info.target_dll, dll_buf,
                                                              sizeof dll_buf)
                                                  : "(unknown)";
        if (code == DELAY_LOAD_MODULE_NOT_FOUND) {
            diag_printf("Delay Load Failure: Attempting to load '%s' failed.\n\n", dll);
        } else {
            // An import by ordinal carries a number, not a name.
            char proc[256];
            if (have && info.proc.by_name && info.proc.name)
                read_text(read, read_context, info.proc.name, proc, sizeof proc);
            else
                format_text(proc, sizeof proc, "#%lu", have ? (unsigned long)info.proc.ordinal : 0UL);
            diag_printf("Delay Load Failure: Attempting to find '%s' in '%s' failed.\n\n", proc, dll);
        }
        break;
    }
    default:
        diag_printf("Reason: %s (0x%x) at address 0x%p\n\n", exception_reason(r), (unsigned)code,
                    r->ExceptionAddress);
    }
}

void write_crash_report(const CRASH_REPORT& r) {
    const DIAG_STATE& s = diagnostics_state();
    char date[16], clock_text[16];
    diag_timestamp(date, sizeof date, clock_text, sizeof clock_text);
    diag_write("\n\n");
    diag_write("********************\n");
    diag_write("\n\n");
    diag_printf("QUORL Windows Runtime Debugger Version %s\n", RUNTIME_DEBUGGER_VERSION);
    // The line above is the client protocol's and stays as readers of
    // reports know it; this one says which build of which program wrote the
    // report, which is what picks the debug file that names its frames.
    diag_printf("Program: %s, vorrin %s\n", r.program_name && r.program_name[0] ? r.program_name : "(unknown)",
                VORRIN_VERSION);
    if (r.about) diag_write(r.about);
    diag_write("\n\n");
    diag_printf("Dump Timestamp    : %s %s\n", date, clock_text);
    if (diagnostics_flag_on(DIAG_APPLICATION)) {
        diag_printf("Install Directory : %s\n", s.install_dir);
        diag_printf("Data Directory    : %s\n", s.data_dir);
        diag_printf("Project Symstore  : %s\n", s.symstore);
    }

    const char* dir = s.install_dir[0] ? s.install_dir : s.data_dir;
    bool engine_ready =
        (r.outside ? symbol_engine_start_for(r.process, r.program_path, dir, s.symstore, s.proxy_enabled,
                                             s.proxy_address)
                   : symbol_engine_start(dir, s.symstore, s.proxy_enabled, s.proxy_address)) == 0;
    if (engine_ready) symbol_engine_report();

    const PROCESS_COUNTERS& c = *r.counters;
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
        (int)(uint32_t)c.VirtualSize, (int)(uint32_t)c.PeakVirtualSize, (int)(uint32_t)c.PagefileUsage,
        (int)(uint32_t)c.PeakPagefileUsage, (int)(uint32_t)c.WorkingSetSize, (int)(uint32_t)c.PeakWorkingSetSize,
        (int)(uint32_t)c.PageFaultCount);

    bool dump_stacks = diagnostics_flag_on(DIAG_DUMP_CALLSTACK) && engine_ready;
    for (int i = 0; i < r.thread_count; i++) {
        DIAG_THREAD_ENTRY* e = &r.threads[i];
        if (e->thread_id == 0 || e->exempt) continue;
        print_thread_information(e);
        if (e->exception) print_exception_record_with(e->exception->ExceptionRecord, r.read, r.read_context);
        if (dump_stacks) {
            // The faulting thread's registers are those of its fault, also
            // when it is the one writing the report.
            if (e->exception)
                walk_with_context(e->thread_handle, e->exception->ContextRecord);
            else if (e->thread_id != r.reporting_thread)
                walk_suspended_thread(e->thread_handle);
        }
        diag_write("\n");
    }

    if (r.message_lock) WaitForSingleObject(r.message_lock, INFINITE);
    diag_write("\n*** Debug Message Dump ****\n");
    int messages = r.message_count ? r.message_count(r.message_context) : 0;
    for (int i = 0; i < messages; i++) {
        const CAPTURED_MESSAGE* m = r.message_at(r.message_context, i);
        if (!m) continue;
        char when[64];
        diag_time_text(m->timestamp, when, sizeof when);
        diag_printf("[%s] %s", when, m->text);
    }
    diag_write("\n\n");
    if (r.message_lock) ReleaseMutex(r.message_lock);

    const FOREGROUND_WINDOW& fg = *r.foreground;
    diag_printf(
        "*** Foreground Window Data ***\n    Window Name      : %s\n    Window Class     : %s\n  "
        "  Window Process ID: %x\n    Window Thread ID : %x\n\n",
        fg.window_name, fg.window_class, (unsigned)fg.process_id, (unsigned)fg.thread_id);
    diag_write("Exiting...\n");
    if (r.outside) symbol_engine_end_for();
}
