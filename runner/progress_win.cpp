// The polling loop of a running task, the task's checkpoint file, and the
// replacing of the runner's own checkpoint file (Windows tree only).
#include "runner/progress.h"

#include <stdio.h>

#include "runner/checkpoint.h"
#include "runner/job.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/timeutil.h"

int write_checkpoint(int ntasks, double cpu_time) {
    quorl_begin_critical_section();
    int retval = write_checkpoint_file(CHECKPOINT_TEMP_FILE, ntasks, cpu_time);
    if (retval == 0) retval = quorl_rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE);
    // Always leaves the section, written or not; may end the process here.
    quorl_checkpoint_completed();
    return retval;
}

// Applies the client's requests to the task: false when the run must end
// (quit, abort, a lost client; the task is ended then); suspend and resume
// are passed on when they change the task's state.
static bool follow_client(const RUN& run, TASK& task) {
    RUNTIME_STATUS status;
    quorl_get_status(status);
    if (status.client_lost || status.quit_requested || status.abort_requested) {
        task.kill();
        return false;
    }
    if (status.suspended && !task.process.suspended) {
        task.suspend(run.job.daemons);
    } else if (!status.suspended && task.process.suspended) {
        task.resume(run.job.daemons);
    }
    return true;
}

// One pass a second.  The pause between passes ends early when the task's
// process ends, so the next task starts at once instead of up to a second
// later; the CPU account is sampled at every pass, since what a process used
// after its last sample is lost once it has ended.
RUN_END poll_task_loop(RUN& run, TASK& task, int index, int* status) {
    for (;;) {
        double pass_start = dtime();
        if (!follow_client(run, task)) return run_exit(0);

        double f = 0;
        if (!task.fraction_done_filename.empty()) {
            f = read_fraction_done(task.fraction_done_filename.c_str());
        }
        double fraction = job_fraction_done(run, f, task.weight);

        double cpu = task.cpu_time();
        quorl_report_app_status(cpu + task.process.starting_cpu, run.checkpoint_cpu, fraction);

        if (!task.checkpoint_filename.empty()) {
            PATH_STAT st;
            if (stat_path(task.checkpoint_filename.c_str(), st)) {
                long long mtime = st.mtime;
                bool changed = !task.process.checkpoint_first_look && mtime != task.process.last_checkpoint_mtime;
                task.process.checkpoint_first_look = false;
                task.process.last_checkpoint_mtime = mtime;
                if (changed) {
                    cpu = task.cpu_time();
                    run.checkpoint_cpu = cpu + task.process.starting_cpu;
                    write_checkpoint(index, run.checkpoint_cpu);
                }
            }
        }

        task.wait(pass_start + 1.0 - dtime());
        if (task.poll(*status)) return run_go_on();
    }
}
