// Entry point and task sequence of vorrin.exe: reads the job, resumes from the
// runner's checkpoint, starts the client runtime and the daemons, then runs
// the ordinary tasks one after another and ends with one exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "runner/archives.h"
#include "runner/checkpoint.h"
#include "runner/job.h"
#include "runner/progress.h"
#include "runner/run.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/exit_status.h"
#include "support/files.h"
#include "support/log.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/utf8_win.h"

namespace runner {

// The slot's log, which the runtime's diagnostics open as standard error.
static const char SLOT_LOG_FILE[] = "stderr.txt";

// "--nthreads N" anywhere after the program name; a "--nthreads" that is the
// last word has no value and is ignored.
static void scan_command_line(RUN& run, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--nthreads") != 0) continue;
        if (i + 1 >= argc) break;
        run.nthreads = (int)strtol(argv[i + 1], NULL, 10);
        run.nthreads_given = true;
        i++;
    }
}

// Starts every daemon in file order; at the first failure the run ends (the
// caller ends the ones already running).
static RUN_END start_daemons(RUN& run, int argc, char** argv) {
    for (TASK& daemon : run.job.daemons) {
        int retval = daemon.run(run, argc, argv);
        if (retval == TASK_REFUSED) return run_exit(1);
        if (retval) {
            char prefix[LOG_PREFIX_SIZE];
            log_printf("%s start_daemons(): %d\n", log_prefix(prefix, sizeof prefix), retval);
            return run_finish(retval);
        }
    }
    return run_go_on();
}

// The line of a task's end: its number, application, how it ended (an
// exception or a failed start by name) and the CPU and wall seconds.
static void log_task_end(const RUN& run, const TASK& task, int index, int status) {
    char prefix[LOG_PREFIX_SIZE];
    char how[160];
    if (task.process.time_limit_reached) {
        snprintf(how, sizeof how, "reached its time limit of %.0f s and was ended", task.time_limit);
    } else {
        describe_exit_code((unsigned long)(unsigned int)status, how, sizeof how);
    }
    log_printf("%s vorrin: task %d of %d (%s) %s; %.2f s CPU, %.1f s wall\n", log_prefix(prefix, sizeof prefix),
               index + 1, (int)run.job.tasks.size(), task.application.c_str(), how, task.process.final_cpu_time,
               dtime() - task.process.start_time);
}

// Runs task number index to its end and records it in the checkpoint.
static RUN_END run_task(RUN& run, TASK& task, int index, int argc, char** argv) {
    char prefix[LOG_PREFIX_SIZE];
    run.current_task = index;
    int retval = task.run(run, argc, argv);
    if (retval == TASK_REFUSED) return run_exit(1);
    if (retval) return run_finish(retval);
    int status = 0;
    // A task that ended at once is seen here, before any waiting.
    if (!task.poll(status)) {
        RUN_END end = poll_task_loop(run, task, index, &status);
        if (end.kind != RUN_GO_ON) return end;
    }
    log_task_end(run, task, index, status);
    run.current_task = -1;
    if (status != 0) {
        log_printf("%s app exit status: 0x%x\n", log_prefix(prefix, sizeof prefix),
                   (unsigned)status);
        return run_finish(RUNNER_EXIT_TASK_FAILED);
    }
    run.checkpoint_cpu = task.process.final_cpu_time + task.process.starting_cpu;
    // All weights 0: no measurable progress (quorl_finish reports 1 at the end).
    double fraction = run.total_weight > 0 ? (run.weight_completed + task.weight) / run.total_weight : 0;
    quorl_report_app_status(run.checkpoint_cpu, run.checkpoint_cpu, fraction);
    write_checkpoint(index + 1, run.checkpoint_cpu);
    return run_go_on();
}

// Starts the client runtime.  0, or after its message (also on the standard
// error the runner was started with, since the runtime's own redirection may
// have closed the stream) the runtime's error.
static int start_runtime() {
    char prefix[LOG_PREFIX_SIZE];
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
    HANDLE first_stderr = NULL;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &first_stderr, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    int retval = quorl_init_options(options);
    if (retval) {
        char line[LOG_PREFIX_SIZE + 128];
        snprintf(line, sizeof line, "%s vorrin: the client runtime could not start: %d\n",
                 log_prefix(prefix, sizeof prefix), retval);
        log_printf("%s", line);
        fflush(stderr);
        if (first_stderr) {
            DWORD written = 0;
            WriteFile(first_stderr, line, (DWORD)strlen(line), &written, NULL);
        }
    }
    if (first_stderr) CloseHandle(first_stderr);
    return retval;
}

// The steps before the runtime: reading the job, taking the checkpoint and
// unpacking the inputs (with the file list on a first start).
static RUN_END prepare(RUN& run) {
    char prefix[LOG_PREFIX_SIZE];
    // The job is read before the init data: $PROJECT_DIR in exec_dir, setenv
    // and command_line becomes ".".
    JOB_MACROS macros;
    macros.nthreads = run.nthreads;
    int retval = read_job_file(run.job, macros);
    if (retval == JOB_BAD_PATTERN) return run_exit(1);
    if (retval) {
        log_printf("%s can't parse job file: %d\n", log_prefix(prefix, sizeof prefix), retval);
        return run_finish(retval);
    }

    if (set_up_slot(run) != 0) return run_exit(1);
    return run_go_on();
}

