// Reader of the global preferences with venues and day windows.
#include "records/prefs.h"

#include <math.h>
#include <string.h>

#include "support/errors.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/xml.h"

namespace {

void clear_window_hours(TIME_WINDOW& w) {
    w.start_hour = 0;
    w.end_hour = 0;
}

// The reader starts from the defaults with the "off unless stated" values:
// a document that names none of these flags means the user did not ask for
// them.
void reader_reset(GLOBAL_PREFS& p) {
    global_prefs_defaults(p);
    p.source_project[0] = 0;
    p.source_scheduler[0] = 0;
    p.mod_time = 0;
    p.host_specific = false;
    p.run_on_batteries = false;
    p.run_if_user_active = false;
    p.leave_apps_in_memory = false;
    p.confirm_before_connecting = false;
    p.hangup_if_dialed = false;
    p.dont_verify_images = false;
    p.network_wifi_only = true;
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
    bool* f = mask.flags;
    double d = 0;
    int n = 0;

    if (xp.read_text_value("source_project", p.source_project, sizeof p.source_project)) return true;
    if (xp.read_text_value("source_scheduler", p.source_scheduler, sizeof p.source_scheduler)) return true;
    if (xp.read_double_value("mod_time", d)) {
        // A clock that ran ahead on the machine that wrote the preferences
        // must not make them look newer than anything written later.
        double now = dtime();
        p.mod_time = d > now ? now : d;
        return true;
    }
    if (xp.read_double_value("battery_charge_min_pct", p.battery_charge_min_pct)) {
        f[PREF_BATTERY_CHARGE_MIN_PCT] = true;
        return true;
    }
    if (xp.read_double_value("battery_max_temperature", p.battery_max_temperature)) {
        f[PREF_BATTERY_MAX_TEMPERATURE] = true;
        return true;
    }
    if (xp.read_bool_value("run_on_batteries", p.run_on_batteries)) {
        f[PREF_RUN_ON_BATTERIES] = true;
        return true;
    }
    if (xp.read_bool_value("run_if_user_active", p.run_if_user_active)) {
        f[PREF_RUN_IF_USER_ACTIVE] = true;
        return true;
    }
    if (xp.read_bool_value("run_gpu_if_user_active", p.run_gpu_if_user_active)) {
        f[PREF_RUN_GPU_IF_USER_ACTIVE] = true;
        return true;
    }
    if (xp.read_double_value("idle_time_to_run", p.idle_time_to_run)) {
        f[PREF_IDLE_TIME_TO_RUN] = true;
        return true;
    }
    if (xp.read_double_value("suspend_if_no_recent_input", p.suspend_if_no_recent_input)) {
        f[PREF_SUSPEND_IF_NO_RECENT_INPUT] = true;
        return true;
    }
    if (xp.read_double_value("suspend_cpu_usage", p.suspend_cpu_usage)) {
        f[PREF_SUSPEND_CPU_USAGE] = true;
        return true;
    }
    if (xp.read_double_value("start_hour", p.run_window.start_hour)) {
        f[PREF_START_HOUR] = true;
        return true;
    }
    if (xp.read_double_value("end_hour", p.run_window.end_hour)) {
        f[PREF_END_HOUR] = true;
        return true;
    }
    if (xp.read_double_value("net_start_hour", p.net_window.start_hour)) {
        f[PREF_NET_START_HOUR] = true;
        return true;
    }
    if (xp.read_double_value("net_end_hour", p.net_window.end_hour)) {
        f[PREF_NET_END_HOUR] = true;
        return true;
    }
    if (xp.match_tag("day_prefs")) {
        parse_day(xp, p);  // a bad day is dropped; an end of input shows up next
        return true;
    }
    if (xp.read_bool_value("leave_apps_in_memory", p.leave_apps_in_memory)) {
        f[PREF_LEAVE_APPS_IN_MEMORY] = true;
        return true;
    }
    if (xp.read_bool_value("confirm_before_connecting", p.confirm_before_connecting)) {
        f[PREF_CONFIRM_BEFORE_CONNECTING] = true;
        return true;
    }
    if (xp.read_bool_value("hangup_if_dialed", p.hangup_if_dialed)) {
        f[PREF_HANGUP_IF_DIALED] = true;
        return true;
    }
    if (xp.read_bool_value("dont_verify_images", p.dont_verify_images)) {
        f[PREF_DONT_VERIFY_IMAGES] = true;
        return true;
    }
    if (xp.read_double_value("work_buf_min_days", d)) {
        p.work_buf_min_days = d < 0 ? 0 : d;
        f[PREF_WORK_BUF_MIN_DAYS] = true;
        return true;
    }
    if (xp.read_double_value("work_buf_additional_days", d)) {
        p.work_buf_additional_days = d < 0 ? 0 : d;
        f[PREF_WORK_BUF_ADDITIONAL_DAYS] = true;
        return true;
    }
    if (xp.read_double_value("max_ncpus_pct", d)) {
        if (d < 0) d = 0;
        if (!(d <= 100)) d = 100;  // also catches NaN
        p.max_ncpus_pct = d;
        f[PREF_MAX_NCPUS_PCT] = true;
        return true;
    }
    if (xp.read_int_value("max_cpus", n)) {
        p.max_cpus = n < 0 ? 0 : n;
        f[PREF_MAX_CPUS] = true;
        return true;
    }
    if (xp.read_double_value("disk_interval", d)) {
        p.disk_interval = d < 0 ? 0 : d;
        f[PREF_DISK_INTERVAL] = true;
        return true;
    }
    if (xp.read_double_value("cpu_scheduling_period_minutes", d)) {
        p.cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        f[PREF_CPU_SCHEDULING_PERIOD_MINUTES] = true;
        return true;
    }
    if (xp.read_double_value("disk_max_used_gb", p.disk_max_used_gb)) {
        f[PREF_DISK_MAX_USED_GB] = true;
        return true;
    }
    if (xp.read_double_value("disk_max_used_pct", p.disk_max_used_pct)) {
        f[PREF_DISK_MAX_USED_PCT] = true;
        return true;
    }
    if (xp.read_double_value("disk_min_free_gb", p.disk_min_free_gb)) {
        f[PREF_DISK_MIN_FREE_GB] = true;
        return true;
    }
    if (xp.read_double_value("vm_max_used_pct", d)) {
        p.vm_max_used_frac = d * 0.01;
        f[PREF_VM_MAX_USED_PCT] = true;
        return true;
    }
    if (xp.read_double_value("ram_max_used_busy_pct", d)) {
        if (d == 0 || isnan(d)) d = 100;
        p.ram_max_used_busy_frac = d * 0.01;
        f[PREF_RAM_MAX_USED_BUSY_PCT] = true;
        return true;
    }
    if (xp.read_double_value("ram_max_used_idle_pct", d)) {
        if (d == 0 || isnan(d)) d = 100;
        p.ram_max_used_idle_frac = d * 0.01;
        f[PREF_RAM_MAX_USED_IDLE_PCT] = true;
        return true;
    }
    if (xp.read_double_value("max_bytes_sec_up", d)) {
        p.max_bytes_sec_up = d < 0 ? 0 : d;
        f[PREF_MAX_BYTES_SEC_UP] = true;
        return true;
    }
    if (xp.read_double_value("max_bytes_sec_down", d)) {
        p.max_bytes_sec_down = d < 0 ? 0 : d;
        f[PREF_MAX_BYTES_SEC_DOWN] = true;
        return true;
    }
    if (xp.read_double_value("cpu_usage_limit", d)) {
        if (d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            f[PREF_CPU_USAGE_LIMIT] = true;
        }
        return true;
    }
    if (xp.read_double_value("daily_xfer_limit_mb", d)) {
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            f[PREF_DAILY_XFER_LIMIT_MB] = true;
        }
        return true;
    }
    if (xp.read_int_value("daily_xfer_period_days", n)) {
        if (n >= 0) {
            p.daily_xfer_period_days = n;
            f[PREF_DAILY_XFER_PERIOD_DAYS] = true;
        }
        return true;
    }
    if (xp.read_bool_value("network_wifi_only", p.network_wifi_only)) return true;
    if (xp.read_bool_value("host_specific", p.host_specific)) return true;
    return false;
}

}  // namespace

