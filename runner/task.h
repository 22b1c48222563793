// Child processes of the runner: what task_win.cpp provides besides the TASK
// operations declared with the record itself (Windows tree only).
#pragma once
#include <string>
#include <vector>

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

// The runner's containment.  Every task and daemon runs in a job of its own
// inside one job of the whole run, which ends every process left in it when
// the runner ends, however that happens.  Where the system refuses job
// objects (or the environment variable VORRIN_NO_JOB_OBJECTS is 1), one
// line says so and processes are followed by their parent ids.
//
// start_containment: creates the run's job (call once, before the daemons).
void start_containment();
// Kills every daemon with every process it started.
void kill_daemons(std::vector<TASK>& daemons);
// Ends every process of the run (tasks, their orphans, daemons) and waits
// until they are gone, so that none holds a file of the slot open.
void end_job_processes(std::vector<TASK>& daemons);
// CPU seconds of every process of the run so far, ended ones included;
// sampled anew at each call, never decreasing.
double job_cpu_seconds();
// How many processes of the run are alive now (tasks, their orphans,
// daemons), from the run's job, or without jobs from the runner's
// descendants by parent id.
int job_process_count();
