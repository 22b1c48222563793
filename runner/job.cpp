// Reader of job.xml into a job description, and the macro
// substitution of exec_dir, setenv and command_line.  Portable: standard
// C++ and stdio only (the task-process half of TASK is task_win.cpp).
#include "runner/job.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "records/init_data.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"

const char* const JOB_ROOT_ELEMENTS[] = {"task", "unzip_input", "zip_output", nullptr};
const char* const JOB_TASK_ELEMENTS[] = {
    "application",     "exec_dir",     "setenv",         "stdin_filename",      "stdout_filename",
    "stderr_filename", "command_line", "checkpoint_filename", "fraction_done_filename",
    "weight",          "daemon",       "multi_process",  "append_cmdline_args", "time_limit",
    "no_debugger",     nullptr,
};
const char* const JOB_UNZIP_INPUT_ELEMENTS[] = {"zipfilename", nullptr};
const char* const JOB_ZIP_OUTPUT_ELEMENTS[] = {"zipfilename", "filename", nullptr};

namespace {

// Size of the value buffer of a filename pattern: the engine compiles
// programs of up to RE_PROGRAM_LIMIT - 1 bytes, and a pattern as long as
// that is longer than any name it can select (255 UTF-16 units, 765 bytes),
// so the engine's limit decides, not this buffer.
enum { PATTERN_BUFFER = RE_PROGRAM_LIMIT + 1 };

bool known_element(const char* const* known, const std::string& name) {
    for (; *known; known++)
        if (name == *known) return true;
    return false;
}

// The levels of a job file: the element a level is inside, and the names
// it takes.
struct LEVEL {
    const char* name;
    const char* const* known;
};

const LEVEL LEVELS[] = {
    {"job_desc", JOB_ROOT_ELEMENTS},
    {"task", JOB_TASK_ELEMENTS},
    {"unzip_input", JOB_UNZIP_INPUT_ELEMENTS},
    {"zip_output", JOB_ZIP_OUTPUT_ELEMENTS},
};

// Edits (insertions, deletions, replacements, swaps of two neighbours)
// between a and b, case ignored.  Names are short: two rows suffice.
size_t edit_distance(const std::string& a, const std::string& b) {
    size_t n = a.size(), m = b.size();
    std::vector<size_t> before(m + 1), prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; j++) prev[j] = j;
    for (size_t i = 1; i <= n; i++) {
        cur[0] = i;
        for (size_t j = 1; j <= m; j++) {
            size_t cost = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1;
            cur[j] = std::min(std::min(prev[j] + 1, cur[j - 1] + 1), prev[j - 1] + cost);
            if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) &&
                ascii_lower(a[i - 2]) == ascii_lower(b[j - 1]))
                cur[j] = std::min(cur[j], before[j - 2] + 1);
        }
        before.swap(prev);
        prev.swap(cur);
    }
    return prev[m];
}

// The known name that name is a near miss of, or "": a few edits for its
// length, or the start of a longer name (checkpoint_file).
std::string near_name(const std::string& name, const char* const* known) {
    size_t allowed = name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
    std::string best;
    size_t best_distance = allowed + 1;
    for (const char* const* k = known; *k; k++) {
        size_t d = edit_distance(name, *k);
        if (d < best_distance) {
            best = *k;
            best_distance = d;
        }
    }
    if (!best.empty()) return best;
    for (const char* const* k = known; *k; k++) {
        if (name.size() >= 6 && strlen(*k) > name.size() && ascii_starts_with_ignoring_case(*k, name.c_str()))
            return *k;
    }
    return "";
}

// What one read writes and keeps of what it passes over and of the
// values it refuses: a job file of 52 million unknown elements used to
// keep every one (1.6 GB in the runner, 9 GB in slotsim) and write a line
// for each.  The first ones are written and kept, the rest counted, and
// one line at the end gives the count.
struct READ_BUDGET {
    size_t notes_left = JOB_NOTES_KEPT;          // lines on elements and text passed over, negative time limits
    size_t notes_dropped = 0;                    // such lines not written
    size_t elements_left = JOB_NOTES_KEPT;       // unknown elements still recorded, over every level
    size_t faults_left = JOB_VALUE_FAULTS_KEPT;  // values refused that are still written and kept
};