void clear_prefs_mask(PREFS_ELEMENT_MASK& m) {
    memset(&m, 0, sizeof m);
}

void global_prefs_defaults(GLOBAL_PREFS& p) {
    p.battery_charge_min_pct = 90;
    p.battery_max_temperature = 40;
    p.confirm_before_connecting = true;
    p.cpu_scheduling_period_minutes = 60;
    clear_window_hours(p.run_window);
    for (TIME_WINDOW& w : p.run_days) {
        w.is_set = false;
        clear_window_hours(w);
    }
    p.cpu_usage_limit = 100;
    p.daily_xfer_limit_mb = 0;
    p.daily_xfer_period_days = 0;
    p.disk_interval = 60;
    p.disk_max_used_gb = 0;
    p.disk_max_used_pct = 90;
    p.disk_min_free_gb = 0.1;
    p.dont_verify_images = false;
    p.hangup_if_dialed = false;
    p.idle_time_to_run = 3;
    p.leave_apps_in_memory = false;
    p.max_bytes_sec_down = 0;
    p.max_bytes_sec_up = 0;
    p.max_cpus = 0;
    p.max_ncpus_pct = 0;
    clear_window_hours(p.net_window);
    for (TIME_WINDOW& w : p.net_days) {
        w.is_set = false;
        clear_window_hours(w);
    }
    p.network_wifi_only = false;
    p.ram_max_used_busy_frac = 0.5;
    p.ram_max_used_idle_frac = 0.9;
    p.run_gpu_if_user_active = false;
    p.run_if_user_active = true;
    p.run_on_batteries = true;
    p.suspend_cpu_usage = 25;
    p.suspend_if_no_recent_input = 0;
    p.vm_max_used_frac = 0.75;
    p.work_buf_additional_days = 0.5;
    p.work_buf_min_days = 0.1;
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
