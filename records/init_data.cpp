// Reader of init_data.xml, the runtime's copy of it, and soft-link
// resolution.  The authenticator and the proxy credentials pass through this
// file: no message here ever prints a field value.
#include "records/init_data.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/xml.h"

#include <type_traits>
#include <vector>

namespace {

const char SOFT_LINK_TAG[] = "<soft_link>";
enum { SOFT_LINK_LINE = 512 };  // first line of a soft-link file, 511 characters

// The second decoding of a text that the client escapes twice.  A bad
// reference there refuses the value as the reader refuses one in the
// first: it becomes empty, with a fault at the element's start tag.
void decode_twice(XML_READER& xp, const char* name, char* value) {
    ENTITY_FAULT fault;
    if (xp.value_refused || decode_entities(value, &fault)) return;
    value[0] = 0;
    std::string plain = fault.no_character ? "a character reference that names no character"
                                           : "a malformed character reference";
    size_t kept = xp.stream->faults.size();
    xp.stream->add_fault(XML_FAULT_REFERENCE, xp.tag_line, xp.tag_column, plain, plain);
    if (xp.stream->faults.size() > kept) xp.stream->faults.back().element = name;
}

// One line per fault of the text of init_data.xml.  No value is ever
// quoted (the authenticator and the proxy's password pass through here):
// a fault is named by its place and kind, with the element whose value
// was therefore not taken.
void log_faults(const TEXT_STREAM& stream, const XML_READER& xp) {
    // A number that is no finite number would reach the client's status
    // (wu_cpu_time "nan" gave <current_cpu_time>nan in the final status)
    // or scale every fraction into NaN: such a value counts as absent.
    for (const XML_OPEN& e : xp.not_finite) {
        log_printf("%s:%d:%d: <%s> is no finite number; the value is not taken\n", INIT_DATA_FILE, e.line, e.column,
                   e.name.c_str());
    }
    for (const XML_FAULT& fault : stream.faults) {
        if (fault.element.empty()) {
            log_printf("%s:%d:%d: %s\n", INIT_DATA_FILE, fault.line, fault.column, fault.plain.c_str());
        } else {
            log_printf("%s:%d:%d: <%s>: %s; the value is not taken\n", INIT_DATA_FILE, fault.line, fault.column,
                       fault.element.c_str(), fault.plain.c_str());
        }
    }
    if (stream.faults_dropped > 0) {
        log_printf("%s: %d more faults of its text not listed\n", INIT_DATA_FILE, stream.faults_dropped);
    }
}

// The scalar elements, in the order they are tried.
bool read_scalar(XML_READER& xp, APP_INIT_DATA& a) {
    if (xp.read_int_value("major_version", a.major_version)) return true;
    if (xp.read_int_value("minor_version", a.minor_version)) return true;
    if (xp.read_int_value("release", a.release)) return true;
    if (xp.read_int_value("app_version", a.app_version)) return true;
    if (xp.read_text_value("app_name", a.app_name, sizeof a.app_name)) return true;
    if (xp.read_text_value("symstore", a.symstore, sizeof a.symstore)) return true;
    if (xp.read_text_value("acct_mgr_url", a.acct_mgr_url, sizeof a.acct_mgr_url)) return true;
    if (xp.read_int_value("userid", a.userid)) return true;
    if (xp.read_int_value("teamid", a.teamid)) return true;
    if (xp.read_int_value("hostid", a.hostid)) return true;
    // The client escapes these two once more than the other texts.
    if (xp.read_text_value("user_name", a.user_name, sizeof a.user_name)) {
        decode_twice(xp, "user_name", a.user_name);
        return true;
    }
    if (xp.read_text_value("team_name", a.team_name, sizeof a.team_name)) {
        decode_twice(xp, "team_name", a.team_name);
        return true;
    }
    if (xp.read_text_value("project_dir", a.project_dir, sizeof a.project_dir)) return true;
    if (xp.read_text_value("quorl_dir", a.quorl_dir, sizeof a.quorl_dir)) return true;
    if (xp.read_text_value("authenticator", a.authenticator, sizeof a.authenticator)) return true;
    if (xp.read_text_value("wu_name", a.wu_name, sizeof a.wu_name)) return true;
    if (xp.read_text_value("result_name", a.result_name, sizeof a.result_name)) return true;
    if (xp.read_text_value("comm_obj_name", a.comm_obj_name, sizeof a.comm_obj_name)) return true;
    if (xp.read_int_value("slot", a.slot)) return true;
    if (xp.read_int_value("client_pid", a.client_pid)) return true;
    if (xp.read_double_value("user_total_credit", a.user_total_credit)) return true;
    if (xp.read_double_value("user_expavg_credit", a.user_expavg_credit)) return true;
    if (xp.read_double_value("host_total_credit", a.host_total_credit)) return true;
    if (xp.read_double_value("host_expavg_credit", a.host_expavg_credit)) return true;
    if (xp.read_double_value("resource_share_fraction", a.resource_share_fraction)) return true;
    if (xp.read_double_value("rsc_fpops_est", a.rsc_fpops_est)) return true;
    if (xp.read_double_value("rsc_fpops_bound", a.rsc_fpops_bound)) return true;
    if (xp.read_double_value("rsc_memory_bound", a.rsc_memory_bound)) return true;
    if (xp.read_double_value("rsc_disk_bound", a.rsc_disk_bound)) return true;
    if (xp.read_double_value("computation_deadline", a.computation_deadline)) return true;
    if (xp.read_double_value("wu_cpu_time", a.wu_cpu_time)) return true;
    if (xp.read_double_value("starting_elapsed_time", a.starting_elapsed_time)) return true;
    if (xp.read_bool_value("using_sandbox", a.using_sandbox)) return true;
    if (xp.read_double_value("checkpoint_period", a.checkpoint_period)) return true;
    if (xp.read_text_value("gpu_type", a.gpu_type, sizeof a.gpu_type)) return true;
    if (xp.read_int_value("gpu_device_num", a.gpu_device_num)) return true;
    if (xp.read_int_value("gpu_opencl_dev_index", a.gpu_opencl_dev_index)) return true;
    if (xp.read_double_value("gpu_usage", a.gpu_usage)) return true;
    if (xp.read_double_value("ncpus", a.ncpus)) return true;
    if (xp.read_double_value("fraction_done_start", a.fraction_done_start)) return true;
    if (xp.read_double_value("fraction_done_end", a.fraction_done_end)) return true;
    if (xp.read_bool_value("vbox_window", a.vbox_window)) return true;
    return false;
}

// What the first lines of a file that may be a soft link hold.
struct LINK_LINE {
    std::string text;                 // the line that may hold the link, in UTF-8
    int line = 0;                     // its number in the file, from 1
    std::vector<XML_FAULT> faults;    // of the text read (the encoding's too)
    int source = 0;                   // TEXT_ENCODING_SOURCE: what chose the encoding
    bool raw_tag = false;             // an encoding that cannot be read, and its bytes hold the tag
};

// The soft-link line of path: its first line, or with an XML declaration
// there the line after it, read in the encoding the file says (a
// byte-order mark, the declaration, or UTF-8 when those lines are UTF-8,
// else the system code page).  The file may be any file of the slot (an
// archive, a program): no more than its first lines is looked at, ahead
// or in.  False when the file cannot be opened or has no such line and no
// fault of its encoding.
bool read_link_line(const char* path, LINK_LINE& out) {
    FILE* f = quorl_open_file(path, "rb");
    if (!f) return false;
    TEXT_STREAM stream(f);
    stream.lookahead_limit = 2 * SOFT_LINK_LINE;
    char buf[SOFT_LINK_LINE];
    out.line = stream.line;
    bool got = stream.read_line(buf, sizeof buf);
    if (got && strncmp(buf, "<?xml", 5) == 0) {
        out.line = stream.line;
        got = stream.read_line(buf, sizeof buf);
    }
    out.faults = stream.faults;
    out.source = stream.encoding_source;
    if (stream.encoding == TEXT_UNREADABLE && stream.encoding_source == TEXT_FROM_DECLARATION) {
        // Its text cannot be read, but the tag in plain bytes after the
        // declaration tells a link from any other document (a job file).
        char raw[2 * SOFT_LINK_LINE + 1];
        rewind(f);
        size_t n = fread(raw, 1, sizeof raw - 1, f);
        raw[n] = 0;
        out.raw_tag = std::string(raw, n).find(SOFT_LINK_TAG) != std::string::npos;
    }
    fclose(f);
    if (got) out.text = buf;
    return got || !out.faults.empty();
}

// The soft link's target in link: SOFT_LINK_FOLLOWED with out set,
// SOFT_LINK_NONE for a line without the tag, SOFT_LINK_BROKEN with why
// ("worker.exe:2:20: &#xD800; names no character") when the link cannot be
// followed: a reference in it that names nothing, text that is not of the
// file's encoding, an encoding that cannot be read, or a value that does
// not end on the line.  The value is never longer than the line.
int link_target(const char* logical, const LINK_LINE& link, std::string& out, std::string& why) {
    // A file whose text cannot be read is a link that cannot be followed
    // when it declares its encoding and holds the tag; any other (a job
    // file in an encoding that cannot be read, a binary file that begins
    // like a UTF-32 byte-order mark) is no link, and whoever reads it as a
    // document says what is wrong with it.
    for (const XML_FAULT& fault : link.faults) {
        if (fault.kind != XML_FAULT_ENCODING) continue;
        if (!link.raw_tag) return SOFT_LINK_NONE;
        why = xml_fault_line(logical, fault);
        return SOFT_LINK_BROKEN;
    }
    size_t tag = link.text.find(SOFT_LINK_TAG);
    if (tag == std::string::npos) return SOFT_LINK_NONE;
    for (const XML_FAULT& fault : link.faults) {
        if (fault.line == link.line) {
            why = xml_fault_line(logical, fault);
            return SOFT_LINK_BROKEN;
        }
    }
    std::vector<char> value(link.text.size() + 1);
    ENTITY_FAULT bad;
    bad.length = 0;
    if (find_text_value(link.text.c_str(), SOFT_LINK_TAG, value.data(), (int)value.size(), &bad)) {
        out = value.data();
        return SOFT_LINK_FOLLOWED;
    }
    if (bad.length > 0) {
        // The column counts the characters before the reference.
        int column = 1;
        for (size_t i = 0; i < bad.offset && i < link.text.size(); i++)
            if (((unsigned char)link.text[i] & 0xC0) != 0x80) column++;
        why = std::string(logical) + ":" + std::to_string(link.line) + ":" + std::to_string(column) + ": " +
              entity_fault_text(link.text.c_str(), bad);
        return SOFT_LINK_BROKEN;
    }
    // The tag without a value that ends on the line: the path went past the
    // 511 characters that are read, or the line lost its end.  Taken for
    // the file itself, such a link would have the task's output appended to
    // it, or an archive's rename replace it.
    return SOFT_LINK_BROKEN;
}

// Reads logical as a possible soft link: link_target's result.
int soft_link_of(const char* logical, std::string& target, std::string& why) {
    LINK_LINE link;
    if (!read_link_line(logical, link)) return SOFT_LINK_NONE;
    return link_target(logical, link, target, why);
}

// The figures the runtime passes on to the client must make sense as
// what they are: CPU seconds of earlier runs are not negative, and the
// run's share of the result lies within [0, 1].  A value outside counts as
// absent, with a line (the value itself is not written, as none is here).
void check_used_values(APP_INIT_DATA& a) {
    if (a.wu_cpu_time < 0) {
        log_printf("%s: <wu_cpu_time> is negative; the value is not taken\n", INIT_DATA_FILE);
        a.wu_cpu_time = 0;
    }
    if (a.fraction_done_start < 0 || a.fraction_done_start > 1) {
        log_printf("%s: <fraction_done_start> is not within 0 to 1; the value is not taken\n", INIT_DATA_FILE);
        a.fraction_done_start = 0;
    }
    if (a.fraction_done_end < 0 || a.fraction_done_end > 1) {
        log_printf("%s: <fraction_done_end> is not within 0 to 1; the value is not taken\n", INIT_DATA_FILE);
        a.fraction_done_end = 1.0;
    }
}

// INIT_DATA_VALUE_REFUSED after its line when the reader refused a text
// that does not fit its field (the first one is named: a record that is
// not what the client wrote must not pass for it), else rc.  The line
// names the element and the sizes, never the value (it may be a secret).
int refused_value(const XML_READER& xp, std::string* refusal, int rc) {
    const XML_REFUSED_VALUE& r = xp.refused;
    if (r.name.empty()) return rc;
    char line[XML_SCRATCH + 128];
    if (r.length == 0) {
        snprintf(line, sizeof line, "%s:%d:%d: <%s> is longer than the %zu bytes the reader takes", INIT_DATA_FILE,
                 r.line, r.column, r.name.c_str(), r.room);
    } else {
        snprintf(line, sizeof line, "%s:%d:%d: <%s> is %zu bytes long, more than the %zu it may hold",
                 INIT_DATA_FILE, r.line, r.column, r.name.c_str(), r.length, r.room);
    }
    if (refusal) {
        *refusal = line;
    } else {
        log_printf("%s\n", line);
    }
    return INIT_DATA_VALUE_REFUSED;
}

}  // namespace

