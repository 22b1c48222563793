// Child processes of the runner: what task_win.cpp provides besides the TASK
// operations declared with the record itself (Windows tree only).
#pragma once
#include <string>

struct TASK;

// Buffer sizes of a launch: the application name must fit 256 bytes and the
// executable path 1024, terminator included.  Longer ones are refused.
enum { APP_NAME_MAX = 256, APP_PATH_MAX = 1024 };

// Opens path for a child's standard stream: mode "r" reads an existing file
// (shared for reading), mode "a" appends to a file that is created when
// missing (shared for reading and writing; every write lands at the end, so
// several writers can share the file).  The handle is inheritable
// and owned by the caller.  Any other mode, and any failure, give null or the
// system's invalid-handle value; callers treat both as failure.
void* open_redirect_file(const char* path, const char* mode);

// The command that CreateProcessA parses for an executable path (already with
// backslashes) and its argument text.  Batch files (".bat"/".cmd", exact case)
// go through "cmd.exe /c"; see task_win.cpp for the extra quotes.
std::string build_task_command(const std::string& path, const std::string& command_line);
// True for a path that ends in ".bat" or ".cmd" (exact case): run through cmd.exe.
bool is_batch_file(const std::string& path);

// Set by main once the client runtime has been started: from then on the
// runner leaves through runtime_exit, which releases the slot lock.
extern bool runner_runtime_started;

// The runner's plain exit (no final status, no finish marker): through
// runtime_exit once the runtime runs, through the C library's exit before.
[[noreturn]] void runner_exit(int status);
