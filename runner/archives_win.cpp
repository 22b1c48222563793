// Input unpacking before the first task and output packing after the last.
//
// To tell the files a job produced from those that were there before, the
// names present at the job's first start are recorded in initial_file_list;
// only names that are not in that list can be packed.
//
// Packing and unpacking use as many threads as the job was given CPUs (see
// zip_thread_count), at the lowest priority (see lower_worker_priority).
#include "runner/archives.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "records/init_data.h"
#include "runner/checkpoint.h"
#include "runner/run.h"
#include "support/files.h"
#include "support/regexp.h"
#include "support/strings.h"
#include "support/timeutil.h"

static const char INITIAL_FILE_LIST[] = "initial_file_list";
static const char INITIAL_FILE_LIST_TEMP[] = "initial_file_list_temp";
static const char TEMP_ZIP[] = "temp.zip";
static const char INIT_DATA_XML[] = "init_data.xml";

// Run first on every archive worker thread.  vorrin's process is of the
// normal priority class; there THREAD_PRIORITY_IDLE gives a thread the base
// priority 1, which is what a task's main thread has (idle class with
// THREAD_PRIORITY_IDLE, see task_win.cpp), below the tasks' other threads
// (4) and below everything the volunteer runs at normal priority (8).
// THREAD_PRIORITY_LOWEST would still be 6, above every idle-class thread.
// So packing and unpacking take only CPU time nothing else wants, as the
// tasks do; Windows' boost of starved threads keeps them from stalling for
// good on a machine that is busy for ever.  The calling thread (main, which
// also polls the tasks) only writes or waits and keeps normal priority, as
// do the runtime's threads.  Under Wine the priority is recorded (another
// process reads it back) but Linux schedules the threads as usual.
// A failure (the call cannot fail on the thread's own pseudo handle short of
// a broken system) would leave the worker at normal priority; a worker
// writes no log line.
static void lower_worker_priority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

// Where the container describes a name it refuses (one line).
static char zip_refusal[1024];

// Options of an archive step with n threads at the lowest priority.
static ZIP_OPTIONS archive_options(int n) {
    ZIP_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.threads = n;
    options.worker_start = lower_worker_priority;
    zip_refusal[0] = 0;
    options.refusal = zip_refusal;
    options.refusal_size = sizeof zip_refusal;
    return options;
}

// The container's description of a refused name, as a line of its own
// before the step's error line; nothing when it refused none.
static void log_refusal() {
    if (zip_refusal[0]) fprintf(stderr, "%s\n", zip_refusal);
}

// The unpacking threads.  Unpacking comes before the runtime starts, so
// run.init_data is not filled yet: --nthreads when given, else the ncpus of
// the slot's init_data.xml, read here with the runtime's own reader (a file
// of a few KiB, which the runtime reads again moments later; a file that
// does not parse counts as no ncpus, and the reader's messages then appear
// on the runner's standard error), else the cores.
static int unzip_thread_count(const RUN& run) {
    int cores = zip_core_count();
    if (run.nthreads_given && run.nthreads > 0) return zip_thread_count(run.nthreads, 0, cores);
    double ncpus = 0;
    FILE* f = quorl_open_file(INIT_DATA_XML, "r");
    if (f) {
        // Far too large for the stack of a thread, like the runner's own copy.
        APP_INIT_DATA* aid = new (std::nothrow) APP_INIT_DATA();
        if (aid) {
            if (parse_init_data_file(f, *aid) == 0) ncpus = aid->ncpus;
            free_init_data(*aid);
            delete aid;
        }
        fclose(f);
    }
    return zip_thread_count(0, ncpus, cores);
}

// Bare names of every entry of the working directory, files and directories
// alike, in the order the file system gives them.  A name holds at most 255
// UTF-16 units, at most 765 bytes in UTF-8, which the buffer takes whole.
static void scan_working_directory(std::vector<std::string>& names) {
    DIR_HANDLE* dir = dir_open(".");
    if (!dir) return;
    char name[1024];
    while (dir_next(dir, name, sizeof name) == 0) names.push_back(name);
    dir_close(dir);
}

int unzip_inputs(const RUN& run) {
    int threads = 0;  // chosen at the first archive that is there
    for (const std::string& name : run.job.unzip_input.zipfilenames) {
        // On a restart the archives unpacked before are already gone.
        if (!path_exists(name.c_str())) continue;
        std::string path;
        resolve_logical_name(name.c_str(), path);
        if (threads == 0) threads = unzip_thread_count(run);
        int r = quorl_zip(UNZIP_IT, path, nullptr, archive_options(threads));
        if (r) {
            log_refusal();
            fprintf(stderr, "quorl_unzip() error: %d\n", r);
            return 1;
        }
        // Only the logical file goes: a soft link's target stays.
        r = quorl_delete_file(name.c_str());
        if (r) fprintf(stderr, "quorl_delete_file() error: %d\n", r);
    }
    return 0;
}