// Where the reader's lines name the file and the level.
struct PLACE {
    const char* file;              // the job file as opened
    const JOB_MESSAGES* messages;  // where its lines go
    // The reader's first refused value (XML_READER::refused) was refused
    // once its macros were replaced, not as it was read.
    bool* refused_by_macros;
    // The job being read, whose value_faults get the values that make no
    // sense.
    JOB_DESC* job;
    // How many more lines of each kind this read writes (see READ_BUDGET).
    READ_BUDGET* budget;
    // The value buffer of exec_dir, setenv and command_line, JOB_TEXT_BUFFER
    // bytes, shared by every task of the read: one of its own per task cost
    // an allocation of 96 KiB per task, which made a job of millions of
    // tasks take minutes to read.
    char* value_buffer;
};

void say(const JOB_MESSAGES& messages, const char* format, ...) LOG_PRINTF_FORMAT(2, 3);
void note(const PLACE& place, const char* format, ...) LOG_PRINTF_FORMAT(2, 3);
bool noting(const PLACE& place);

// Records the elements of one level that no reader took: the start tags,
// fed one token at a time, whose name (its trailing "/" aside) the level
// does not know, without what lies inside them; each gets a line that says
// where it is and what it probably was.  A tag of a known name that was
// still passed over (a self-closing <task/>) has its message and is no
// misspelling.  Text and end tags are no elements; an end tag closes the
// innermost element that was passed over.
struct PASSED_OVER {
    const LEVEL& level;             // the level's element and names
    std::vector<std::string>* out;  // where the tags go
    PLACE place;                    // where the lines go
    int depth = 0;                  // how deep inside passed-over elements the reader is

    void token(const XML_READER& xp) {
        if (!xp.at_tag || !xp.tag_text[0]) return;
        std::string tag = xp.tag_text;
        if (tag[0] == '/') {
            if (depth > 0) depth--;
            return;
        }
        bool empty = tag.back() == '/';
        std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
        if (depth == 0 && !known_element(level.known, name)) {
            if (place.budget->elements_left > 0) {
                place.budget->elements_left--;
                out->push_back(tag);
            } else {
                place.job->unknown_elements_more++;
            }
            if (noting(place)) {
                char prefix[LOG_PREFIX_SIZE];
                std::string hint = job_element_hint(tag, level.name);
                note(place, "%s %s:%d:%d: unknown element <%s> inside <%s>, passed over%s%s\n",
                     log_prefix(prefix, sizeof prefix), place.file, xp.tag_line, xp.tag_column, tag.c_str(),
                     level.name, hint.empty() ? "" : ": ", hint.c_str());
            }
        }
        if (!empty) depth++;
    }
};

// One message of the reader, a whole line with its newline.  Kept lines
// are UTF-8 text as the log's are (stray bytes of a tag as \xNN).
void say(const JOB_MESSAGES& messages, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!messages.lines) {
        log_vprintf(format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n > 0) vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(n > 0 ? (size_t)n : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) messages.lines->push_back(utf8_printable(text));
}

// Whether one more line about something passed over (an unknown element,
// stray text, a negative time limit) is within the read's budget: true,
// and the caller writes it with note; false, and it is counted.  Asked
// before the line is made, so that millions of lines past the budget cost
// no hint and no time of day each.
bool noting(const PLACE& place) {
    if (place.budget->notes_left == 0) {
        place.budget->notes_dropped++;
        return false;
    }
    place.budget->notes_left--;
    return true;
}

// Writes a line that noting allowed.
void note(const PLACE& place, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? (size_t)n + 1 : 1, '\0');
    va_start(args, format);
    if (n > 0) vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(n > 0 ? (size_t)n : 0);
    say(*place.messages, "%s", text.c_str());
}

