// The replacing of the runner's own checkpoint file inside the runtime's
// critical section, and the line that a quit or an abort taken at its end
// gets (Windows tree only).
#include "runner/checkpoint.h"

#include <string.h>

#include "runner/progress.h"
#include "runner/run.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/files.h"

namespace {

// The run whose checkpoints are written: the runtime's exit notice has no
// other way to it.  Only the main thread writes checkpoints.
const RUN* g_checkpoint_run = nullptr;
bool g_checkpoint_written = false;  // whether the checkpoint being written reached its file

// A quit or abort that the runtime takes at the end of a checkpoint ends
// the process there, and the processes of the job with it: the line is
// written before.
void log_exit_in_checkpoint(const char* request, int status) {
    RUN_STOP stop = strcmp(request, "abort") == 0 ? RUN_STOP_ABORT : RUN_STOP_QUIT;
    if (g_checkpoint_run)
        log_stop(*g_checkpoint_run, stop, job_process_count(*g_checkpoint_run), status, false, g_checkpoint_written);
}

}  // namespace

void log_checkpoint_exits_of(const RUN& run) { g_checkpoint_run = &run; }

int write_checkpoint(int ntasks, double cpu_time) {
    quorl_begin_critical_section();
    int retval = write_checkpoint_file(CHECKPOINT_TEMP_FILE, ntasks, cpu_time);
    if (retval == 0) retval = quorl_rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE);
    // Always leaves the section, written or not; may end the process here.
    g_checkpoint_written = retval == 0;
    quorl_checkpoint_completed(log_exit_in_checkpoint);
    return retval;
}
