// Entry point and task sequence of vorrin.exe: reads the job, resumes from the
// runner's checkpoint, starts the client runtime and the daemons, then runs
// the ordinary tasks one after another and ends with one exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "records/init_data.h"
#include "runner/archives.h"
#include "runner/job.h"
#include "runner/progress.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/strings.h"
#include "support/timeutil.h"

namespace runner {

// Number of tasks that earlier runs finished (from the checkpoint file).
static int ntasks_completed = 0;

// "--nthreads N" anywhere after the program name; a "--nthreads" that is the
// last word has no value and is ignored.
static void scan_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--nthreads") != 0) continue;
        if (i + 1 >= argc) break;
        nthreads = (int)strtol(argv[i + 1], NULL, 10);
        i++;
    }
}

// Starts every daemon in file order; at the first failure the ones already
// running are ended and the run finishes with that code.
static void start_daemons(int argc, char** argv) {
    for (TASK& daemon : job_desc.daemons) {
        int retval = daemon.run(argc, argv);
        if (retval) {
            char prefix[LOG_PREFIX_SIZE];
            fprintf(stderr, "%s start_daemons(): %d\n", log_prefix(prefix, sizeof prefix), retval);
            end_job_processes();
            quorl_finish(retval);
        }
    }
}

static void run_task(TASK& task, int index, int argc, char** argv) {
    char prefix[LOG_PREFIX_SIZE];
    task.starting_cpu = checkpoint_cpu;
    int retval = task.run(argc, argv);
    if (retval) {
        end_job_processes();
        quorl_finish(retval);
    }
    int status = 0;
    // A task that ended at once is seen here, before any waiting.
    if (!task.poll(status)) status = poll_task_loop(task, index);
    if (status != 0) {
        fprintf(stderr, "%s app exit status: 0x%x\n", log_prefix(prefix, sizeof prefix),
                (unsigned)status);
        end_job_processes();
        quorl_finish(195);
    }
    checkpoint_cpu = task.final_cpu_time + task.starting_cpu;
    // All weights 0: no measurable progress (quorl_finish reports 1 at the end).
    double fraction = total_weight > 0 ? (weight_completed + task.weight) / total_weight : 0;
    quorl_report_app_status(checkpoint_cpu, checkpoint_cpu, fraction);
    write_checkpoint(index + 1, checkpoint_cpu);
}

// Never returns: every path ends in quorl_finish or the runner's plain exit.
[[noreturn]] static void main(int argc, char** argv) {
    char prefix[LOG_PREFIX_SIZE];
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    scan_command_line(argc, argv);

    int retval = read_job_file();
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n", log_prefix(prefix, sizeof prefix), retval);
        quorl_finish(retval);
    }

    unzip_inputs();

    if (read_checkpoint(ntasks_completed, checkpoint_cpu) != 0 &&
        !job_desc.zip_output.zipfilename.empty()) {
        // First start of a job with an output archive: the checkpoint file
        // marks the file list as taken, so a restart keeps it.  The list is
        // written first (naming the checkpoint file, which follows at once):
        // a runner stopped between the two steps then finds no checkpoint
        // and records the list again, instead of finding a checkpoint
        // without a list and packing every file of the slot at the end.
        write_initial_file_list();
        write_checkpoint(0, 0.0);
    }

    RUNTIME_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.owns_slot = 1;
    options.watch_client = 1;
    options.read_control = 1;
    // A quit or abort that arrives while a checkpoint is being written ends
    // the process inside the runtime, past the runner's own kill of the task
    // tree and the daemons; with this switch that exit ends them too, so no
    // exit path leaves a process of the job running.
    options.kill_descendants_on_exit = 1;
    // The polling loop must never rank below the tasks' threads: at idle
    // priority in a normal-class process it would wait behind every busy
    // thread of a task of normal priority, and a busy machine would then
    // hand it the processor only every few seconds.
    options.keep_normal_priority = 1;
    // The standard error the runner was started with, kept aside: when the
    // runtime cannot start, its own redirection may have closed the stream.
    HANDLE first_stderr = NULL;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &first_stderr, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    retval = quorl_init_options(options);
    runner_runtime_started = true;
    if (retval) {
        // Without its runtime the runner would run the job with nobody
        // listening to the client (no quit, no suspend, no lost-client
        // check) and no log: it runs nothing and ends as a set-up failure.
        // Status 1, not 0: a slot that cannot hold the runtime (stderr.txt
        // that cannot be written, say) would fail the same way at every
        // restart.
        char line[LOG_PREFIX_SIZE + 128];
        snprintf(line, sizeof line, "%s vorrin: the client runtime could not start: %d\n",
                 log_prefix(prefix, sizeof prefix), retval);
        fputs(line, stderr);
        fflush(stderr);
        if (first_stderr) {
            DWORD written = 0;
            WriteFile(first_stderr, line, (DWORD)strlen(line), &written, NULL);
        }
        runner_exit(1);
    }
    if (first_stderr) CloseHandle(first_stderr);

    fprintf(stderr, "%s vorrin: starting\n", log_prefix(prefix, sizeof prefix));
    quorl_get_init_data(runner_init_data);

    int ntasks = (int)job_desc.tasks.size();
    if (ntasks_completed > ntasks) {
        fprintf(stderr, "%s Checkpoint file: ntasks_completed too large: %d > %d\n",
                log_prefix(prefix, sizeof prefix), ntasks_completed, ntasks);
        quorl_finish(1);
    }

    total_weight = 0;
    for (const TASK& task : job_desc.tasks) total_weight += task.weight;

    start_containment();
    start_daemons(argc, argv);

    weight_completed = 0;
    for (int i = 0; i < ntasks; i++) {
        TASK& task = job_desc.tasks[i];
        if (i >= ntasks_completed) run_task(task, i, argc, argv);
        weight_completed += task.weight;
    }

    // Nothing of the job may hold a file of the slot open while it is packed.
    end_job_processes();
    zip_outputs();
    quorl_finish(0);
}

}  // namespace runner

// The program is windowless (GUI subsystem): the C runtime hands its start
// to WinMain, which splits the command line itself into the runner's fixed
// table of 100 entries (the program's path first, at most 99 words, the rest
// of a longer line dropped) before the task sequence begins.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    static char line[32768];
    static char* argv[100];
    strlcpy(line, GetCommandLineA(), sizeof line);
    int argc = split_command_line(line, argv, 100);
    runner::main(argc, argv);
}