// The record's declaration is its field list: everything starts as zero
// bytes (a null project_preferences, empty texts, the whole of
// comm_obj_name, from which the runtime builds a kernel object name, so
// that no stale tail may ever reappear there), and only the fields whose
// default is not zero are set after.
static_assert(std::is_trivially_copyable<APP_INIT_DATA>::value, "the record is cleared and copied as bytes");

void clear_init_data(APP_INIT_DATA& a) {
    memset(static_cast<void*>(&a), 0, sizeof a);
    clear_host_info(a.host_info);
    clear_proxy_info(a.proxy_info);
    global_prefs_defaults(a.global_preferences);
    a.gpu_device_num = -1;
    a.gpu_opencl_dev_index = -1;
}

void free_init_data(APP_INIT_DATA& a) {
    free(a.project_preferences);
    a.project_preferences = nullptr;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& a, std::string* refusal) {
    if (refusal) refusal->clear();
    TEXT_STREAM stream(f);
    XML_READER xp(&stream);
    xp.finite_numbers = true;
    if (!xp.open_root("app_init_data")) {
        log_faults(stream, xp);
        log_printf("no start tag in app init data\n");
        return ERR_BAD_XML;
    }
    free_init_data(a);
    clear_init_data(a);
    a.fraction_done_start = 0;
    a.fraction_done_end = 1.0;

    while (!xp.next_tag()) {
        if (!xp.at_tag) {
            log_printf("unexpected text in init_data.xml: %s\n", xp.tag_text);
            continue;
        }
        if (xp.match_tag("/app_init_data")) {
            log_faults(stream, xp);
            check_used_values(a);
            return refused_value(xp, refusal, 0);
        }
        if (xp.match_tag("project_preferences")) {
            char* text = nullptr;
            int r = copy_element_lines(&stream, "project_preferences", &text);
            if (r) {
                log_faults(stream, xp);
                return refused_value(xp, refusal, r);
            }
            free(a.project_preferences);  // a repeated element replaces the first
            a.project_preferences = text;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            PREFS_ELEMENT_MASK mask;
            clear_prefs_mask(mask);
            bool found_venue = false;
            int r = parse_global_prefs(xp, a.global_preferences, "", found_venue, mask);
            if (r) {
                log_faults(stream, xp);
                return refused_value(xp, refusal, r);
            }
            continue;
        }
        if (xp.match_tag("host_info")) {
            parse_host_info(xp, a.host_info, false);  // an early end shows up below
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            parse_proxy_info(xp, a.proxy_info);
            continue;
        }
        if (read_scalar(xp, a)) continue;
        char tag[XML_SCRATCH];
        strlcpy(tag, xp.tag_text, sizeof tag);
        xp.skip_element(tag, false, "parse_init_data_file");
    }
    log_faults(stream, xp);
    log_printf("parse_init_data_file: no end tag\n");
    return refused_value(xp, refusal, ERR_BAD_XML);
}