int write_initial_file_list() {
    std::vector<std::string> names;
    scan_working_directory(names);
    // The runner's checkpoint file is written right after the list and is
    // never an output; name it even when it is not there yet.
    bool has_checkpoint = false;
    for (const std::string& n : names) has_checkpoint = has_checkpoint || n == CHECKPOINT_FILE;
    if (!has_checkpoint) names.push_back(CHECKPOINT_FILE);

    // A list that cannot be written completely must not be moved into place:
    // a short list would let input files be packed as if the job made them.
    FILE* f = open_path(INITIAL_FILE_LIST_TEMP, "w");
    if (!f) {
        fprintf(stderr, "can't create %s\n", INITIAL_FILE_LIST_TEMP);
        return 1;
    }
    bool ok = true;
    for (const std::string& n : names) {
        if (fprintf(f, "%s\n", n.c_str()) < 0) ok = false;
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "can't write %s\n", INITIAL_FILE_LIST_TEMP);
        return 1;
    }
    int r = quorl_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
    if (r) {
        fprintf(stderr, "quorl_rename() error: %d\n", r);
        return 1;
    }
    return 0;
}

// One UTF-8 name per line, as write_initial_file_list wrote it.
static void read_initial_file_list(std::vector<std::string>& list) {
    FILE* f = open_path(INITIAL_FILE_LIST, "r");
    if (!f) return;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        trim_whitespace(buf);
        list.push_back(buf);
    }
    fclose(f);
}

// Adds to list the names that appeared since the first start and match a
// pattern.  Returns 0, or after writing a line on it the code of a search
// that could not tell whether a name matches (a limit of the engine), unless
// another pattern took that name anyway: a name is never left out for want
// of an answer.
static int select_output_files(const RUN& run, std::vector<std::string>& list) {
    std::vector<std::string> initial;
    read_initial_file_list(initial);
    std::vector<std::string> names;
    scan_working_directory(names);
    for (const std::string& name : names) {
        bool was_there = false;
        for (const std::string& i : initial) {
            if (i == name) { was_there = true; break; }
        }
        if (was_there) continue;
        bool selected = false;
        int failed = 0;
        const REGEXP* failed_re = nullptr;
        for (REGEXP* re : run.job.zip_output.patterns) {
            MATCH_SPAN m[1];
            int r = re_exec_w(re, name.c_str(), 1, m);
            if (r == 1) {
                list.push_back(name);
                selected = true;
                break;
            }
            if (r < 0 && failed == 0) {
                failed = r;
                failed_re = re;
            }
        }
        if (!selected && failed != 0) {
            // re_exec_w has written its own REGEXP ERROR line.
            fprintf(stderr, "re_exec_w() failed: %d on %s with pattern %s; outputs not packed\n", failed,
                    name.c_str(), failed_re->source);
            return failed;
        }
    }
    return 0;
}

int zip_outputs(const RUN& run) {
    const std::string& zipname = run.job.zip_output.zipfilename;
    if (zipname.empty()) return 0;
    // An archive (or a soft link of that name) that exists was made by an
    // earlier run: never pack twice.
    if (path_exists(zipname.c_str())) return 0;

    std::vector<std::string> files;
    // An archive without a name that may have matched would pass for
    // complete: no archive at all, and the run fails.
    int r = select_output_files(run, files);
    if (r) return 1;
    int threads = zip_thread_count(run.nthreads_given ? run.nthreads : 0, run.init_data.ncpus, zip_core_count());
    char prefix[LOG_PREFIX_SIZE];
    fprintf(stderr, "%s vorrin: packing with %d thread%s\n", log_prefix(prefix, sizeof prefix), threads,
            threads == 1 ? "" : "s");
    r = quorl_zip(ZIP_IT, TEMP_ZIP, &files, archive_options(threads));
    if (r) {
        log_refusal();
        fprintf(stderr, "quorl_zip() failed: %d\n", r);
        return 1;
    }
    std::string path;
    resolve_logical_name(zipname.c_str(), path);
    r = quorl_rename(TEMP_ZIP, path.c_str());
    if (r) {
        fprintf(stderr, "failed to rename temp.zip: %d\n", r);
        return 1;
    }
    return 0;
}
