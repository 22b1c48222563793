// Reader of job.xml into a job description, and the macro
// substitution of exec_dir, setenv and command_line.  Portable: standard
// C++ and stdio only (the task-process half of TASK is task_win.cpp).
#include "runner/job.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "records/init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/strings.h"
#include "support/timeutil.h"

const char* const JOB_ROOT_ELEMENTS[] = {"task", "unzip_input", "zip_output", nullptr};
const char* const JOB_TASK_ELEMENTS[] = {
    "application",     "exec_dir",     "setenv",         "stdin_filename",      "stdout_filename",
    "stderr_filename", "command_line", "checkpoint_filename", "fraction_done_filename",
    "weight",          "daemon",       "multi_process",  "append_cmdline_args", "time_limit",
    nullptr,
};
const char* const JOB_UNZIP_INPUT_ELEMENTS[] = {"zipfilename", nullptr};
const char* const JOB_ZIP_OUTPUT_ELEMENTS[] = {"zipfilename", "filename", nullptr};

namespace {

// Size of the value buffer of a filename pattern.
enum { PATTERN_BUFFER = 256 };

bool known_element(const char* const* known, const std::string& name) {
    for (; *known; known++)
        if (name == *known) return true;
    return false;
}

// Records the elements of one level that no reader took: the start tags,
// fed one token at a time, whose name (its trailing "/" aside) the level
// does not know, without what lies inside them.  A tag of a known name that
// was still passed over (a self-closing <task/>) has its message and is no
// misspelling.  Text and end tags are no elements; an end tag closes the
// innermost element that was passed over.
struct PASSED_OVER {
    const char* const* known;         // the level's names
    std::vector<std::string>* out;    // where the tags go
    int depth = 0;                    // how deep inside passed-over elements the reader is

    void token(const XML_READER& xp) {
        if (!xp.at_tag || !xp.tag_text[0]) return;
        std::string tag = xp.tag_text;
        if (tag[0] == '/') {
            if (depth > 0) depth--;
            return;
        }
        bool empty = tag.back() == '/';
        std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
        if (depth == 0 && !known_element(known, name)) out->push_back(tag);
        if (!empty) depth++;
    }
};

// One message of the reader, a whole line with its newline.
void say(const JOB_MESSAGES& messages, const char* format, ...) LOG_PRINTF_FORMAT(2, 3);
void say(const JOB_MESSAGES& messages, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!messages.lines) {
        log_vprintf(format, args);
        va_end(args);
        return;
    }
    char line[JOB_TEXT_BUFFER + 256];  // room for an over-long tag text: cut, never overrun
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) messages.lines->push_back(text);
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

