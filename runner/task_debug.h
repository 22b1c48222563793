// How a task's process is created and followed (Windows tree only): through
// vorrin's debugger thread (diagnostics/process_debugger.h), which then
// follows it and every process it starts, writes the crash report of any of
// them from outside, and turns their debug-output strings into lines of
// stderr.txt; or, for a task with <no_debugger/> (or when the debugger
// thread cannot run), directly, as without it.
#pragma once
#include <string>

struct RUN;
struct TASK;

// What creating the process takes, as CreateProcessW takes it (the system's
// types as void*: STARTUPINFOW*, PROCESS_INFORMATION*).
struct TASK_LAUNCH {
    const wchar_t* program;     // the executable (cmd.exe for a batch file)
    wchar_t* command;           // the command line
    unsigned long flags;        // creation flags
    void* environment;          // null: vorrin's
    const wchar_t* directory;   // null: vorrin's
    void* startup_info;         // STARTUPINFOW*
};

// Creates task's process (CreateProcessW with handle inheritance, or its
// debugger-thread form); true with *process_information filled (the handles
// are the caller's), false with *error the system's error code.
bool create_task_process(const TASK& task, const RUN& run, const TASK_LAUNCH& launch, void* process_information,
                         unsigned long* error);

// How the log and the crash reports name the task: "task 2 of 3
// (worker.exe)", "daemon 1 of 1 (server.exe)".
std::string task_label(const TASK& task, const RUN& run);
