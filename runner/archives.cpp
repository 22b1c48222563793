// Input unpacking before the first task and output packing after the last.
//
// To tell the files a job produced from those that were there before, the
// names present at the job's first start are recorded in initial_file_list;
// only names that are not in that list can be packed.
#include "runner/archives.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/regexp.h"
#include "archive/zip.h"
#include "runner/checkpoint.h"
#include "runner/run.h"
#include "support/files.h"
#include "support/strings.h"

static const char INITIAL_FILE_LIST[] = "initial_file_list";
static const char INITIAL_FILE_LIST_TEMP[] = "initial_file_list_temp";
static const char TEMP_ZIP[] = "temp.zip";

// Bare names of every entry of the working directory, files and directories
// alike, each cut to 255 characters, in the order the file system gives them.
static void scan_working_directory(std::vector<std::string>& names) {
    DIR_HANDLE* dir = dir_open(".");
    if (!dir) return;
    char name[256];
    while (dir_next(dir, name, sizeof name) == 0) names.push_back(name);
    dir_close(dir);
}

int unzip_inputs(const RUN& run) {
    for (const std::string& name : run.job.unzip_input.zipfilenames) {
        // On a restart the archives unpacked before are already gone.
        if (!path_exists(name.c_str())) continue;
        std::string path;
        resolve_logical_name(name.c_str(), path);
        int r = quorl_zip(UNZIP_IT, path, nullptr);
        if (r) {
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
    FILE* f = fopen(INITIAL_FILE_LIST_TEMP, "w");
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

static void read_initial_file_list(std::vector<std::string>& list) {
    FILE* f = fopen(INITIAL_FILE_LIST, "r");
    if (!f) return;
    char buf[256];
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
    r = quorl_zip(ZIP_IT, TEMP_ZIP, &files);
    if (r) {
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
