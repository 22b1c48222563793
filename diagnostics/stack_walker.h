// Stack walker and symbol loading (Windows tree only): loads dbghelp.dll,
// symsrv.dll, srcsrv.dll and version.dll by name when a crash report is
// written, composes the symbol search path, lists the modules and walks a
// thread's stack from a saved register context.  The process it reads is
// this one (the report written inside a crashed process) or another one,
// through its handle (the report written from outside).  One report at a
// time uses it: the engine lock serialises them.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct _CONTEXT;

// Where symbols are fetched from when a project symbol store is configured.
// Defaults below; each can be replaced through the environment variable
// named next to it (read when the search path is composed).
#define DIAG_PUBLIC_SYMBOL_SERVER_DEFAULT "https://msdl.microsoft.com/download/symbols"
#define DIAG_PUBLIC_SYMBOL_SERVER_ENV "VORRIN_PUBLIC_SYMBOL_SERVER"
// No maker's store is operated, so none is configured by default: an empty
// value leaves its search-path entry out.
#define DIAG_MAKER_SYMBOL_STORE_DEFAULT ""
#define DIAG_MAKER_SYMBOL_STORE_ENV "VORRIN_MAKER_SYMBOL_STORE"

enum { SYMBOL_PATH_MAX = 8096 };

// Everything the search path is composed from; filled by the engine from the
// process (current directory, executable, environment, settings) and by the
// tests directly.
struct SYMBOL_PATH_INPUTS {
    const char* current_dir;        // may be empty
    const char* executable_path;    // full file name of the executable
    const char* nt_symbol_path;     // "_NT_SYMBOL_PATH", null when unset
    const char* nt_alt_symbol_path; // "_NT_ALT_SYMBOL_PATH", null when unset
    bool application;               // DIAG_APPLICATION is set
    const char* symstore;           // project symbol store, may be empty
    const char* public_server;      // Microsoft's public symbol server URL
    const char* maker_store;        // the maker's symbol store URL
};

// The executable's directory: path cut at its last '\', '/' or ':' (a ':'
// stays, another separator is dropped; empty without one or with it first).
void executable_directory(const char* path, char* out, size_t len);
// Composes the search path into out (cut to len-1).
void compose_symbol_search_path(const SYMBOL_PATH_INPUTS& in, char* out, size_t len);
// The two URL settings: the environment variable's value when set and not
// empty, else the default.
const char* public_symbol_server();
const char* maker_symbol_store();

// Readies the engine for this process: 0 when it is ready (also when it
// already was), 1 otherwise.  The libraries are loaded once, from dir
// (the client's installation or data directory), else by bare name.
int symbol_engine_start(const char* dir, const char* symstore, bool proxy_enabled,
                        const char* proxy_address);
// Readies the engine for another process: process is its handle (read and
// query rights), executable_path its program (UTF-8), which the search
// path's executable directory comes from.  A target of an earlier call is
// let go first.  0 when ready, 1 otherwise.
int symbol_engine_start_for(void* process, const char* executable_path, const char* dir, const char* symstore,
                            bool proxy_enabled, const char* proxy_address);
// Lets the other process go (the library's records of its modules are
// freed); the engine is not ready until the next start.  Nothing happens
// when the target is this process.
void symbol_engine_end_for();
// Takes the engine lock and keeps it (a report of this process that stops
// every other thread takes it first, so that none is stopped inside the
// library); false when the engine was never loaded (there is no lock).
bool symbol_engine_enter();
// Writes the engine version, search path and module list; 0, or 1 when the
// engine is not ready.
int symbol_engine_report();
// Writes the registers and the call stack of thread from context.  The
// context is copied first, so the caller's record is not changed.
void walk_with_context(void* thread, const _CONTEXT* context);
// Name of a symbol type code ("-nosymbols-", "COFF", ..., "symtype=%ld").
void symbol_type_name(long type, char* out, size_t len);
