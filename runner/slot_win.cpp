// The slot before the runtime starts: the checkpoint read, the input
// archives unpacked, and the names present at the job's first start
// recorded in initial_file_list, which tells the files a job produced (the
// only ones the output archive may take) from those that were there before
// (Windows tree only).
#include "runner/slot.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "runner/archives.h"
#include "runner/checkpoint.h"
#include "runner/run.h"
#include "runtime/runtime.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/strings.h"
#include "support/timeutil.h"

// Bare names of every entry of the working directory, files and directories
// alike, in the order the file system gives them.  A name holds at most 255
// UTF-16 units, at most 765 bytes in UTF-8, which the buffer takes whole.
void scan_working_directory(std::vector<std::string>& names) {
    DIR_HANDLE* dir = dir_open(".");
    if (!dir) return;
    char name[1024];
    while (dir_next(dir, name, sizeof name) == 0) names.push_back(name);
    dir_close(dir);
}

int write_initial_file_list(const std::vector<std::string>& leaving, bool keep_existing) {
    if (keep_existing && path_exists(INITIAL_FILE_LIST)) return 0;
    std::vector<std::string> names;
    scan_working_directory(names);
    // The archives that are deleted right after the list are no inputs of
    // the tasks; a task may make a file of that name.
    for (const std::string& gone : leaving) {
        for (size_t i = 0; i < names.size(); i++) {
            if (_stricmp(names[i].c_str(), gone.c_str()) == 0) {
                names.erase(names.begin() + i);
                break;
            }
        }
    }
    // The runner's checkpoint file is written right after the list and is
    // never an output; name it even when it is not there yet.
    bool has_checkpoint = false;
    for (const std::string& n : names) has_checkpoint = has_checkpoint || n == CHECKPOINT_FILE;
    if (!has_checkpoint) names.push_back(CHECKPOINT_FILE);

    // A list that cannot be written completely must not be moved into place:
    // a short list would let input files be packed as if the job made them.
    FILE* f = open_path(INITIAL_FILE_LIST_TEMP, "w");
    if (!f) {
        log_printf("can't create %s\n", INITIAL_FILE_LIST_TEMP);
        return 1;
    }
    bool ok = true;
    for (const std::string& n : names) {
        if (fprintf(f, "%s\n", n.c_str()) < 0) ok = false;
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        log_printf("can't write %s\n", INITIAL_FILE_LIST_TEMP);
        return 1;
    }
    int r = quorl_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
    if (r) {
        log_printf("quorl_rename() error: %d\n", r);
        return 1;
    }
    return 0;
}

// One UTF-8 name per line, as write_initial_file_list wrote it.
void read_initial_file_list(std::vector<std::string>& list) {
    FILE* f = open_path(INITIAL_FILE_LIST, "r");
    if (!f) return;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        trim_whitespace(buf);
        list.push_back(buf);
    }
    fclose(f);
}

int set_up_slot(RUN& run) {
    char prefix[LOG_PREFIX_SIZE];
    // The checkpoint comes first: without one this is the job's first
    // start, which the unpacking needs to know.  A damaged one is trusted
    // in nothing: the job starts again from its first task at 0 s, keeping
    // the file list of its real first start when there is one.
    const char* damage = nullptr;
    int checkpoint = read_checkpoint(run.ntasks_completed, run.checkpoint_cpu, &damage);
    bool first_start = checkpoint == ERR_OPEN_FAILED;
    run.resumed = checkpoint == 0;
    bool damaged = checkpoint == CHECKPOINT_DAMAGED;
    if (damaged) {
        log_printf("%s vorrin: %s is damaged (%s); the job starts again from its first task\n",
                   log_prefix(prefix, sizeof prefix), CHECKPOINT_FILE, damage);
    }

    std::vector<std::string> unpacked;
    int unpacking = unzip_inputs(run, first_start, unpacked);
    if (unpacking != 0) return unpacking;

    bool has_output = !run.job.zip_output.zipfilename.empty();
    if ((first_start || damaged) && has_output) {
        // The checkpoint file marks the file list as taken, so a restart
        // keeps it.  The list is written first (naming the checkpoint file,
        // which follows at once): a runner stopped between the two steps
        // then finds no checkpoint and records the list again, instead of
        // finding a checkpoint without a list and packing every file of the
        // slot at the end.
        if (write_initial_file_list(unpacked, damaged) != 0) return 1;
    }
    // The first start is over once the checkpoint is there; only then do
    // the unpacked archives go, so that a runner stopped in between finds
    // them again instead of taking their absence for a missing input.
    if (damaged || (first_start && (has_output || !run.job.unzip_input.zipfilenames.empty()))) {
        write_checkpoint(0, 0.0);
    }
    delete_unpacked_inputs(unpacked);
    return 0;
}