// The body of one task element, after its start tag: 0 at "/task", -112
// when no further token could be read.  Unknown children are passed over
// and recorded; stray text is reported.
int parse_task(XML_READER& xp, const JOB_MACROS& macros, const JOB_MESSAGES& messages, TASK& task) {
    char prefix[LOG_PREFIX_SIZE];
    char buf[JOB_TEXT_BUFFER];  // exec_dir, setenv and command_line values
    task = TASK();
    PASSED_OVER unknown{JOB_TASK_ELEMENTS, &task.unknown_elements};
    while (!xp.next_tag()) {
        if (!xp.at_tag) {
            say(messages, "%s TASK::parse(): unexpected text %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
            continue;
        }
        if (xp.match_tag("/task")) return 0;
        // Tried in this order; the first reader that knows the tag takes the
        // element.  A tag that none knows is passed over without a message.
        if (xp.read_string_value("application", task.application)) continue;
        if (xp.read_text_value("exec_dir", buf, sizeof buf)) {
            substitute_macros(buf, macros, messages);
            task.exec_dir = buf;
            continue;
        }
        if (xp.read_text_value("setenv", buf, sizeof buf)) {
            substitute_macros(buf, macros, messages);
            task.setenv.push_back(buf);
            continue;
        }
        if (xp.read_string_value("stdin_filename", task.stdin_filename)) continue;
        if (xp.read_string_value("stdout_filename", task.stdout_filename)) continue;
        if (xp.read_string_value("stderr_filename", task.stderr_filename)) continue;
        if (xp.read_text_value("command_line", buf, sizeof buf)) {
            substitute_macros(buf, macros, messages);
            task.command_line = buf;
            continue;
        }
        if (xp.read_string_value("checkpoint_filename", task.checkpoint_filename)) continue;
        if (xp.read_string_value("fraction_done_filename", task.fraction_done_filename)) continue;
        if (xp.read_double_value("weight", task.weight)) continue;
        if (xp.read_bool_value("daemon", task.daemon)) continue;
        if (xp.read_bool_value("multi_process", task.multi_process)) continue;
        if (xp.read_bool_value("append_cmdline_args", task.append_cmdline_args)) continue;
        if (xp.read_double_value("time_limit", task.time_limit)) continue;
        unknown.token(xp);
    }
    return ERR_BAD_XML;
}

// These two loops compare every token, text included, with their end tag
// and children, so a stray text is reported as an unexpected tag.
int parse_unzip_input(XML_READER& xp, const JOB_MESSAGES& messages, UNZIP_INPUT& input) {
    char prefix[LOG_PREFIX_SIZE];
    std::string name;
    PASSED_OVER unknown{JOB_UNZIP_INPUT_ELEMENTS, &input.unknown_elements};
    while (!xp.next_tag()) {
        if (xp.match_tag("/unzip_input")) return 0;
        if (xp.read_string_value("zipfilename", name)) {
            input.zipfilenames.push_back(name);
            continue;
        }
        unknown.token(xp);
        say(messages, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
    }
    return ERR_BAD_XML;
}

// The filename texts of the rest of a zip_output element, read without a
// word after the reader has stopped: they only go into pattern_texts.
void skim_patterns(XML_READER& xp, ZIP_OUTPUT& output) {
    char pattern[PATTERN_BUFFER];
    while (!xp.next_tag()) {
        if (xp.match_tag("/zip_output")) return;
        if (xp.read_text_value("filename", pattern, sizeof pattern)) output.pattern_texts.push_back(pattern);
    }
}

int parse_zip_output(XML_READER& xp, const JOB_MESSAGES& messages, ZIP_OUTPUT& output) {
    char prefix[LOG_PREFIX_SIZE];
    char pattern[PATTERN_BUFFER];
    PASSED_OVER unknown{JOB_ZIP_OUTPUT_ELEMENTS, &output.unknown_elements};
    while (!xp.next_tag()) {
        if (xp.match_tag("/zip_output")) return 0;
        if (xp.read_string_value("zipfilename", output.zipfilename)) continue;
        if (xp.read_text_value("filename", pattern, sizeof pattern)) {
            output.pattern_texts.push_back(pattern);
            REGEXP* re = nullptr;
            const char* why = nullptr;
            int rc = re_comp_w_quiet(&re, pattern, &why);
            if (rc != 0) {
                // A job whose output cannot be selected cannot be run.
                say(messages, "REGEXP ERROR: %s\n", why ? why : "unknown error");
                say(messages, "re_comp_w() failed: %d\n", rc);
                return JOB_BAD_PATTERN;
            }
            output.patterns.push_back(re);
            continue;
        }
        unknown.token(xp);
        say(messages, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
    }
    return ERR_BAD_XML;
}

// After a pattern that does not compile the reader reads on without a word,
// only to record the filename texts of every later zip_output element.
void skim_rest(XML_READER& xp, ZIP_OUTPUT& output) {
    skim_patterns(xp, output);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/job_desc")) return;
        if (xp.match_tag("task")) {
            while (!xp.next_tag() && !xp.match_tag("/task")) {
            }
        } else if (xp.match_tag("zip_output")) {
            skim_patterns(xp, output);
        }
    }
}

}  // namespace

int substitute_macros(char* buffer, const JOB_MACROS& macros, const JOB_MESSAGES& messages) {
    char prefix[LOG_PREFIX_SIZE];
    char number[32];
    snprintf(number, sizeof number, "%d", macros.nthreads);
    const char* project_dir = macros.project_dir.empty() ? "." : macros.project_dir.c_str();

    // Both steps work on copies, so that a refused value stays exactly as
    // it was read rather than half substituted.
    char first[JOB_TEXT_BUFFER];
    char second[JOB_TEXT_BUFFER];
    if (replace_all(buffer, "$PROJECT_DIR", project_dir, first, sizeof first) != 0 ||
        replace_all(first, "$NTHREADS", number, second, sizeof second) != 0) {
        say(messages, "%s substitute_macros(): result longer than %d characters, value left unsubstituted\n",
            log_prefix(prefix, sizeof prefix), JOB_TEXT_BUFFER - 1);
        return ERR_BAD_PARAMETER;
    }
    strlcpy(buffer, second, JOB_TEXT_BUFFER);
    return 0;
}

std::string application_path(const TASK& task, const char* project_dir) {
    static const char MACRO[] = "$PROJECT_DIR";
    size_t macro = task.application.find(MACRO);
    if (macro != std::string::npos) return std::string(project_dir) + task.application.substr(macro + strlen(MACRO));
    std::string path;
    resolve_logical_name(task.application.c_str(), path);
    return path;
}

int read_job_file(JOB_DESC& job, const JOB_MACROS& macros, const JOB_MESSAGES& messages) {
    char prefix[LOG_PREFIX_SIZE];
    char path[1024];
    resolve_logical_name("job.xml", path, sizeof path);
    FILE* f = quorl_open_file(path, "r");
    if (!f) {
        say(messages, "%s can't open job file %s\n", log_prefix(prefix, sizeof prefix), path);
        return ERR_OPEN_FAILED;
    }

    int retval = ERR_BAD_XML;
    TEXT_STREAM stream(f);
    XML_READER xp(&stream);
    PASSED_OVER unknown{JOB_ROOT_ELEMENTS, &job.unknown_elements};
    if (xp.open_root("job_desc")) {
        while (!xp.next_tag()) {
            if (!xp.at_tag) {
                say(messages, "%s unexpected text in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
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
                if (parse_task(xp, macros, messages, task) == 0) {
                    if (task.daemon)
                        job.daemons.push_back(task);
                    else
                        job.tasks.push_back(task);
                }
                continue;
            }
            if (xp.match_tag("unzip_input")) {
                parse_unzip_input(xp, messages, job.unzip_input);
                continue;
            }
            if (xp.match_tag("zip_output")) {
                if (parse_zip_output(xp, messages, job.zip_output) == JOB_BAD_PATTERN) {
                    skim_rest(xp, job.zip_output);
                    retval = JOB_BAD_PATTERN;
                    break;
                }
                continue;
            }
            // The element's content is not skipped: its text and end tag are
            // reported by the following turns.
            unknown.token(xp);
            say(messages, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
        }
    }
    fclose(f);
    return retval;
}