APP_INIT_DATA& slot_init_data() {
    static APP_INIT_DATA record;
    return record;
}

int read_slot_init_data() {
    APP_INIT_DATA& a = slot_init_data();
    char prefix[LOG_PREFIX_SIZE];
    free_init_data(a);
    clear_init_data(a);
    // Without the file there is no client to ask: keep the usual period.
    a.checkpoint_period = 300;

    FILE* f = path_exists(INIT_DATA_FILE) ? quorl_open_file(INIT_DATA_FILE, "rb") : nullptr;
    if (!f) {
        log_printf("%s Can't open init data file - running in standalone mode\n",
                   log_prefix(prefix, sizeof prefix));
        return ERR_OPEN_FAILED;
    }
    int r = parse_init_data_file(f, a);
    fclose(f);
    if (r == INIT_DATA_VALUE_REFUSED) {
        // Standalone would run the job without its client, on a record
        // that is not the one the client wrote.
        log_printf("%s Can't use init data file: a value does not fit its field - nothing runs\n",
                   log_prefix(prefix, sizeof prefix));
        return r;
    }
    if (r) {
        log_printf("%s Can't parse init data file - running in standalone mode\n",
                   log_prefix(prefix, sizeof prefix));
        return r;
    }
    return 0;
}

int quorl_get_init_data(APP_INIT_DATA& out) {
    const APP_INIT_DATA& src = slot_init_data();
    if (&out == &src) return 0;
    out = src;  // scalars, texts and nested records byte for byte
    out.project_preferences = nullptr;
    if (src.project_preferences) {
        size_t n = strlen(src.project_preferences) + 1;
        char* copy = static_cast<char*>(malloc(n));
        if (!copy) return ERR_NO_MEMORY;
        memcpy(copy, src.project_preferences, n);
        out.project_preferences = copy;
    }
    return 0;
}

int resolve_logical_name(const char* logical, char* out, size_t len) {
    if (!logical || !out) return ERR_NULL_ARGUMENT;
    if (len == 0) return 0;  // nowhere to write even the terminator
    utf8_strlcpy(out, logical, len);
    std::string value, why;
    if (soft_link_of(logical, value, why) == SOFT_LINK_FOLLOWED) utf8_strlcpy(out, value.c_str(), len);
    return 0;
}

int read_soft_link(const char* logical, std::string& target, std::string* why) {
    if (!logical) return ERR_NULL_ARGUMENT;
    target = logical;
    std::string value, reason;
    int found = soft_link_of(logical, value, reason);
    if (found == SOFT_LINK_FOLLOWED) target = value;
    if (found == SOFT_LINK_BROKEN && why) *why = reason;
    return found;
}

int resolve_logical_name(const char* logical, std::string& out) {
    if (!logical) return ERR_NULL_ARGUMENT;
    out = logical;
    std::string value, why;
    if (soft_link_of(logical, value, why) == SOFT_LINK_FOLLOWED) out = value;
    return 0;
}
