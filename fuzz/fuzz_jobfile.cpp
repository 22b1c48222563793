// Reads arbitrary bytes as job.xml from a private scratch directory that is
// the working directory, with the messages written or kept by turns.
// Checks what the rest of the runner relies on: the result codes, tasks and
// daemons sorted by their flag, substituted values that fit their buffer,
// the pattern texts that go with the compiled patterns, and compiled
// patterns that search safely.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "records/init_data.h"
#include "runner/job.h"
#include "fuzz/fuzz_util.h"

namespace {

JOB_DESC job_desc;
char scratch[64];   // the private working directory of every input
int home_fd = -1;   // the fuzzer's own working directory (corpus paths are relative to it)

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void reset() {
    for (REGEXP* re : job_desc.zip_output.patterns) free(re);
    job_desc = JOB_DESC();
}

// A soft link in the input may name any path.  Only plain names in the
// scratch directory are followed, so that no input reads a device, a
// terminal or another tree.
bool plain_local_name(const char* name) {
    size_t n = strlen(name);
    if (n > 64) return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return false;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The scratch directory goes when the fuzzer ends normally.
void remove_scratch() {
    std::string job = std::string(scratch) + "/job.xml";
    unlink(job.c_str());
    rmdir(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    discard_target_stderr(argc, argv);
    snprintf(scratch, sizeof scratch, "/tmp/vorrin_fuzz_jobfile_XXXXXX");
    home_fd = open(".", O_RDONLY);
    if (home_fd < 0 || !mkdtemp(scratch)) {
        fprintf(stderr, "fuzz_jobfile: no scratch directory\n");
        abort();
    }
    atexit(remove_scratch);
    return 0;
}

static void read_one(const uint8_t* data, size_t size) {
    FILE* f = fopen("job.xml", "wb");
    if (!f) return;
    fwrite(data, 1, size, f);
    fclose(f);

    char resolved[1024];
    resolve_logical_name("job.xml", resolved, sizeof resolved);
    if (strcmp(resolved, "job.xml") != 0 && !plain_local_name(resolved)) return;

    reset();
    // A ten-digit value makes every $NTHREADS grow the text.
    static const int kThreads[] = {1, 16, 1234567890};
    JOB_MACROS macros;
    macros.nthreads = kThreads[size ? data[0] % 3 : 0];
    std::vector<std::string> lines;
    JOB_MESSAGES messages;
    if (size && data[0] & 4) messages.lines = &lines;
    int rc = read_job_file(job_desc, macros, messages);
    check(rc == 0 || rc == -108 || rc == -112 || rc == JOB_BAD_PATTERN);
    const ZIP_OUTPUT& out = job_desc.zip_output;
    check(out.pattern_texts.size() >= out.patterns.size() + (rc == JOB_BAD_PATTERN ? 1 : 0));
    for (const std::string& line : lines) check(!line.empty() && line.back() != '\n');

    for (const TASK& t : job_desc.tasks) {
        check(!t.daemon);
        check(t.exec_dir.size() < JOB_TEXT_BUFFER && t.command_line.size() < JOB_TEXT_BUFFER);
        for (const std::string& e : t.setenv) check(e.size() < JOB_TEXT_BUFFER);
    }
    for (const TASK& t : job_desc.daemons) check(t.daemon);
    for (REGEXP* re : job_desc.zip_output.patterns) {
        check(re != nullptr);
        MATCH_SPAN m[1];
        int found = re_exec_w(re, "result_0001.out", 1, m);
        check(found == 0 || found == 1 || found == RE_ERR_LIMIT);
    }
    reset();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    check(chdir(scratch) == 0);
    read_one(data, size);
    check(fchdir(home_fd) == 0);
    return 0;
}
