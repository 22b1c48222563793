// Reader of the global preferences with venues and day windows.  One table,
// PREF_FIELDS, says for every preference element which field it fills, how
// the value is read and checked, which mask flag it sets and what the field
// holds by default and when the reader starts: reading, the defaults and the
// reader's starting state all walk it.
#include "records/prefs.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "support/errors.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/xml.h"

namespace {

// The C type of a field, and with it the typed reader of its element.
enum PREF_KIND {
    PK_DOUBLE,  // double, read_double_value
    PK_INT,     // int, read_int_value
    PK_BOOL,    // bool, read_bool_value (<name/> is true)
    PK_TEXT,    // char array, read_text_value (a longer text refuses the document)
};

// What becomes of a number once it was read.  A rule that refuses a value
// stores nothing and sets no flag, but the element still counts as read.
enum PREF_RULE {
    PR_STORE,              // stored as read
    PR_NOT_NEGATIVE,       // below 0 becomes 0
    PR_PERCENT,            // clamped to 0..100; NaN becomes 100
    PR_PERIOD,             // below 0.0001 becomes 60
    PR_FRACTION,           // a percentage, stored divided by 100
    PR_FRACTION_OR_ALL,    // a percentage where 0 and NaN mean 100, stored divided by 100
    PR_ACCEPT_PERCENT,     // refused unless 0 < value <= 100
    PR_ACCEPT_NOT_NEGATIVE,// refused unless value >= 0
    PR_NOT_AFTER_NOW,      // a time after now becomes now
};

// One preference element.
struct PREF_FIELD {
    const char* name;     // element name
    PREF_KIND kind;       // type of the field and reader of the element
    size_t offset;        // offset of the field in GLOBAL_PREFS
    size_t size;          // size of the field (for PK_TEXT the array's, the longest text + 1)
    int flag;             // PREF_* index set when a value is stored; -1: none
    PREF_RULE rule;       // what is done with the value read
    bool kept;            // global_prefs_defaults leaves the field alone
    double dflt;          // value given by global_prefs_defaults (unless kept)
    double reader_start;  // value the reader starts from (PK_TEXT: always empty)
};

#define PREF_AT(field) offsetof(GLOBAL_PREFS, field), sizeof(((GLOBAL_PREFS*)nullptr)->field)

// The reader starts from the defaults with the "off unless stated" values
// (reader_start differs from dflt): a document that names none of these
// flags means the user did not ask for them.  Fields marked kept start empty.
constexpr PREF_FIELD PREF_FIELDS[] = {
    // name                            kind       field                                flag                                 rule                    kept   dflt  start
    {"mod_time",                       PK_DOUBLE, PREF_AT(mod_time),                   -1,                                  PR_NOT_AFTER_NOW,       true,  0,    0},
    {"battery_charge_min_pct",         PK_DOUBLE, PREF_AT(battery_charge_min_pct),     PREF_BATTERY_CHARGE_MIN_PCT,         PR_STORE,               false, 90,   90},
    {"battery_max_temperature",        PK_DOUBLE, PREF_AT(battery_max_temperature),    PREF_BATTERY_MAX_TEMPERATURE,        PR_STORE,               false, 40,   40},
    {"confirm_before_connecting",      PK_BOOL,   PREF_AT(confirm_before_connecting),  PREF_CONFIRM_BEFORE_CONNECTING,      PR_STORE,               false, 1,    0},
    {"cpu_scheduling_period_minutes",  PK_DOUBLE, PREF_AT(cpu_scheduling_period_minutes), PREF_CPU_SCHEDULING_PERIOD_MINUTES, PR_PERIOD,             false, 60,   60},
    {"start_hour",                     PK_DOUBLE, PREF_AT(run_window.start_hour),      PREF_START_HOUR,                     PR_STORE,               false, 0,    0},
    {"end_hour",                       PK_DOUBLE, PREF_AT(run_window.end_hour),        PREF_END_HOUR,                       PR_STORE,               false, 0,    0},
    {"cpu_usage_limit",                PK_DOUBLE, PREF_AT(cpu_usage_limit),            PREF_CPU_USAGE_LIMIT,                PR_ACCEPT_PERCENT,      false, 100,  100},
    {"daily_xfer_limit_mb",            PK_DOUBLE, PREF_AT(daily_xfer_limit_mb),        PREF_DAILY_XFER_LIMIT_MB,            PR_ACCEPT_NOT_NEGATIVE, false, 0,    0},
    {"daily_xfer_period_days",         PK_INT,    PREF_AT(daily_xfer_period_days),     PREF_DAILY_XFER_PERIOD_DAYS,         PR_ACCEPT_NOT_NEGATIVE, false, 0,    0},
    {"disk_interval",                  PK_DOUBLE, PREF_AT(disk_interval),              PREF_DISK_INTERVAL,                  PR_NOT_NEGATIVE,        false, 60,   60},
    {"disk_max_used_gb",               PK_DOUBLE, PREF_AT(disk_max_used_gb),           PREF_DISK_MAX_USED_GB,               PR_STORE,               false, 0,    0},
    {"disk_max_used_pct",              PK_DOUBLE, PREF_AT(disk_max_used_pct),          PREF_DISK_MAX_USED_PCT,              PR_STORE,               false, 90,   90},
    {"disk_min_free_gb",               PK_DOUBLE, PREF_AT(disk_min_free_gb),           PREF_DISK_MIN_FREE_GB,               PR_STORE,               false, 0.1,  0.1},
    {"dont_verify_images",             PK_BOOL,   PREF_AT(dont_verify_images),         PREF_DONT_VERIFY_IMAGES,             PR_STORE,               false, 0,    0},
    {"hangup_if_dialed",               PK_BOOL,   PREF_AT(hangup_if_dialed),           PREF_HANGUP_IF_DIALED,               PR_STORE,               false, 0,    0},
    {"idle_time_to_run",               PK_DOUBLE, PREF_AT(idle_time_to_run),           PREF_IDLE_TIME_TO_RUN,               PR_STORE,               false, 3,    3},
    {"leave_apps_in_memory",           PK_BOOL,   PREF_AT(leave_apps_in_memory),       PREF_LEAVE_APPS_IN_MEMORY,           PR_STORE,               false, 0,    0},
    {"max_bytes_sec_down",             PK_DOUBLE, PREF_AT(max_bytes_sec_down),         PREF_MAX_BYTES_SEC_DOWN,             PR_NOT_NEGATIVE,        false, 0,    0},
    {"max_bytes_sec_up",               PK_DOUBLE, PREF_AT(max_bytes_sec_up),           PREF_MAX_BYTES_SEC_UP,               PR_NOT_NEGATIVE,        false, 0,    0},
    {"max_cpus",                       PK_INT,    PREF_AT(max_cpus),                   PREF_MAX_CPUS,                       PR_NOT_NEGATIVE,        false, 0,    0},
    {"max_ncpus_pct",                  PK_DOUBLE, PREF_AT(max_ncpus_pct),              PREF_MAX_NCPUS_PCT,                  PR_PERCENT,             false, 0,    0},
    {"net_start_hour",                 PK_DOUBLE, PREF_AT(net_window.start_hour),      PREF_NET_START_HOUR,                 PR_STORE,               false, 0,    0},
    {"net_end_hour",                   PK_DOUBLE, PREF_AT(net_window.end_hour),        PREF_NET_END_HOUR,                   PR_STORE,               false, 0,    0},
    {"network_wifi_only",              PK_BOOL,   PREF_AT(network_wifi_only),          -1,                                  PR_STORE,               false, 0,    1},
    {"ram_max_used_busy_pct",          PK_DOUBLE, PREF_AT(ram_max_used_busy_frac),     PREF_RAM_MAX_USED_BUSY_PCT,          PR_FRACTION_OR_ALL,     false, 0.5,  0.5},
    {"ram_max_used_idle_pct",          PK_DOUBLE, PREF_AT(ram_max_used_idle_frac),     PREF_RAM_MAX_USED_IDLE_PCT,          PR_FRACTION_OR_ALL,     false, 0.9,  0.9},
    {"run_gpu_if_user_active",         PK_BOOL,   PREF_AT(run_gpu_if_user_active),     PREF_RUN_GPU_IF_USER_ACTIVE,         PR_STORE,               false, 0,    0},
    {"run_if_user_active",             PK_BOOL,   PREF_AT(run_if_user_active),         PREF_RUN_IF_USER_ACTIVE,             PR_STORE,               false, 1,    0},
    {"run_on_batteries",               PK_BOOL,   PREF_AT(run_on_batteries),           PREF_RUN_ON_BATTERIES,               PR_STORE,               false, 1,    0},
    {"suspend_cpu_usage",              PK_DOUBLE, PREF_AT(suspend_cpu_usage),          PREF_SUSPEND_CPU_USAGE,              PR_STORE,               false, 25,   25},
    {"suspend_if_no_recent_input",     PK_DOUBLE, PREF_AT(suspend_if_no_recent_input), PREF_SUSPEND_IF_NO_RECENT_INPUT,     PR_STORE,               false, 0,    0},
    {"vm_max_used_pct",                PK_DOUBLE, PREF_AT(vm_max_used_frac),           PREF_VM_MAX_USED_PCT,                PR_FRACTION,            false, 0.75, 0.75},
    {"work_buf_additional_days",       PK_DOUBLE, PREF_AT(work_buf_additional_days),   PREF_WORK_BUF_ADDITIONAL_DAYS,       PR_NOT_NEGATIVE,        false, 0.5,  0.5},
    {"work_buf_min_days",              PK_DOUBLE, PREF_AT(work_buf_min_days),          PREF_WORK_BUF_MIN_DAYS,              PR_NOT_NEGATIVE,        false, 0.1,  0.1},
    {"source_project",                 PK_TEXT,   PREF_AT(source_project),             -1,                                  PR_STORE,               true,  0,    0},
    {"source_scheduler",               PK_TEXT,   PREF_AT(source_scheduler),           -1,                                  PR_STORE,               true,  0,    0},
    {"host_specific",                  PK_BOOL,   PREF_AT(host_specific),              -1,                                  PR_STORE,               true,  0,    0},
};

#undef PREF_AT

constexpr size_t PREF_FIELD_COUNT = sizeof PREF_FIELDS / sizeof PREF_FIELDS[0];

// Compile-time checks that keep the table, the PREF_* indexes and the record
// in step: a new element without its index, an index named twice, or a
// field given the wrong kind stops the build.
constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool names_and_fields_unique() {
    for (size_t i = 0; i < PREF_FIELD_COUNT; ++i) {
        for (size_t j = i + 1; j < PREF_FIELD_COUNT; ++j) {
            if (same_text(PREF_FIELDS[i].name, PREF_FIELDS[j].name)) return false;
            if (PREF_FIELDS[i].offset == PREF_FIELDS[j].offset) return false;
        }
    }
    return true;
}

// Every index but the unused one is set by exactly one element.
constexpr bool every_flag_once() {
    for (int flag = 0; flag < PREF_MASK_COUNT; ++flag) {
        int uses = 0;
        for (size_t i = 0; i < PREF_FIELD_COUNT; ++i) {
            if (PREF_FIELDS[i].flag == flag) ++uses;
        }
        if (uses != (flag == PREF_UNUSED_22 ? 0 : 1)) return false;
    }
    for (size_t i = 0; i < PREF_FIELD_COUNT; ++i) {
        if (PREF_FIELDS[i].flag < -1 || PREF_FIELDS[i].flag >= PREF_MASK_COUNT) return false;
    }
    return true;
}

constexpr bool kinds_match_fields() {
    for (size_t i = 0; i < PREF_FIELD_COUNT; ++i) {
        const PREF_FIELD& f = PREF_FIELDS[i];
        switch (f.kind) {
        case PK_DOUBLE:
            if (f.size != sizeof(double)) return false;
            break;
        case PK_INT:
            // Only rules that keep a whole number whole.
            if (f.size != sizeof(int)) return false;
            if (f.rule != PR_STORE && f.rule != PR_NOT_NEGATIVE && f.rule != PR_ACCEPT_NOT_NEGATIVE) return false;
            break;
        case PK_BOOL:
            if (f.size != sizeof(bool) || f.rule != PR_STORE) return false;
            break;
        case PK_TEXT:
            // Texts have no default of their own and are never checked.
            if (f.size < 2 || !f.kept || f.rule != PR_STORE) return false;
            break;
        }
    }
    return true;
}

static_assert(names_and_fields_unique(), "every preference element and field appears once in PREF_FIELDS");
static_assert(every_flag_once(), "every PREF_* index but PREF_UNUSED_22 belongs to one element of PREF_FIELDS");
static_assert(kinds_match_fields(), "the kind of each PREF_FIELDS entry matches its field");

void* field_of(GLOBAL_PREFS& p, const PREF_FIELD& f) {
    return reinterpret_cast<char*>(&p) + f.offset;
}

// Gives the field of f the number value (text fields: empty).
void set_field(GLOBAL_PREFS& p, const PREF_FIELD& f, double value) {
    void* at = field_of(p, f);
    switch (f.kind) {
    case PK_DOUBLE:
        *static_cast<double*>(at) = value;
        break;
    case PK_INT:
        *static_cast<int*>(at) = static_cast<int>(value);
        break;
    case PK_BOOL:
        *static_cast<bool*>(at) = value != 0;
        break;
    case PK_TEXT:
        static_cast<char*>(at)[0] = 0;
        break;
    }
}

// Applies the rule of f to a number read; false when the rule refuses it.
bool apply_rule(PREF_RULE rule, double& d) {
    switch (rule) {
    case PR_STORE:
        return true;
    case PR_NOT_NEGATIVE:
        if (d < 0) d = 0;
        return true;
    case PR_PERCENT:
        if (d < 0) d = 0;
        if (!(d <= 100)) d = 100;  // also catches NaN
        return true;
    case PR_PERIOD:
        if (d < 0.0001) d = 60;
        return true;
    case PR_FRACTION:
        d *= 0.01;
        return true;
    case PR_FRACTION_OR_ALL:
        if (d == 0 || isnan(d)) d = 100;
        d *= 0.01;
        return true;
    case PR_ACCEPT_PERCENT:
        return d > 0 && d <= 100;
    case PR_ACCEPT_NOT_NEGATIVE:
        return d >= 0;
    case PR_NOT_AFTER_NOW: {
        // A clock that ran ahead on the machine that wrote the preferences
        // must not make them look newer than anything written later.
        double now = dtime();
        if (d > now) d = now;
        return true;
    }
    }
    return true;
}

// Reads the element of f when the reader stands at its start tag.  False when
// the tag is another element's or the value is malformed (nothing stored).
bool read_field(XML_READER& xp, GLOBAL_PREFS& p, const PREF_FIELD& f, PREFS_ELEMENT_MASK& mask) {
    void* at = field_of(p, f);
    switch (f.kind) {
    case PK_TEXT:
        return xp.read_text_value(f.name, static_cast<char*>(at), static_cast<int>(f.size));
    case PK_BOOL:
        if (!xp.read_bool_value(f.name, *static_cast<bool*>(at))) return false;
        break;
    case PK_DOUBLE: {
        double d = 0;
        if (!xp.read_double_value(f.name, d)) return false;
        if (!apply_rule(f.rule, d)) return true;
        *static_cast<double*>(at) = d;
        break;
    }
    case PK_INT: {
        int n = 0;
        if (!xp.read_int_value(f.name, n)) return false;
        double d = n;  // exact: the rules of integer fields keep whole numbers whole
        if (!apply_rule(f.rule, d)) return true;
        *static_cast<int*>(at) = static_cast<int>(d);
        break;
    }
    }
    if (f.flag >= 0) mask.flags[f.flag] = true;
    return true;
}

void clear_window(TIME_WINDOW& w) {
    w.is_set = false;
    w.start_hour = 0;
    w.end_hour = 0;
}

void reader_reset(GLOBAL_PREFS& p) {
    global_prefs_defaults(p);
    for (const PREF_FIELD& f : PREF_FIELDS) set_field(p, f, f.reader_start);
}

// One day_prefs element.  0, or -112 at end of input or for a day outside
// 0..6 (nothing is stored then).
int parse_day(XML_READER& xp, GLOBAL_PREFS& p) {
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool run_seen = false, net_seen = false;
    for (;;) {
        if (xp.next_tag()) return ERR_BAD_XML;
        if (!xp.at_tag) continue;
        if (xp.match_tag("/day_prefs")) break;
        if (xp.read_int_value("day_of_week", day)) continue;
        if (xp.read_double_value("start_hour", start)) {
            run_seen = true;
            continue;
        }
        if (xp.read_double_value("end_hour", end)) {
            run_seen = true;
            continue;
        }
        if (xp.read_double_value("net_start_hour", net_start)) {
            net_seen = true;
            continue;
        }
        if (xp.read_double_value("net_end_hour", net_end)) {
            net_seen = true;
            continue;
        }
        char tag[XML_SCRATCH];
        strlcpy(tag, xp.tag_text, sizeof tag);
        xp.skip_element(tag, true, "GLOBAL_PREFS::parse_day");
    }
    if (day < 0 || day > 6) return ERR_BAD_XML;
    if (run_seen) {
        p.run_days[day].is_set = true;
        p.run_days[day].start_hour = start;
        p.run_days[day].end_hour = end;
    }
    if (net_seen) {
        p.net_days[day].is_set = true;
        p.net_days[day].start_hour = net_start;
        p.net_days[day].end_hour = net_end;
    }
    return 0;
}

// The element rules; true when the tag was one of them (accepted or not).
bool parse_element(XML_READER& xp, GLOBAL_PREFS& p, PREFS_ELEMENT_MASK& mask) {
    if (xp.match_tag("day_prefs")) {
        parse_day(xp, p);  // a bad day is dropped; an end of input shows up next
        return true;
    }
    for (const PREF_FIELD& f : PREF_FIELDS) {
        if (read_field(xp, p, f, mask)) return true;
    }
    return false;
}

}  // namespace

