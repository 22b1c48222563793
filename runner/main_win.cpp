// Entry point and task sequence of vorrin.exe: reads the job, resumes from the
// runner's checkpoint, starts the client runtime and the daemons, then runs
// the ordinary tasks one after another and ends with one exit status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "records/init_data.h"
#include "runner/archives.h"
#include "runner/checkpoint.h"
#include "runner/job.h"
#include "runner/progress.h"
#include "runner/run.h"
#include "runner/slot.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/exit_status.h"
#include "support/files.h"
#include "support/log.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/utf8_win.h"

namespace runner {

// What vorrin says to a person who starts it by hand.  The client never
// asks: it starts vorrin in a slot that holds job.xml.
static const char USAGE[] =
    "vorrin " VORRIN_VERSION ": the job runner of a volunteer-computing client, for 64-bit Windows.\n"
    "\n"
    "The client starts vorrin.exe in a slot directory that holds job.xml, the job\n"
    "description (or a soft link to it), with init_data.xml and the shared memory\n"
    "of the slot.  vorrin runs the tasks that job.xml names one after another,\n"
    "passes the client's suspend, resume, quit and abort requests on to them,\n"
    "reports their CPU time and progress, and logs to stderr.txt in the slot.\n"
    "\n"
    "usage: vorrin.exe [--nthreads N] [WORD...]     (the client starts it in a slot)\n"
    "  --nthreads N   the job may use N threads: $NTHREADS in job.xml (1 without it)\n"
    "  WORD...        every word is also passed on to a task with append_cmdline_args\n"
    "  --help, -h     this text, and --version the version, where there is no job.xml\n"
    "                 (in a slot with job.xml these words belong to the job's tasks)\n"
    "\n"
    "To try a job on your own machine, use the client simulator next to vorrin.exe:\n"
    "  slotsim.exe check JOBDIR   read JOBDIR's job.xml as vorrin does and report on it\n"
    "  slotsim.exe run JOBDIR     run the job in a fresh slot as the client would\n"
    "\n"
    "Documentation, in the folder docs of a release or of the sources: job-file.md\n"
    "(job.xml), running.md (the slot, exit statuses, log lines), slotsim.md.\n";

// A standard handle that can take output: a windowless program started from
// a console window gets none (null), one started with redirected streams
// (by slotsim, a test, Wine from a shell) gets the handles it inherited.
static bool usable_handle(HANDLE h) {
    if (h == NULL || h == INVALID_HANDLE_VALUE) return false;
    SetLastError(NO_ERROR);
    return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Writes text (lines ending in \n) to standard output with Windows line ends;
// without a usable standard output, to the console of the parent process
// when it has one (cmd.exe, PowerShell).  Such a shell does not wait for a
// windowless program, so there the text may come after its next prompt.
// Writes nothing into the working directory; a text nobody can receive is
// dropped.
static void print_for_user(const char* text) {
    std::string crlf;
    for (const char* c = text; *c; c++) {
        if (*c == '\n') crlf += '\r';
        crlf += *c;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE console = NULL;
    if (!usable_handle(out) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
        out = console;
    }
    if (usable_handle(out)) {
        const char* p = crlf.data();
        DWORD left = (DWORD)crlf.size();
        DWORD written = 0;
        while (left > 0 && WriteFile(out, p, left, &written, NULL) && written > 0) {
            p += written;
            left -= written;
        }
    }
    if (console && console != INVALID_HANDLE_VALUE) CloseHandle(console);
}

// "--help", "-h" or "--version" among the words of a person who started
// vorrin by hand, outside a slot: the usage or the version, then status 0.
// False, and nothing done, when the directory holds job.xml: there every
// word belongs to the job, and a task with append_cmdline_args gets it.
// The job file counts as it does for the run (a soft link named job.xml
// counts even when its target is missing: the run then says so).  Reads
// the soft link at most; writes nothing, so no stderr.txt appears.
static bool answer_user(int argc, char** argv) {
    const char* asked = NULL;
    for (int i = 1; i < argc && !asked; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--version") == 0)
            asked = argv[i];
    }
    if (!asked) return false;
    std::string job_file;
    resolve_logical_name(JOB_FILE, job_file);
    if (path_exists(JOB_FILE) || path_exists(job_file.c_str())) return false;
    print_for_user(strcmp(asked, "--version") == 0 ? "vorrin " VORRIN_VERSION "\n" : USAGE);
    return true;
}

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
        // A quit that came meanwhile ends the run before anything more starts.
        if (stop_before_start(run)) return run_exit(0);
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
    // A quit or abort that came since the last task (during its end, its
    // checkpoint) ends the run before this one starts, as it would a moment
    // later; the next start resumes with this task.
    if (stop_before_start(run)) return run_exit(0);
    run.current_task = index;
    int retval = task.run(run, argc, argv);
    if (retval == TASK_REFUSED) return run_exit(1);
    if (retval) return run_finish(retval);
    int status = 0;
    // A task that ended at once is seen here, before any waiting.
    if (!task.poll(run, status)) {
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
    double fraction = job_fraction_done(run, 1.0, task.weight);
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

    int slot = set_up_slot(run);
    if (slot == ARCHIVE_STOPPED) {
        // As the same request ends the run later: status 0, nothing kept
        // that a restart could mistake for done (it unpacks again).
        run.stop = client_stop_request();
        run.stop_during = "the unpacking of the input archives";
        run.stop_next = "unpacks the input archives again";
        return run_exit(0);
    }
    if (slot != 0) return run_exit(1);
    return run_go_on();
}

// A quit, an abort or the lost client, taken between steps that have not
// started a process yet: true with run.stop set (the caller ends the run
// with 0, and main logs what the request ended).
static bool client_ends_run(RUN& run) {
    RUNTIME_STATUS status;
    quorl_get_status(status);
    if (!status.client_lost && !status.quit_requested && !status.abort_requested) return false;
    run.stop = status.abort_requested  ? RUN_STOP_ABORT
               : status.quit_requested ? RUN_STOP_QUIT
                                       : RUN_STOP_CLIENT_LOST;
    run.stop_processes = 0;
    return true;
}

// Every launch of the run is checked before its first process starts:
// a job that cannot run whole ends with 1 before anything of it has run,
// instead of after its first tasks.  What tasks share is checked once
// (LAUNCH_CHECKS), and the client's requests are looked at every few
// thousand tasks: a job of millions of tasks is checked in seconds, and
// a quit during the checks ends the run at once (exit 0, nothing started).
static RUN_END check_launches(RUN& run, int argc, char** argv) {
    LAUNCH_CHECKS checks;
    size_t checked = 0;
    auto check = [&](const TASK& task) {
        if (++checked % 4096 == 0 && client_ends_run(run)) return run_exit(0);
        if (check_task_launch(task, run, argc, argv, &checks) != 0) return run_exit(1);
        return run_go_on();
    };
    for (const TASK& daemon : run.job.daemons) {
        RUN_END end = check(daemon);
        if (end.kind != RUN_GO_ON) return end;
    }
    for (size_t i = (size_t)run.ntasks_completed; i < run.job.tasks.size(); i++) {
        RUN_END end = check(run.job.tasks[i]);
        if (end.kind != RUN_GO_ON) return end;
    }
    if (client_ends_run(run)) return run_exit(0);
    const std::string& output = run.job.zip_output.zipfilename;
    if (!output.empty() && refuse_broken_soft_link(output, "output archive") != 0) return run_exit(1);
    return run_go_on();
}

// The steps once the runtime runs: the daemons, the tasks one after another,
// and the output archive.
static RUN_END run_tasks_and_pack(RUN& run, int argc, char** argv) {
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
    start_containment(run);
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
    end_job_processes(run);
    int packing = zip_outputs(run);
    if (packing == ARCHIVE_STOPPED) {
        run.stop = client_stop_request();
        run.stop_during = "the packing of " + run.job.zip_output.zipfilename;
        run.stop_next = "packs it again";
        return run_exit(0);
    }
    if (packing != 0) return run_exit(1);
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
    // Before anything else: a person's question leaves the directory as it
    // was, without so much as a stderr.txt.
    if (answer_user(argc, argv)) exit(0);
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
            end = run_tasks_and_pack(run, argc, argv);
            // Whatever ended the run, no process of the job outlives it.
            end_job_processes(run);
            if (run.stop != RUN_STOP_NONE) log_stop(run, run.stop, run.stop_processes, end.status, true);
        }
    } else if (run.stop != RUN_STOP_NONE) {
        // A request that stopped the unpacking: nothing of the job ran.
        log_stop(run, run.stop, 0, end.status, true);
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