// in with every word replaced by value, left to right: text that value
// inserts is not searched again, so a value that contains word cannot make
// the replacement go on for ever.
std::string replace_all(const std::string& in, const char* word, const std::string& value) {
    size_t word_len = strlen(word);
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t hit = in.find(word, from);
        if (hit == std::string::npos) break;
        out.append(in, from, hit - from);
        out += value;
        from = hit + word_len;
    }
    out.append(in, from, std::string::npos);
    return out;
}

// buffer with its macros replaced, however long that is.
std::string with_macros(const char* buffer, const JOB_MACROS& macros) {
    char number[32];
    snprintf(number, sizeof number, "%d", macros.nthreads);
    std::string project_dir = macros.project_dir.empty() ? "." : macros.project_dir;
    return replace_all(replace_all(buffer, "$PROJECT_DIR", project_dir), "$NTHREADS", number);
}

// A value of exec_dir, setenv or command_line with its macros replaced into
// out; false when that does not fit the element's buffer, which refuses the
// document (noted in the reader as its first refused value, unless an
// earlier one is there).
bool substitute_value(XML_READER& xp, const PLACE& place, const char* element, int line, int column,
                      const char* buffer, const JOB_MACROS& macros, std::string& out) {
    std::string value = with_macros(buffer, macros);
    if (value.size() < JOB_TEXT_BUFFER) {
        out = value;
        return true;
    }
    xp.refused.count++;
    if (xp.refused.name.empty()) {
        xp.refused.name = element;
        xp.refused.line = line;
        xp.refused.column = column;
        xp.refused.length = value.size();
        xp.refused.room = JOB_TEXT_BUFFER - 1;
        *place.refused_by_macros = true;
    }
    return false;
}

