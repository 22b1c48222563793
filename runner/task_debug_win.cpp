// How a task's process is created and followed: see task_debug.h.
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "diagnostics/process_debugger.h"
#include "runner/job.h"
#include "runner/run.h"
#include "runner/task_debug.h"
#include "support/log.h"
#include "support/timeutil.h"
#include "support/winerror.h"

namespace {

// 0 until the first start, then the debugger thread's start result.
int debugger_state = -1;

// Starts the debugger thread on first use; true when it runs.  A failure
// is logged once, and the tasks then run without it.  VORRIN_NO_DEBUGGER=1
// in vorrin's environment switches it off for the whole run, as
// <no_debugger/> does for one task: for a PC whose security software
// objects to a debugger, and for the self-test's check that breaks
// containment on purpose (the debugger's end also ends what it follows).
bool debugger_available() {
    if (debugger_state < 0) {
        const char* off = getenv("VORRIN_NO_DEBUGGER");
        if (off && strcmp(off, "1") == 0) {
            char prefix[LOG_PREFIX_SIZE];
            log_printf("%s vorrin: the debugger is switched off (VORRIN_NO_DEBUGGER=1); tasks run without crash "
                       "reports written from outside\n",
                       log_prefix(prefix, sizeof prefix));
            debugger_state = 1;
            return false;
        }
        debugger_state = debugger_start();
        if (debugger_state != 0) {
            char prefix[LOG_PREFIX_SIZE];
            char text[512];
            log_printf("%s vorrin: the debugger thread cannot start (%s); tasks run without crash reports written "
                       "from outside\n",
                       log_prefix(prefix, sizeof prefix),
                       format_windows_error((unsigned long)debugger_state, text, sizeof text));
        }
    }
    return debugger_state == 0;
}

}  // namespace

std::string task_label(const TASK& task, const RUN& run) {
    const std::vector<TASK>& list = task.daemon ? run.job.daemons : run.job.tasks;
    size_t index = 0;
    for (size_t i = 0; i < list.size(); i++)
        if (&list[i] == &task) index = i;
    return std::string(task.daemon ? "daemon " : "task ") + std::to_string(index + 1) + " of " +
           std::to_string(list.size()) + " (" + task.application + ")";
}

bool create_task_process(const TASK& task, const RUN& run, const TASK_LAUNCH& launch, void* process_information,
                         unsigned long* error) {
    if (!task.no_debugger && debugger_available()) {
        std::string label = task_label(task, run);
        DEBUGGER_LAUNCH d;
        d.application = launch.program;
        d.command_line = launch.command;
        d.creation_flags = launch.flags;
        d.environment = launch.environment;
        d.directory = launch.directory;
        d.startup_info = launch.startup_info;
        d.inherit_handles = true;
        d.label = label.c_str();
        return debugger_create_process(d, process_information, error);
    }
    BOOL ok = CreateProcessW(launch.program, launch.command, NULL, NULL, TRUE, launch.flags, launch.environment,
                             launch.directory, (STARTUPINFOW*)launch.startup_info,
                             (PROCESS_INFORMATION*)process_information);
    *error = ok ? 0 : GetLastError();
    return ok != 0;
}
