// Reader of job.xml into the process-wide job description, and the macro
// substitution of exec_dir, setenv and command_line.  Portable: standard
// C++ and stdio only (the task-process half of TASK is task_win.cpp).
#include "runner/job.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/timeutil.h"

JOB_DESC job_desc;
int nthreads = 1;
APP_INIT_DATA runner_init_data;

namespace {

// Size of the value buffer of a filename pattern.
enum { PATTERN_BUFFER = 256 };

// parse_zip_output's result when the fatal-exit hook returned instead of
// ending the process: the reader stops at once.
enum { JOB_FATAL_RETURNED = 1 };

JOB_FATAL_EXIT fatal_exit_hook = nullptr;

void fatal_exit(int status) {
    if (fatal_exit_hook) {
        fatal_exit_hook(status);
        return;
    }
    exit(status);
}

// Writes "<in with every word replaced by value>" into out (size bytes),
// left to right: text that value inserts is not searched again, so a value
// that contains word cannot make the replacement go on for ever.  Returns
// 0, or -1 when the result (with its terminator) does not fit out; out is
// then unspecified.
int replace_all(const char* in, const char* word, const char* value, char* out, size_t size) {
    size_t word_len = strlen(word);
    size_t value_len = strlen(value);
    size_t used = 0;
    for (;;) {
        const char* hit = strstr(in, word);
        size_t keep = hit ? (size_t)(hit - in) : strlen(in);
        if (used + keep >= size) return -1;
        memcpy(out + used, in, keep);
        used += keep;
        if (!hit) break;
        if (used + value_len >= size) return -1;
        memcpy(out + used, value, value_len);
        used += value_len;
        in = hit + word_len;
    }
    out[used] = 0;
    return 0;
}

}  // namespace

void set_job_fatal_exit(JOB_FATAL_EXIT hook) { fatal_exit_hook = hook; }

int substitute_macros(char* buffer) {
    char prefix[LOG_PREFIX_SIZE];
    char number[32];
    snprintf(number, sizeof number, "%d", nthreads);
    const char* project_dir = runner_init_data.project_dir[0] ? runner_init_data.project_dir : ".";

    // Both steps work on copies, so that a refused value stays exactly as
    // it was read rather than half substituted.
    char first[JOB_TEXT_BUFFER];
    char second[JOB_TEXT_BUFFER];
    if (replace_all(buffer, "$PROJECT_DIR", project_dir, first, sizeof first) != 0 ||
        replace_all(first, "$NTHREADS", number, second, sizeof second) != 0) {
        fprintf(stderr, "%s substitute_macros(): result longer than %d characters, value left unsubstituted\n",
                log_prefix(prefix, sizeof prefix), JOB_TEXT_BUFFER - 1);
        return ERR_BAD_PARAMETER;
    }
    strlcpy(buffer, second, JOB_TEXT_BUFFER);
    return 0;
}

int TASK::parse(XML_READER& xp) {
    char prefix[LOG_PREFIX_SIZE];
    char buf[JOB_TEXT_BUFFER];  // exec_dir, setenv and command_line values
    *this = TASK();
    int retval = ERR_BAD_XML;
    while (!xp.next_tag()) {
        if (!xp.at_tag) {
            fprintf(stderr, "%s TASK::parse(): unexpected text %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
            continue;
        }
        if (xp.match_tag("/task")) {
            retval = 0;
            break;
        }
        // Tried in this order; the first reader that knows the tag takes the
        // element.  A tag that none knows is passed over without a message.
        if (xp.read_string_value("application", application)) continue;
        if (xp.read_text_value("exec_dir", buf, sizeof buf)) {
            substitute_macros(buf);
            exec_dir = buf;
            continue;
        }
        if (xp.read_text_value("setenv", buf, sizeof buf)) {
            substitute_macros(buf);
            setenv.push_back(buf);
            continue;
        }
        if (xp.read_string_value("stdin_filename", stdin_filename)) continue;
        if (xp.read_string_value("stdout_filename", stdout_filename)) continue;
        if (xp.read_string_value("stderr_filename", stderr_filename)) continue;
        if (xp.read_text_value("command_line", buf, sizeof buf)) {
            substitute_macros(buf);
            command_line = buf;
            continue;
        }
        if (xp.read_string_value("checkpoint_filename", checkpoint_filename)) continue;
        if (xp.read_string_value("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.read_double_value("weight", weight)) continue;
        if (xp.read_bool_value("daemon", daemon)) continue;
        if (xp.read_bool_value("multi_process", multi_process)) continue;
        if (xp.read_bool_value("append_cmdline_args", append_cmdline_args)) continue;
        if (xp.read_double_value("time_limit", time_limit)) continue;
    }
    return retval;
}

// These two loops compare every token, text included, with their end tag
// and children, so a stray text is reported as an unexpected tag.
int parse_unzip_input(XML_READER& xp) {
    char prefix[LOG_PREFIX_SIZE];
    std::string name;
    while (!xp.next_tag()) {
        if (xp.match_tag("/unzip_input")) return 0;
        if (xp.read_string_value("zipfilename", name)) {
            job_desc.unzip_input.zipfilenames.push_back(name);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
    }
    return ERR_BAD_XML;
}

int parse_zip_output(XML_READER& xp) {
    char prefix[LOG_PREFIX_SIZE];
    char pattern[PATTERN_BUFFER];
    while (!xp.next_tag()) {
        if (xp.match_tag("/zip_output")) return 0;
        if (xp.read_string_value("zipfilename", job_desc.zip_output.zipfilename)) continue;
        if (xp.read_text_value("filename", pattern, sizeof pattern)) {
            REGEXP* re = nullptr;
            int rc = re_comp_w(&re, pattern);
            if (rc != 0) {
                // re_comp_w has written its own REGEXP ERROR line.  A job
                // whose output cannot be selected cannot be run.
                fprintf(stderr, "re_comp_w() failed: %d\n", rc);
                fatal_exit(1);
                return JOB_FATAL_RETURNED;
            }
            job_desc.zip_output.patterns.push_back(re);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
    }
    return ERR_BAD_XML;
}

int read_job_file() {
    char prefix[LOG_PREFIX_SIZE];
    char path[1024];
    resolve_logical_name("job.xml", path, sizeof path);
    FILE* f = quorl_open_file(path, "r");
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", log_prefix(prefix, sizeof prefix), path);
        return ERR_OPEN_FAILED;
    }

    int retval = ERR_BAD_XML;
    TEXT_STREAM stream(f);
    XML_READER xp(&stream);
    if (xp.open_root("job_desc")) {
        while (!xp.next_tag()) {
            if (!xp.at_tag) {
                fprintf(stderr, "%s unexpected text in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
                continue;
            }
            if (xp.match_tag("/job_desc")) {
                retval = 0;
                break;
            }
            if (xp.match_tag("task")) {
                TASK task;
                // A task body cut off by the end of input is dropped; the
                // next next_tag meets the same end and ends the read.
                if (task.parse(xp) == 0) {
                    if (task.daemon)
                        job_desc.daemons.push_back(task);
                    else
                        job_desc.tasks.push_back(task);
                }
                continue;
            }
            if (xp.match_tag("unzip_input")) {
                parse_unzip_input(xp);
                continue;
            }
            if (xp.match_tag("zip_output")) {
                if (parse_zip_output(xp) == JOB_FATAL_RETURNED) break;
                continue;
            }
            // The element's content is not skipped: its text and end tag are
            // reported by the following turns.
            fprintf(stderr, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
        }
    }
    fclose(f);
    return retval;
}