void clear_prefs_mask(PREFS_ELEMENT_MASK& m) {
    memset(&m, 0, sizeof m);
}

void global_prefs_defaults(GLOBAL_PREFS& p) {
    for (const PREF_FIELD& f : PREF_FIELDS) {
        if (!f.kept) set_field(p, f, f.dflt);
    }
    for (TIME_WINDOW& w : p.run_days) clear_window(w);
    for (TIME_WINDOW& w : p.net_days) clear_window(w);
}

int parse_global_prefs(XML_READER& xp, GLOBAL_PREFS& p, const char* host_venue,
                       bool& found_venue, PREFS_ELEMENT_MASK& mask) {
    if (!host_venue) host_venue = "";
    reader_reset(p);
    found_venue = false;
    clear_prefs_mask(mask);

    bool in_venue = false, in_matching_venue = false;
    char attrs[256];
    for (;;) {
        attrs[0] = 0;
        if (xp.next_tag(attrs, sizeof attrs)) return ERR_BAD_XML;
        if (!xp.at_tag) continue;
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_matching_venue) continue;
        } else if (strstr(xp.tag_text, "venue")) {
            char name[256];
            find_quoted_value(attrs, "name", name, sizeof name);
            if (strcmp(name, host_venue) == 0) {
                // The venue replaces everything read before it.
                reader_reset(p);
                clear_prefs_mask(mask);
                found_venue = true;
                in_matching_venue = true;
            } else {
                in_matching_venue = false;
            }
            in_venue = true;
            continue;
        }
        if (parse_element(xp, p, mask)) continue;
        char tag[XML_SCRATCH];
        strlcpy(tag, xp.tag_text, sizeof tag);
        xp.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
    }
}
