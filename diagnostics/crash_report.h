// The text of a crash report (Windows tree only), one for both ways a report
// is written: inside the crashed process (exception_monitor.h, for programs
// run on their own and for vorrin itself) and from outside it, by the
// process that follows it (outside_report.h, vorrin for its tasks).  Both
// give the same sections with the same texts; what differs is where the
// threads, the memory and the kept messages come from.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct _EXCEPTION_RECORD;
struct CAPTURED_MESSAGE;
struct DIAG_THREAD_ENTRY;
struct FOREGROUND_WINDOW;
struct PROCESS_COUNTERS;

// The exception code an uncaught C++ exception is reported with, and so the
// exit status it ends the process with: the code the system's C++
// exceptions carry.
enum : unsigned long { CPP_EXCEPTION_CODE = 0xE06D7363 };

// Codes the report gives a reason of its own.
enum : unsigned long {
    // The delay-load helper's two failures: the library, or a function of
    // it, could not be found.
    DELAY_LOAD_MODULE_NOT_FOUND = 0xC06D007E,
    DELAY_LOAD_PROC_NOT_FOUND = 0xC06D007F,
    // The loader's fourth code beside STATUS_DLL_NOT_FOUND,
    // STATUS_ENTRYPOINT_NOT_FOUND and STATUS_DLL_INIT_FAILED, which only the
    // native status header defines.
    LOADER_MISSING_SYSTEM_FILE = 0xC0000143,
};

// The code the diagnostics raise for a program that ends itself by abort()
// or SIGABRT, or by a call of a pure virtual function (the system's status
// of a fatal application exit), with the two parameters below.  Such a
// crash ends with FATAL_EXIT_STATUS, the status abort() gives without the
// diagnostics, so that a report does not change how the run ends.
enum : unsigned long { FATAL_APP_EXIT_CODE = 0x40000015 };
enum { FATAL_EXIT_STATUS = 3 };

// First parameter of the exceptions the diagnostics raise themselves, and
// the kinds their second parameter names.  The mark sets them apart from
// the same codes raised by other code, which keep their usual reasons.
enum : unsigned long { DIAG_RAISE_MARK = 0x56524E43 };
enum {
    RAISED_CPP_OUT_OF_MEMORY = 1,  // CPP_EXCEPTION_CODE: an uncaught std::bad_alloc
    RAISED_CPP_OTHER = 2,          // CPP_EXCEPTION_CODE: any other, or std::terminate without one
    RAISED_ABORT = 3,              // FATAL_APP_EXIT_CODE: abort() or raise(SIGABRT)
    RAISED_PURE_VIRTUAL = 4,       // FATAL_APP_EXIT_CODE: a pure virtual function called
};

// The name of an exception code in the report's table ("Access Violation",
// ..., "Unknown exception").
const char* exception_name(unsigned long code);
// The reason an exception record gives: the table's name of its code, or
// the diagnostics' own reason for an exception they raised.
const char* exception_reason(const _EXCEPTION_RECORD* record);
// The exit status a crash with this record ends the process with: the
// exception code, or FATAL_EXIT_STATUS for a marked FATAL_APP_EXIT_CODE.
unsigned long crash_status_of(const _EXCEPTION_RECORD* record);
// Whether the code is one of the processor's faults (an access violation, a
// bad instruction, a division by zero, ...), as opposed to an exception a
// program raised.
bool is_hardware_fault(unsigned long code);

// Reads size bytes at address of the crashed process into out; false when
// they cannot be read.  A record's parameters point into that process.
typedef bool (*REPORT_READ)(void* context, const void* address, void* out, size_t size);
// Reads this process's own memory, through the system (a bad address gives
// false instead of a second fault).
bool read_own_memory(void* context, const void* address, void* out, size_t size);

// Takes the texts of the system's messages that the exception block prints
// for 0xC0000135, 0xC0000139, 0xC0000142 and 0xC0000143, so that a report
// needs no call that formats a message (FormatMessage allocates).  Called
// when the diagnostics start; without it the block formats them then.
void prepare_exception_texts();

// Writes the "- Unhandled Exception Record -" block of record; pointers in
// its parameters are read with read.
void print_exception_record_with(const _EXCEPTION_RECORD* record, REPORT_READ read, void* read_context);

// What a report is written from.
struct CRASH_REPORT {
    bool outside;                         // written by another process than the crashed one
    void* process;                        // the crashed process (handle), for the symbol engine
    uint32_t process_id;                  // its id
    const char* program_name;             // its program's file name, UTF-8 ("(unknown)" when empty)
    const char* program_path;             // its program's full path, UTF-8 (outside only; may be empty)
    const char* about;                    // lines after the program line (outside: who wrote it, which process); may be null
    DIAG_THREAD_ENTRY* threads;           // its threads, in report order; exempt ones and id 0 get no block
    int thread_count;
    uint32_t reporting_thread;            // the thread writing the report, never suspended (0: none of them)
    const PROCESS_COUNTERS* counters;     // the process's counters
    const FOREGROUND_WINDOW* foreground;  // the window in the foreground
    // The kept debug messages, oldest first: message_count of them, each
    // given by message_at; message_lock (a mutex) is held while they are
    // read, when not null.
    int (*message_count)(void* context);
    const CAPTURED_MESSAGE* (*message_at)(void* context, int index);
    void* message_context;
    void* message_lock;
    REPORT_READ read;                     // reads the crashed process's memory
    void* read_context;
};

// Writes the report from its header to "Exiting...": header, symbol engine
// and modules, process statistics, a block per thread with its stack, the
// kept debug messages, the foreground window.  A thread without an
// exception is suspended for its walk (and not resumed: the process ends
// with the report).
void write_crash_report(const CRASH_REPORT& report);
