// The volunteer's computing preferences (element global_preferences) with
// venues and per-day time windows, and their reader.  Portable: standard C++
// and stdio only.
#pragma once

struct XML_READER;

// Hours of the day, 0 to 24, during which something may run.
struct TIME_WINDOW {
    bool is_set = false;  // the window applies
    double start_hour;    // start, hours
    double end_hour;      // end, hours
};

// Preferences, in document order.  Fields marked "kept" are not changed by
// global_prefs_defaults (the reader resets them itself); a new record starts
// with them zero or empty.
struct GLOBAL_PREFS {
    double mod_time = 0;                    // mod_time, seconds since 1970; kept
    double battery_charge_min_pct;          // battery_charge_min_pct
    double battery_max_temperature;         // battery_max_temperature
    bool confirm_before_connecting;         // confirm_before_connecting
    double cpu_scheduling_period_minutes;   // cpu_scheduling_period_minutes
    TIME_WINDOW run_window;                 // start_hour, end_hour; is_set kept
    TIME_WINDOW run_days[7];                // day_prefs start/end_hour by day_of_week
    double cpu_usage_limit;                 // cpu_usage_limit, percent
    double daily_xfer_limit_mb;             // daily_xfer_limit_mb
    int daily_xfer_period_days;             // daily_xfer_period_days
    double disk_interval;                   // disk_interval, seconds
    double disk_max_used_gb;                // disk_max_used_gb
    double disk_max_used_pct;               // disk_max_used_pct
    double disk_min_free_gb;                // disk_min_free_gb
    bool dont_verify_images;                // dont_verify_images
    bool hangup_if_dialed;                  // hangup_if_dialed
    double idle_time_to_run;                // idle_time_to_run, minutes
    bool leave_apps_in_memory;              // leave_apps_in_memory
    double max_bytes_sec_down;              // max_bytes_sec_down
    double max_bytes_sec_up;                // max_bytes_sec_up
    int max_cpus;                           // max_cpus
    double max_ncpus_pct;                   // max_ncpus_pct
    TIME_WINDOW net_window;                 // net_start_hour, net_end_hour; is_set kept
    TIME_WINDOW net_days[7];                // day_prefs net_start/net_end_hour
    bool network_wifi_only;                 // network_wifi_only
    double ram_max_used_busy_frac;          // ram_max_used_busy_pct / 100
    double ram_max_used_idle_frac;          // ram_max_used_idle_pct / 100
    bool run_gpu_if_user_active;            // run_gpu_if_user_active
    bool run_if_user_active;                // run_if_user_active
    bool run_on_batteries;                  // run_on_batteries
    double suspend_cpu_usage;               // suspend_cpu_usage, percent
    double suspend_if_no_recent_input;      // suspend_if_no_recent_input, minutes
    double vm_max_used_frac;                // vm_max_used_pct / 100
    double work_buf_additional_days;        // work_buf_additional_days
    double work_buf_min_days;               // work_buf_min_days
    char source_project[256] = {};          // source_project; kept
    char source_scheduler[256] = {};        // source_scheduler; kept
    bool host_specific = false;             // host_specific; kept
    bool override_file_present = false;     // never set by the reader; kept
};

// Indexes of PREFS_ELEMENT_MASK::flags, one per preference element.  The
// element table of prefs.cpp names the element of each index; the build
// fails when an index has no element there or more than one.
enum {
    PREF_BATTERY_CHARGE_MIN_PCT = 0,
    PREF_BATTERY_MAX_TEMPERATURE = 1,
    PREF_CONFIRM_BEFORE_CONNECTING = 2,
    PREF_CPU_SCHEDULING_PERIOD_MINUTES = 3,
    PREF_CPU_USAGE_LIMIT = 4,
    PREF_DAILY_XFER_LIMIT_MB = 5,
    PREF_DAILY_XFER_PERIOD_DAYS = 6,
    PREF_DISK_INTERVAL = 7,
    PREF_DISK_MAX_USED_GB = 8,
    PREF_DISK_MAX_USED_PCT = 9,
    PREF_DISK_MIN_FREE_GB = 10,
    PREF_DONT_VERIFY_IMAGES = 11,
    PREF_END_HOUR = 12,
    PREF_HANGUP_IF_DIALED = 13,
    PREF_IDLE_TIME_TO_RUN = 14,
    PREF_LEAVE_APPS_IN_MEMORY = 15,
    PREF_MAX_BYTES_SEC_DOWN = 16,
    PREF_MAX_BYTES_SEC_UP = 17,
    PREF_MAX_CPUS = 18,
    PREF_MAX_NCPUS_PCT = 19,
    PREF_NET_END_HOUR = 20,
    PREF_NET_START_HOUR = 21,
    PREF_UNUSED_22 = 22,  // never set by the reader
    PREF_RAM_MAX_USED_BUSY_PCT = 23,
    PREF_RAM_MAX_USED_IDLE_PCT = 24,
    PREF_RUN_IF_USER_ACTIVE = 25,
    PREF_RUN_GPU_IF_USER_ACTIVE = 26,
    PREF_RUN_ON_BATTERIES = 27,
    PREF_START_HOUR = 28,
    PREF_SUSPEND_CPU_USAGE = 29,
    PREF_SUSPEND_IF_NO_RECENT_INPUT = 30,
    PREF_VM_MAX_USED_PCT = 31,
    PREF_WORK_BUF_ADDITIONAL_DAYS = 32,
    PREF_WORK_BUF_MIN_DAYS = 33,
    PREF_MASK_COUNT = 34
};

// Which preference elements a document named.
struct PREFS_ELEMENT_MASK {
    bool flags[PREF_MASK_COUNT];  // indexed by PREF_*
};

// All flags false.
void clear_prefs_mask(PREFS_ELEMENT_MASK& m);

// Sets every preference to its default, the window hours to 0 and every day
// window to unset; leaves the fields marked "kept" as they are.
void global_prefs_defaults(GLOBAL_PREFS& p);

// Reads the global_preferences element (the reader stands just after its
// start tag).  A venue whose name attribute equals host_venue replaces what
// was read before it, and reading stops at its end tag with found_venue set.
// Fills mask with the elements accepted.  0 when the element (or the matching
// venue) was read to its end, -112 when the input ends first.
int parse_global_prefs(XML_READER& xp, GLOBAL_PREFS& p, const char* host_venue,
                       bool& found_venue, PREFS_ELEMENT_MASK& mask);