// Every launch of the run is checked before its first process starts:
// a job that cannot run whole ends with 1 before anything of it has run,
// instead of after its first tasks.
static RUN_END check_launches(const RUN& run, int argc, char** argv) {
    for (const TASK& daemon : run.job.daemons) {
        if (check_task_launch(daemon, run, argc, argv) != 0) return run_exit(1);
    }
    for (size_t i = (size_t)run.ntasks_completed; i < run.job.tasks.size(); i++) {
        if (check_task_launch(run.job.tasks[i], run, argc, argv) != 0) return run_exit(1);
    }
    const std::string& output = run.job.zip_output.zipfilename;
    if (!output.empty() && refuse_broken_soft_link(output, "output archive") != 0) return run_exit(1);
    return run_go_on();
}

// The steps once the runtime runs: the daemons, the tasks one after another,
// and the output archive.
static RUN_END run_job(RUN& run, int argc, char** argv) {
    char prefix[LOG_PREFIX_SIZE];
    log_printf("%s vorrin: starting\n", log_prefix(prefix, sizeof prefix));
    quorl_get_init_data(run.init_data);

    int ntasks = (int)run.job.tasks.size();
    if (run.ntasks_completed > ntasks) {
        log_printf("%s Checkpoint file: ntasks_completed too large: %d > %d\n",
                   log_prefix(prefix, sizeof prefix), run.ntasks_completed, ntasks);
        return run_finish(1);
    }
    if (run.resumed) {
        if (run.ntasks_completed < ntasks) {
            log_printf("%s vorrin: resuming at task %d of %d, %.1f s CPU from the checkpoint\n",
                       log_prefix(prefix, sizeof prefix), run.ntasks_completed + 1, ntasks, run.checkpoint_cpu);
        } else {
            log_printf("%s vorrin: resuming with all %d tasks done, %.1f s CPU from the checkpoint\n",
                       log_prefix(prefix, sizeof prefix), ntasks, run.checkpoint_cpu);
        }
    }

    run.total_weight = 0;
    for (const TASK& task : run.job.tasks) run.total_weight += task.weight;
    // The first report of the polling loop comes only once the launches are
    // checked, the daemons run and the first task has started; until then
    // the client would have nothing from this run, and one that shows 0
    // meanwhile would see the progress fall back below what the checkpoint
    // already counts as done.  So a restart tells it at once.
    if (run.resumed) {
        quorl_report_app_status(run.checkpoint_cpu, run.checkpoint_cpu,
                                finished_fraction(run, run.ntasks_completed));
    }

    RUN_END end = check_launches(run, argc, argv);
    if (end.kind != RUN_GO_ON) return end;
    start_containment();
    end = start_daemons(run, argc, argv);
    if (end.kind != RUN_GO_ON) return end;

    run.weight_completed = 0;
    for (int i = 0; i < ntasks; i++) {
        TASK& task = run.job.tasks[i];
        if (i >= run.ntasks_completed) {
            end = run_task(run, task, i, argc, argv);
            if (end.kind != RUN_GO_ON) return end;
        }
        run.weight_completed += task.weight;
    }

    // Nothing of the job may hold a file of the slot open while it is packed.
    end_job_processes(run.job.daemons);
    if (zip_outputs(run) != 0) return run_exit(1);
    return run_finish(0);
}

// Appends the lines kept since the start to the slot's stderr.txt, and
// sends the lines still to come there too (the end of the run: "called
// quorl_finish").  The file stays open until the process ends.  When it
// cannot be opened the lines went to the standard error alone.
static void append_backlog_to_slot_log() {
    FILE* f = open_path(SLOT_LOG_FILE, "a");
    if (!f) {
        log_write_backlog(nullptr);
        return;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    log_write_backlog(f);
    log_copy_to(f);
}

// The only place that ends the process: every step before it returns how
// the run ends.  Before the runtime has been started, the plain exit is the
// C library's; from then on the runtime's, which releases the slot lock.
[[noreturn]] static void main(int argc, char** argv) {
    static RUN run;  // large (the init data), and alive until the process ends
    // Every line from here on reaches stderr.txt, also those written before
    // the runtime opens it.
    log_keep_backlog();
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    scan_command_line(run, argc, argv);
    log_checkpoint_exits_of(run);

    RUN_END end = prepare(run);
    bool runtime_started = false;
    if (end.kind == RUN_GO_ON) {
        runtime_started = true;
        // Without its runtime the runner would run the job with nobody
        // listening to the client (no quit, no suspend, no lost-client
        // check) and no log: it runs nothing and ends as a set-up failure.
        // Status 1, not 0: a slot that cannot hold the runtime (stderr.txt
        // that cannot be written, say) would fail the same way at every
        // restart.
        if (start_runtime() != 0) {
            end = run_exit(1);
        } else {
            end = run_job(run, argc, argv);
            // Whatever ended the run, no process of the job outlives it.
            end_job_processes(run.job.daemons);
            if (run.stop != RUN_STOP_NONE) log_stop(run, run.stop, run.stop_processes, end.status, true);
        }
    }
    // A run that ended before the runtime opened stderr.txt (or whose
    // runtime could not open it) still leaves its lines there: on a
    // volunteer's host nothing else comes back.
    if (log_backlog_kept()) append_backlog_to_slot_log();
    if (end.kind == RUN_FINISH) quorl_finish(end.status);
    if (runtime_started) runtime_exit(end.status);
    fflush(NULL);
    exit(end.status);
}

}  // namespace runner

// The program is windowless (GUI subsystem): the C runtime hands its start
// to WinMain, which splits the command line itself into the runner's fixed
// table of 100 entries (the program's path first, at most 99 words, the rest
// of a longer line dropped) before the task sequence begins.  The line is
// the system's UTF-16 one in UTF-8, as every text inside the runner: the
// ANSI line would have lost every character outside the code page.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    static char line[32768 * 3];
    static char* argv[100];
    utf8_strlcpy(line, utf8_of(GetCommandLineW()).c_str(), sizeof line);
    int argc = split_command_line(line, argv, 100);
    runner::main(argc, argv);
}
