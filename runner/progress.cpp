// The polling loop of a running task, the task's fraction-done and checkpoint
// files, and the runner's own checkpoint file (Windows tree only).
#include "runner/progress.h"

#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

#include "runner/job.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/errors.h"
#include "support/timeutil.h"

double checkpoint_cpu = 0;
double total_weight = 0;
double weight_completed = 0;

// Writes the line into the temporary file and forces it to disk, so that the
// rename that follows never publishes a file whose data is still in flight.
// 0, or -103 when any step failed (the temporary file is then not used).
static int write_checkpoint_temp(int ntasks, double cpu_time) {
    FILE* f = fopen(CHECKPOINT_TEMP_FILE, "w");
    if (!f) return ERR_WRITE_FAILED;
    int retval = 0;
    if (fprintf(f, "%d %f\n", ntasks, cpu_time) < 0 || fflush(f) != 0) retval = ERR_WRITE_FAILED;
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(f));
    if (retval == 0 && h != INVALID_HANDLE_VALUE && !FlushFileBuffers(h)) retval = ERR_WRITE_FAILED;
    if (fclose(f) != 0) retval = ERR_WRITE_FAILED;
    return retval;
}

void write_checkpoint(int ntasks, double cpu_time) {
    quorl_begin_critical_section();
    if (write_checkpoint_temp(ntasks, cpu_time) == 0) {
        quorl_rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE);
    }
    // Always leaves the section, written or not; may end the process here.
    quorl_checkpoint_completed();
}

int read_checkpoint(int& ntasks, double& cpu_time) {
    ntasks = 0;
    cpu_time = 0;
    FILE* f = fopen(CHECKPOINT_FILE, "r");
    if (!f) return ERR_OPEN_FAILED;
    int n = 0;
    double cpu = 0;
    if (fscanf(f, "%d %lf", &n, &cpu) == 2) {
        ntasks = n;
        cpu_time = cpu;
    }
    fclose(f);
    return 0;
}

double read_fraction_done(const char* name) {
    FILE* f = fopen(name, "r");
    if (!f) return 0;
    // Only the tail matters: the task appends its progress line by line.  On
    // a file shorter than 32 bytes the seek fails and reading starts at 0.
    fseek(f, -32, SEEK_END);
    double value = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        double v;
        // A "nan" piece is a number to sscanf but no progress: passed over.
        if (sscanf(line, "%lf", &v) == 1 && v == v) value = v;
    }
    fclose(f);
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    return value;
}

double job_fraction_done(double task_fraction, double weight) {
    // A job whose tasks all weigh nothing has no measurable progress; 0 is
    // reported until quorl_finish reports 1, never a value that is no number.
    if (total_weight <= 0) return 0;
    return task_fraction * weight / total_weight + weight_completed / total_weight;
}

void poll_client_status(TASK& task) {
    RUNTIME_STATUS status;
    quorl_get_status(status);
    if (status.client_lost || status.quit_requested || status.abort_requested) {
        task.kill();
        end_job_processes();
        runner_exit(0);
    }
    if (status.suspended && !task.suspended) {
        task.suspend();
    } else if (!status.suspended && task.suspended) {
        task.resume();
    }
}

// One pass a second.  The pause between passes ends early when the task's
// process ends, so the next task starts at once instead of up to a second
// later; the CPU account is sampled at every pass, since what a process used
// after its last sample is lost once it has ended.
int poll_task_loop(TASK& task, int index) {
    int status = 0;
    for (;;) {
        double pass_start = dtime();
        poll_client_status(task);

        double f = 0;
        if (!task.fraction_done_filename.empty()) {
            f = read_fraction_done(task.fraction_done_filename.c_str());
        }
        double fraction = job_fraction_done(f, task.weight);

        double cpu = task.cpu_time();
        quorl_report_app_status(cpu + task.starting_cpu, checkpoint_cpu, fraction);

        if (!task.checkpoint_filename.empty()) {
            struct _stat64 st;
            if (_stat64(task.checkpoint_filename.c_str(), &st) == 0) {
                long long mtime = (long long)st.st_mtime;
                bool changed = !task.checkpoint_first_look && mtime != task.last_checkpoint_mtime;
                task.checkpoint_first_look = false;
                task.last_checkpoint_mtime = mtime;
                if (changed) {
                    cpu = task.cpu_time();
                    checkpoint_cpu = cpu + task.starting_cpu;
                    write_checkpoint(index, checkpoint_cpu);
                }
            }
        }

        task.wait(pass_start + 1.0 - dtime());
        if (task.poll(status)) return status;
    }
}
