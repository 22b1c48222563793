// The polling loop of a running task and the task's checkpoint file
// (Windows tree only).
#include "runner/progress.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "runner/checkpoint.h"
#include "runner/job.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/log.h"
#include "support/utf8_win.h"
#include "support/timeutil.h"

namespace {

// Seconds since 1970 of a time in 100-ns units since 1601 (dtime's scale).
double unix_seconds(long long filetime) { return (double)filetime * 1e-7 - 11644473600.0; }

// Whether the task's checkpoint file shows a new checkpoint since the last
// look.  A change of its last-write time is one; so is a file seen for the
// first time with a time after the task's start (the task wrote it: a task
// that checkpoints once and is then killed keeps that checkpoint).  A file
// that was there before the task started (an earlier run's, an earlier
// task's) counts only from its next change.  A file system that stores
// times coarsely (FAT: 2 s) can make a file written just before the start
// look newer; that costs one checkpoint line too many, never a lost one.
bool new_task_checkpoint(TASK& task) {
    long long stamp = last_write_time(task.checkpoint_filename.c_str());
    if (stamp < 0) return false;
    TASK_PROCESS& p = task.process;
    bool changed = p.checkpoint_first_look ? unix_seconds(stamp) > p.start_time
                                           : stamp != p.last_checkpoint_mtime;
    p.checkpoint_first_look = false;
    p.last_checkpoint_mtime = stamp;
    return changed;
}

// The task's own fraction done, from its fraction-done file.  A file that
// was there when the task started (one outside the slot, which is never
// deleted, or one that could not be deleted) still holds an earlier run's
// or an earlier task's number: it counts as 0 until its last-write time
// changes, so that a restart does not show that old progress first and
// then fall back when the task writes its own.
double task_fraction_done(TASK& task) {
    TASK_PROCESS& p = task.process;
    const char* name = task.fraction_done_filename.c_str();
    if (p.stale_fraction_mtime >= 0) {
        if (last_write_time(name) == p.stale_fraction_mtime) return 0;
        p.stale_fraction_mtime = -1;
    }
    return read_fraction_done(name);
}

}  // namespace

void log_stop(const RUN& run, RUN_STOP stop, int processes, int status, bool ended, bool checkpoint_written) {
    char prefix[LOG_PREFIX_SIZE];
    const char* what = stop == RUN_STOP_QUIT    ? "quit requested by the client"
                       : stop == RUN_STOP_ABORT ? "abort requested by the client"
                                                : "client lost";
    int ntasks = (int)run.job.tasks.size();
    std::string task = "no task";
    if (run.current_task >= 0 && run.current_task < ntasks) {
        task = "task " + std::to_string(run.current_task + 1) + " of " + std::to_string(ntasks) + " (" +
               run.job.tasks[run.current_task].application + ")";
    }
    // The daemons that were started: a request before their start ended none.
    size_t daemons = 0;
    for (const TASK& d : run.job.daemons) daemons += d.process.pid != 0;
    char resume[160];
    if (stop == RUN_STOP_ABORT) {
        // An aborted job is over for the client: it is never started again,
        // so no later start resumes it, whatever the checkpoint holds.
        snprintf(resume, sizeof resume, "the job is aborted: the client does not start it again");
    } else if (!run.stop_next.empty()) {
        snprintf(resume, sizeof resume, "the next start %s", run.stop_next.c_str());
    } else if (!checkpoint_written) {
        snprintf(resume, sizeof resume, "the checkpoint could not be written: the next start resumes from the one before");
    } else if (run.current_task >= 0) {
        snprintf(resume, sizeof resume, "the next start resumes at task %d of %d with %.1f s CPU from the checkpoint",
                 run.current_task + 1, ntasks, run.checkpoint_cpu);
    } else {
        snprintf(resume, sizeof resume, "the next start resumes from the checkpoint");
    }
    std::string during = ended ? "" : " during a checkpoint";
    if (!run.stop_during.empty()) during = " during " + run.stop_during;
    log_printf("%s vorrin: %s%s: %s %s and %zu daemon%s, %d process%s in all; exiting with %d, %s\n",
               log_prefix(prefix, sizeof prefix), what, during.c_str(), ended ? "ended" : "ending",
               task.c_str(), daemons,
               daemons == 1 ? "" : "s", processes, processes == 1 ? "" : "es", status, resume);
    fflush(stderr);
}

RUN_STOP client_stop_request() {
    RUNTIME_STATUS status;
    quorl_get_status(status);
    return status.abort_requested ? RUN_STOP_ABORT
           : status.quit_requested ? RUN_STOP_QUIT
           : status.client_lost    ? RUN_STOP_CLIENT_LOST
                                   : RUN_STOP_NONE;
}

bool stop_before_start(RUN& run) {
    RUN_STOP stop = client_stop_request();
    if (stop == RUN_STOP_NONE) return false;
    run.stop = stop;
    run.stop_processes = job_process_count(run);
    return true;
}

bool archive_step_stopped() {
    RUNTIME_STATUS status;
    quorl_early_status(status);
    return status.quit_requested || status.abort_requested || status.client_lost;
}

// Applies the client's requests to the task: false when the run must end
// (quit, abort, a lost client; run.stop says which, and the task is ended
// then); suspend and resume are passed on to the whole run.  While the run
// is suspended every call looks again, so that a process started meanwhile
// (by a thread that ran until it was held, or one whose suspension was
// under way) is held too.
static bool follow_client(RUN& run, TASK& task) {
    RUN_STOP stop = client_stop_request();
    if (stop != RUN_STOP_NONE) {
        run.stop = stop;
        run.stop_processes = job_process_count(run);
        task.kill();
        return false;
    }
    RUNTIME_STATUS status;
    quorl_get_status(status);
    if (status.suspended) {
        if (!task.process.suspended) {
            task.suspend(run);
        } else {
            hold_job_processes(run);
        }
    } else if (task.process.suspended || job_processes_held(run)) {
        task.resume(run);
    }
    return true;
}

// One pass a second: the report, the fraction done, the CPU time and the
// task's checkpoint.  Between passes the loop waits on the task's process
// and on the runtime's request event together: a request of the client
// (suspend, resume, quit, abort, its loss) is applied as soon as the
// runtime has taken it from the channel, and a task that ends starts the
// next one at once, while the report stays once a second.
RUN_END poll_task_loop(RUN& run, TASK& task, int index, int* status) {
    void* requests = quorl_request_event();
    for (;;) {
        double pass_start = dtime();
        if (!follow_client(run, task)) return run_exit(0);

        double f = 0;
        if (!task.fraction_done_filename.empty()) f = task_fraction_done(task);
        double fraction = job_fraction_done(run, f, task.weight);

        double cpu = task.cpu_time(run);
        quorl_report_app_status(cpu + task.process.starting_cpu, run.checkpoint_cpu, fraction);

        if (!task.checkpoint_filename.empty() && new_task_checkpoint(task)) {
            cpu = task.cpu_time(run, true);
            run.checkpoint_cpu = cpu + task.process.starting_cpu;
            write_checkpoint(index, run.checkpoint_cpu);
        }

        for (;;) {
            TASK_WAIT w = task.wait(pass_start + 1.0 - dtime(), requests);
            if (w != TASK_WAIT_WOKEN) break;
            if (!follow_client(run, task)) return run_exit(0);
        }
        if (task.poll(run, *status)) return run_go_on();
    }
}