// A number of the job file as its line shows it: the reader takes "nan"
// and "inf" in any case, which the C libraries print each their own way.
std::string number_text(double v) {
    if (isnan(v)) return "NaN";
    if (isinf(v)) return v > 0 ? "infinity" : "-infinity";
    char text[64];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// A value of the job file that makes no sense refuses the job: one line
// with its place, kept in place.job->value_faults.
void value_fault(const PLACE& place, int line, int column, const std::string& what) {
    char prefix[LOG_PREFIX_SIZE];
    if (place.budget->faults_left == 0) {
        place.job->value_faults_more++;
        return;
    }
    place.budget->faults_left--;
    std::string text = std::string(place.file) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
    place.job->value_faults.push_back(text);
    say(*place.messages, "%s %s\n", log_prefix(prefix, sizeof prefix), text.c_str());
}

// A weight is a share of the job's progress: a finite number of at least
// 0.  A NaN made every fraction sent to the client NaN, a negative one let
// it pass 100 %.
void check_weight(const PLACE& place, int line, int column, double& weight) {
    if (isfinite(weight) && weight >= 0) return;
    value_fault(place, line, column,
                "<weight> " + number_text(weight) + " is no share of the job's progress: a weight is a finite "
                "number of at least 0");
    weight = 0;
}

// A time limit is 0 (none) or a finite number of seconds of at least one
// (the runner looks at a task once a second).  A negative one, a common way
// to write "no limit", is none, with a line.  One that is no finite number,
// or one below a second (1e-300), would end the task at the first look and
// count it as finished: the job would "succeed" without its work, so the
// job file is refused.
void check_time_limit(const PLACE& place, int line, int column, double& limit) {
    char prefix[LOG_PREFIX_SIZE];
    if (limit == 0 || (isfinite(limit) && limit >= 1)) return;
    if (isfinite(limit) && limit < 0) {
        if (noting(place))
            note(place, "%s %s:%d:%d: <time_limit> %s is negative: the task runs without a time limit\n",
                 log_prefix(prefix, sizeof prefix), place.file, line, column, number_text(limit).c_str());
        limit = 0;
        return;
    }
    value_fault(place, line, column,
                "<time_limit> " + number_text(limit) +
                    (isfinite(limit) ? " is less than a second: the task would be ended at the runner's first look "
                                       "and count as finished; write 0 for no limit"
                                     : " is no finite number of seconds; write 0 for no limit"));
    limit = 0;
}

// The body of one task element, after its start tag: 0 at "/task", -112
// when no further token could be read.  Unknown children are passed over
// and recorded; stray text is reported.
int parse_task(XML_READER& xp, const JOB_MACROS& macros, const PLACE& place, TASK& task) {
    char prefix[LOG_PREFIX_SIZE];
    char* buf = place.value_buffer;
    std::string text;
    task = TASK();
    PASSED_OVER unknown{LEVELS[1], &task.unknown_elements, place};
    while (!xp.next_tag()) {
        if (!xp.at_tag) {
            if (noting(place))
                note(place, "%s TASK::parse(): unexpected text %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
            continue;
        }
        if (xp.match_tag("/task")) return 0;
        int line = xp.tag_line, column = xp.tag_column;
        size_t refusals = xp.refused.count;
        // Tried in this order; the first reader that knows the tag takes the
        // element.  A tag that none knows is passed over without a message.
        if (xp.read_string_value("application", task.application)) continue;
        if (xp.read_text_value("exec_dir", buf, JOB_TEXT_BUFFER)) {
            if (xp.refused.count == refusals &&
                substitute_value(xp, place, "exec_dir", line, column, buf, macros, text))
                task.exec_dir = text;
            continue;
        }
        if (xp.read_text_value("setenv", buf, JOB_TEXT_BUFFER)) {
            // A value refused for a fault of its text (which refuses the
            // whole job) is no entry: a report of what was read shows none.
            if (xp.refused.count == refusals && !xp.value_refused &&
                substitute_value(xp, place, "setenv", line, column, buf, macros, text))
                task.setenv.push_back(text);
            continue;
        }
        if (xp.read_string_value("stdin_filename", task.stdin_filename)) continue;
        if (xp.read_string_value("stdout_filename", task.stdout_filename)) continue;
        if (xp.read_string_value("stderr_filename", task.stderr_filename)) continue;
        if (xp.read_text_value("command_line", buf, JOB_TEXT_BUFFER)) {
            if (xp.refused.count == refusals &&
                substitute_value(xp, place, "command_line", line, column, buf, macros, text))
                task.command_line = text;
            continue;
        }
        if (xp.read_string_value("checkpoint_filename", task.checkpoint_filename)) continue;
        if (xp.read_string_value("fraction_done_filename", task.fraction_done_filename)) continue;
        if (xp.read_double_value("weight", task.weight)) {
            check_weight(place, line, column, task.weight);
            continue;
        }
        if (xp.read_bool_value("daemon", task.daemon)) continue;
        if (xp.read_bool_value("multi_process", task.multi_process)) continue;
        if (xp.read_bool_value("no_debugger", task.no_debugger)) continue;
        if (xp.read_bool_value("append_cmdline_args", task.append_cmdline_args)) continue;
        if (xp.read_double_value("time_limit", task.time_limit)) {
            check_time_limit(place, line, column, task.time_limit);
            continue;
        }
        unknown.token(xp);
    }
    return ERR_BAD_XML;
}

// These two loops compare every token, text included, with their end tag
// and children, so a stray text is reported as an unexpected tag.
int parse_unzip_input(XML_READER& xp, const PLACE& place, UNZIP_INPUT& input) {
    char prefix[LOG_PREFIX_SIZE];
    std::string name;
    PASSED_OVER unknown{LEVELS[2], &input.unknown_elements, place};
    while (!xp.next_tag()) {
        if (xp.match_tag("/unzip_input")) return 0;
        if (xp.read_string_value("zipfilename", name)) {
            if (!xp.value_refused) input.zipfilenames.push_back(name);
            continue;
        }
        if (noting(place))
            note(place, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
        unknown.token(xp);
    }
    return ERR_BAD_XML;
}

// The filename texts of the rest of a zip_output element, read without a
// word after the reader has stopped: they only go into pattern_texts.
void skim_patterns(XML_READER& xp, ZIP_OUTPUT& output) {
    std::vector<char> buffer(PATTERN_BUFFER);
    char* pattern = buffer.data();
    while (!xp.next_tag()) {
        if (xp.match_tag("/zip_output")) return;
        size_t refusals = xp.refused.count;
        if (xp.read_text_value("filename", pattern, PATTERN_BUFFER) && xp.refused.count == refusals)
            output.pattern_texts.push_back(pattern);
    }
}

int parse_zip_output(XML_READER& xp, const PLACE& place, ZIP_OUTPUT& output) {
    const JOB_MESSAGES& messages = *place.messages;
    char prefix[LOG_PREFIX_SIZE];
    std::vector<char> buffer(PATTERN_BUFFER);
    char* pattern = buffer.data();
    PASSED_OVER unknown{LEVELS[3], &output.unknown_elements, place};
    while (!xp.next_tag()) {
        if (xp.match_tag("/zip_output")) return 0;
        if (xp.read_string_value("zipfilename", output.zipfilename)) continue;
        int line = xp.tag_line, column = xp.tag_column;  // of <filename>, before its value is read
        size_t refusals = xp.refused.count;
        if (xp.read_text_value("filename", pattern, PATTERN_BUFFER)) {
            // A pattern too long for its buffer, or refused for a fault of
            // its text, is not compiled as the pattern it was not: the
            // document is refused for it.
            if (xp.refused.count != refusals || xp.value_refused) continue;
            output.pattern_texts.push_back(pattern);
            REGEXP* re = nullptr;
            const char* why = nullptr;
            int rc = re_comp_w_quiet(&re, pattern, &why);
            if (rc != 0) {
                // A job whose output cannot be selected cannot be run.
                say(messages, "REGEXP ERROR: %s\n", why ? why : "unknown error");
                say(messages, "re_comp_w() failed: %d\n", rc);
                // The reader hands on the bytes of a job file that says it
                // is UTF-8 as they are: one that is in fact ISO-8859-1 or a
                // code page gets here, and would select nothing.
                if (rc == RE_ERR_ENCODING) {
                    say(messages,
                        "%s %s:%d:%d: the filename pattern %s is not UTF-8 (\\xNN marks each byte that is "
                        "not): write the job file in the encoding it declares\n",
                        log_prefix(prefix, sizeof prefix), place.file, line, column,
                        utf8_printable(pattern).c_str());
                }
                return JOB_BAD_PATTERN;
            }
            output.patterns.push_back(re);
            continue;
        }
        if (noting(place))
            note(place, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
        unknown.token(xp);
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

// The read's result once the whole document has been read: a document
// that is not a job document, or whose elements do not nest (an element
// left open, as when one </task> was written <task>: the tasks around it
// would run merged, or not at all), is refused with a line that names the
// place, whatever the loops made of it.  retval otherwise.
int document_fault(const XML_READER& xp, bool root, const PLACE& place, int retval, JOB_DESC& job) {
    char prefix[LOG_PREFIX_SIZE];
    const JOB_MESSAGES& messages = *place.messages;
    // Text that is not what the file says it is (or a reference that names
    // nothing) means that some name or command line would be another than
    // the one written: nothing runs on a guess.  What the reader made of the
    // document's shape after such a place may follow from it, so only these
    // lines are written.
    const TEXT_STREAM& text = *xp.stream;
    if (text.fault_count() > 0) {
        for (const XML_FAULT& fault : text.faults) {
            job.text_faults.push_back(xml_fault_line(place.file, fault));
            say(messages, "%s %s\n", log_prefix(prefix, sizeof prefix), job.text_faults.back().c_str());
        }
        if (text.faults_dropped > 0)
            say(messages, "%s %s: %d more places where its text is not what it should be\n",
                log_prefix(prefix, sizeof prefix), place.file, text.faults_dropped);
        return ERR_BAD_XML;
    }
    if (!root) {
        if (xp.root_name.empty()) {
            say(messages, "%s %s holds no element: a job file is one <job_desc> element\n",
                log_prefix(prefix, sizeof prefix), place.file);
        } else {
            static const char* const ROOT[] = {"job_desc", nullptr};
            bool near = !near_name(xp.root_name, ROOT).empty();
            say(messages, "%s %s:%d:%d: the root element is <%s>, not <job_desc>%s\n",
                log_prefix(prefix, sizeof prefix), place.file, xp.token_line, xp.token_column, xp.root_name.c_str(),
                near ? ": did you mean <job_desc>?" : "");
        }
        return ERR_BAD_XML;
    }
    // A value that did not fit comes first: the text the reader then met
    // on (what was left of it) is its consequence.
    const XML_REFUSED_VALUE& r = xp.refused;
    if (!r.name.empty()) {
        if (r.length == 0) {
            say(messages, "%s %s:%d:%d: <%s> is longer than the %zu bytes the reader takes\n",
                log_prefix(prefix, sizeof prefix), place.file, r.line, r.column, r.name.c_str(), r.room);
        } else {
            say(messages, "%s %s:%d:%d: <%s> is %zu bytes long%s, more than the %zu it may hold\n",
                log_prefix(prefix, sizeof prefix), place.file, r.line, r.column, r.name.c_str(), r.length,
                *place.refused_by_macros ? " once its macros are replaced" : "", r.room);
        }
        return ERR_BAD_XML;
    }
    if (xp.overflowed) {
        say(messages, "%s %s:%d:%d: a tag or text longer than %d bytes; the reader stops there\n",
            log_prefix(prefix, sizeof prefix), place.file, xp.tag_line, xp.tag_column, (int)XML_TAG_BUFFER - 1);
        return ERR_BAD_XML;
    }
    if (xp.too_deep) {
        say(messages, "%s %s:%d:%d: <%s> is nested inside %d elements; the reader follows no deeper\n",
            log_prefix(prefix, sizeof prefix), place.file, xp.deepest.line, xp.deepest.column,
            xp.deepest.name.c_str(), (int)XML_NESTING_MAX);
        return ERR_BAD_XML;
    }
    if (xp.nesting_fault) {
        say(messages, "%s %s:%d:%d: <%s> opened here is never closed\n", log_prefix(prefix, sizeof prefix),
            place.file, xp.unclosed.line, xp.unclosed.column, xp.unclosed.name.c_str());
        return ERR_BAD_XML;
    }
    return retval;
}

// The counts of the lines a read did not write, one line for each kind.
void tell_what_was_not_written(const PLACE& place) {
    char prefix[LOG_PREFIX_SIZE];
    if (place.budget->notes_dropped > 0)
        say(*place.messages, "%s %s: %zu more lines on elements and text passed over are not written\n",
            log_prefix(prefix, sizeof prefix), place.file, place.budget->notes_dropped);
    if (place.job->value_faults_more > 0)
        say(*place.messages, "%s %s: %zu more values that make no sense are not written\n",
            log_prefix(prefix, sizeof prefix), place.file, place.job->value_faults_more);
}

}  // namespace

std::string job_element_hint(const std::string& tag, const char* parent) {
    std::string name = !tag.empty() && tag.back() == '/' ? tag.substr(0, tag.size() - 1) : tag;
    const LEVEL* level = nullptr;
    for (const LEVEL& l : LEVELS)
        if (parent && !strcmp(l.name, parent)) level = &l;
    if (!level) return "";
    std::string homes;
    for (const LEVEL& other : LEVELS) {
        if (&other == level) continue;
        if (known_element(other.known, name)) homes += std::string(homes.empty() ? "" : " or ") + "<" + other.name + ">";
    }
    if (!homes.empty()) return "<" + name + "> belongs inside " + homes;
    std::string near = near_name(name, level->known);
    if (near.empty()) return "";
    bool only_case = ascii_equal_ignoring_case(near.c_str(), name.c_str());
    return "did you mean <" + near + ">?" + (only_case ? " (names are case-sensitive)" : "");
}

int substitute_macros(char* buffer, const JOB_MACROS& macros, const JOB_MESSAGES& messages) {
    char prefix[LOG_PREFIX_SIZE];
    // Worked on a copy, so that a refused value stays exactly as it was
    // read rather than half substituted.
    std::string value = with_macros(buffer, macros);
    if (value.size() >= JOB_TEXT_BUFFER) {
        say(messages, "%s substitute_macros(): result of %zu bytes, longer than %d, value left unsubstituted\n",
            log_prefix(prefix, sizeof prefix), value.size(), JOB_TEXT_BUFFER - 1);
        return ERR_BAD_PARAMETER;
    }
    memcpy(buffer, value.c_str(), value.size() + 1);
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
    std::string path;
    std::string why;
    if (read_soft_link(JOB_FILE, path, &why) == SOFT_LINK_BROKEN) {
        say(messages, "%s job.xml is a soft link that cannot be followed: %s\n", log_prefix(prefix, sizeof prefix),
            why.empty() ? "its first line ends before the end of its path (at most 511 characters are read)"
                        : why.c_str());
        return ERR_BAD_XML;
    }
    // Binary: the stream reads the encoding's bytes as they are (UTF-16
    // included) and folds CR LF itself.
    FILE* f = quorl_open_file(path.c_str(), "rb");
    if (!f) {
        say(messages, "%s can't open job file %s\n", log_prefix(prefix, sizeof prefix), path.c_str());
        return ERR_OPEN_FAILED;
    }

    int retval = ERR_BAD_XML;
    TEXT_STREAM stream(f);
    XML_READER xp(&stream);
    bool refused_by_macros = false;
    // Too large for the stack.
    std::vector<char> value_buffer(JOB_TEXT_BUFFER);
    READ_BUDGET budget;
    PLACE place{path.c_str(), &messages, &refused_by_macros, &job, &budget, value_buffer.data()};
    PASSED_OVER unknown{LEVELS[0], &job.unknown_elements, place};
    bool root = xp.open_root("job_desc");
    if (root) {
        while (!xp.next_tag()) {
            if (!xp.at_tag) {
                if (noting(place))
                    note(place, "%s unexpected text in job.xml: %s\n", log_prefix(prefix, sizeof prefix),
                         xp.tag_text);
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
                if (parse_task(xp, macros, place, task) == 0) {
                    if (task.daemon)
                        job.daemons.push_back(std::move(task));
                    else
                        job.tasks.push_back(std::move(task));
                }
                continue;
            }
            if (xp.match_tag("unzip_input")) {
                parse_unzip_input(xp, place, job.unzip_input);
                continue;
            }
            if (xp.match_tag("zip_output")) {
                if (parse_zip_output(xp, place, job.zip_output) == JOB_BAD_PATTERN) {
                    skim_rest(xp, job.zip_output);
                    retval = JOB_BAD_PATTERN;
                    break;
                }
                continue;
            }
            // The element's content is not skipped: its text and end tag are
            // reported by the following turns.
            if (noting(place))
                note(place, "%s unexpected tag in job.xml: %s\n", log_prefix(prefix, sizeof prefix), xp.tag_text);
            unknown.token(xp);
        }
    }
    fclose(f);
    // A value refused before the pattern is still named (and is the
    // document's fault), as is text that is not what the file says.
    if (retval == JOB_BAD_PATTERN && xp.refused.name.empty() && stream.fault_count() == 0 &&
        job.value_faults.empty()) {
        tell_what_was_not_written(place);
        return retval;
    }
    tell_what_was_not_written(place);
    retval = document_fault(xp, root, place, retval, job);
    if (retval != 0 && retval != JOB_BAD_PATTERN) return retval;
    // Weights that are each sound may still add up to more than a number
    // holds (two of 1e308): every fraction would be 0 or NaN.
    double total = 0;
    for (const TASK& t : job.tasks) total += t.weight;
    if (!isfinite(total)) {
        char prefix[LOG_PREFIX_SIZE];
        std::string text = std::string(path) + ": the weights of the tasks add up to more than a number holds";
        job.value_faults.push_back(text);
        say(messages, "%s %s\n", log_prefix(prefix, sizeof prefix), text.c_str());
    }
    return job.value_faults.empty() ? retval : ERR_BAD_XML;
}
