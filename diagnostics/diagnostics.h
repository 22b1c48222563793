// Diagnostics set-up (Windows tree only): redirection of standard error and
// standard output into files of the working directory, the order in which
// the crash machinery (thread registry, exception monitor, debug-output
// monitor) is started and stopped, the C runtime's invalid-parameter handler,
// and the per-installation facts that crash reports print and the symbol
// engine uses.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Bits of the flag word.  Bits not listed here (0x2, 0x4, 0x200, ...) are
// accepted and ignored.
enum {
    DIAG_DUMP_CALLSTACK   = 0x1,     // the crash report walks the stack of each thread
    DIAG_ARCHIVE_STDERR   = 0x8,     // at start copy the stderr ".txt" file over its ".old" file
    DIAG_ARCHIVE_STDOUT   = 0x10,    // the same for stdout
    DIAG_REDIRECT_STDERR  = 0x20,    // reopen stderr on its ".txt" file for appending, unbuffered
    DIAG_REDIRECT_STDOUT  = 0x40,    // reopen stdout on its ".txt" file for appending
    DIAG_OVERWRITE_STDERR = 0x80,    // reopen stderr on its ".txt" file truncated, unbuffered
    DIAG_OVERWRITE_STDOUT = 0x100,   // reopen stdout on its ".txt" file truncated
    DIAG_APPLICATION      = 0x1000,  // a client application: read init data and install dir
    DIAG_HISTORICAL_BITS  = 0x206,   // 0x2, 0x4, 0x200: set by the runtime's word of old, read by nobody
};

// The word the client runtime starts the diagnostics with: call stacks, and
// standard error appended to stderr.txt (standard output left alone,
// nothing archived); with the historical bits it is 0x227, the word
// docs/diagnostics.md names.
enum { DIAG_RUNTIME_FLAGS = DIAG_DUMP_CALLSTACK | DIAG_REDIRECT_STDERR | DIAG_HISTORICAL_BITS };
static_assert(DIAG_RUNTIME_FLAGS == 0x227, "the runtime's flag word as docs/diagnostics.md gives it");

enum {
    DIAG_PATH_MAX = 4096,  // file names and directories in DIAG_STATE
    DIAG_TEXT_MAX = 256,   // symbol store URL and proxy address
    DIAG_NAME_MAX = 1024,  // the program's file name (255 UTF-16 units of a name take at most 765 bytes)
};

// The diagnostics' process-wide state: written by diagnostics_start (and
// `aborted` by the exception monitor), read by the crash report.
struct DIAG_STATE {
    bool started;                          // set by diagnostics_start, cleared by diagnostics_shutdown
    int32_t flags;                         // the flag word as passed to diagnostics_start
    char stdout_txt[DIAG_PATH_MAX];        // stdout prefix + ".txt"
    char stdout_old[DIAG_PATH_MAX];        // stdout prefix + ".old"
    char stderr_txt[DIAG_PATH_MAX];        // stderr prefix + ".txt"
    char stderr_old[DIAG_PATH_MAX];        // stderr prefix + ".old"
    char data_dir[DIAG_PATH_MAX];          // client data directory from init_data.xml; may be empty
    char install_dir[DIAG_PATH_MAX];       // client installation directory from the registry; may be empty
    char symstore[DIAG_TEXT_MAX];          // project symbol store URL from init_data.xml; may be empty
    bool proxy_enabled;                    // init_data.xml says an HTTP proxy is used
    char proxy_address[DIAG_TEXT_MAX];     // "host:port" of that proxy
    char program_name[DIAG_NAME_MAX];      // the running program's file name without its folder (UTF-8); may be empty
    volatile bool aborted;                 // the client asked for an abort (exit code -197)
};

// Starts the diagnostics of a client application with `flags | DIAG_APPLICATION`,
// streams "stdout" and "stderr".  Result as diagnostics_start.
int quorl_start_diagnostics(int32_t flags);

// 0; -178 when already started or when append and overwrite are asked for
// the same stream (then `started` stays set and nothing else is done);
// -108 when a stream cannot be reopened (later steps are not run).
int diagnostics_start(int32_t flags, const char* stdout_prefix, const char* stderr_prefix);

// True between diagnostics_start and diagnostics_shutdown.
bool diagnostics_started();

// The flag word and-ed with mask.
int32_t diagnostics_flag_on(int32_t mask);

// The aborted mark (set by diagnostics_mark_aborted, exception_monitor.h).
// The other facts are read from diagnostics_state().
bool diagnostics_aborted();

// Stops the monitors and empties the thread registry; always 0.  The
// redirected streams stay open.
int diagnostics_shutdown();

// The C runtime's invalid-parameter handler: writes the two "ERROR:" lines to
// standard error and raises a breakpoint (which the exception monitor turns
// into a crash report).  Texts may be null; they are wide strings as the C
// runtime passes them.
void invalid_parameter_report(const wchar_t* expression, const wchar_t* function,
                              const wchar_t* file, unsigned int line, uintptr_t reserved);

// Reads the facts of an init_data document (quorl_dir as data_dir, symstore,
// and the HTTP proxy of proxy_info) from path into the given state, with the
// records reader (parse_init_data_file), whose messages about a malformed
// document go to standard error.  A document that does not parse to its end
// gives what was read before the fault; a missing file leaves the fields
// empty.  Split out of diagnostics_start so that it can be tested on its own.
// The diagnostics start before the runtime reads the same file, so they read
// it themselves.
void diagnostics_read_init_data(const char* path, DIAG_STATE& state);

// The running program's file name without its folder, in UTF-8, into out
// (vorrin.exe, or whichever program links the diagnostics): what the crash
// report names as the program.  True when it fits; false, with out empty
// and a line on standard error, when the system does not give it or it
// does not fit len bytes.  Called by diagnostics_start, outside the crash
// path: the report only prints the copy in DIAG_STATE.
bool read_program_name(char* out, size_t len);

// The process-wide state (read-only use outside the diagnostics).
const DIAG_STATE& diagnostics_state();

// The Windows version that the system reports to this process (GetVersionExW):
// true with major and minor set, false when the query fails (both then 0).
// Without a manifest that names the newer systems, Windows 8.1 and later
// report 6.2; Wine reports the version its prefix is set to (10.0 by
// default).  A 64-bit process runs on 5.2 (XP x64) or later, always of the
// NT family.
bool reported_windows_version(unsigned long& major, unsigned long& minor);
