// The volunteer's computing preferences (element global_preferences) with
// venues and per-day time windows, and their reader.  Portable: standard C++
// and stdio only.
#pragma once

struct XML_READER;

// Hours of the day, 0 to 24, during which something may run.
struct TIME_WINDOW {
    bool is_set = false;  // the window applies
    double start_hour;    // hour of the day the window opens
    double end_hour;      // hour it closes
};

// Preferences, in document order.  "default" is the value that
// global_prefs_defaults gives, "reader" the one parse_global_prefs starts
// from where that differs (such a flag is off unless the document names it).
// Fields marked "kept" are not changed by global_prefs_defaults (the reader
// resets them itself); a new record starts with them zero or empty.  vorrin
// itself acts on none of these: they are read for the applications.
struct GLOBAL_PREFS {
    double mod_time = 0;                    // last change, seconds since 1970; a time in the future becomes now; kept
    double battery_charge_min_pct;          // compute only above this battery charge, percent; default 90
    double battery_max_temperature;         // compute only below this battery temperature, degrees C; default 40
    bool confirm_before_connecting;         // ask before connecting to the network; default true, reader false
    double cpu_scheduling_period_minutes;   // switch tasks this often, minutes; default 60, also for < 0.0001
    TIME_WINDOW run_window;                 // hours for computing (start_hour, end_hour); is_set kept
    TIME_WINDOW run_days[7];                // the same by day_of_week, 0 Sunday (day_prefs start/end_hour)
    double cpu_usage_limit;                 // CPU time for tasks, percent; only 0 < v <= 100 taken; default 100
    double daily_xfer_limit_mb;             // network transfer per period, MB; negative refused; default 0
    int daily_xfer_period_days;             // the period of that limit, days; negative refused; default 0
    double disk_interval;                   // write to disk at most this often, seconds; negative: 0; default 60
    double disk_max_used_gb;                // disk space the client may use, GB, taken as written; default 0
    double disk_max_used_pct;               // share of the disk the client may use, percent; default 90
    double disk_min_free_gb;                // disk space to leave free, GB; default 0.1
    bool dont_verify_images;                // skip the check of downloaded image files; default false
    bool hangup_if_dialed;                  // end a dial-up connection the client made; default false
    double idle_time_to_run;                // minutes without input before the computer counts as idle; default 3
    bool leave_apps_in_memory;              // suspended tasks stay in memory; default false
    double max_bytes_sec_down;              // download rate limit, bytes/s; negative: 0; default 0
    double max_bytes_sec_up;                // upload rate limit, bytes/s; negative: 0; default 0
    int max_cpus;                           // processors the client may use; negative: 0; default 0
    double max_ncpus_pct;                   // processors it may use, percent, clamped to 0..100 (NaN: 100); default 0
    TIME_WINDOW net_window;                 // hours for network use (net_start_hour, net_end_hour); is_set kept
    TIME_WINDOW net_days[7];                // the same by day_of_week (day_prefs net_start/net_end_hour)
    bool network_wifi_only;                 // transfer over Wi-Fi only; default false, reader true; no mask flag
    double ram_max_used_busy_frac;          // memory share while the user is active, ram_max_used_busy_pct / 100
    double ram_max_used_idle_frac;          // the same while idle; for both 0 means 100 percent; defaults 0.5, 0.9
    bool run_gpu_if_user_active;            // use the GPUs also while the user is active; default false
    bool run_if_user_active;                // compute also while the user is active; default true, reader false
    bool run_on_batteries;                  // compute also on battery power; default true, reader false
    double suspend_cpu_usage;               // suspend when other programs use more CPU, percent; default 25
    double suspend_if_no_recent_input;      // suspend after this many minutes without input; default 0
    double vm_max_used_frac;                // share of virtual memory, vm_max_used_pct / 100; default 0.75
    double work_buf_additional_days;        // work to keep beyond the minimum, days; negative: 0; default 0.5
    double work_buf_min_days;               // work to keep at least, days; negative: 0; default 0.1
    char source_project[256] = {};          // URL of the project the preferences came from; kept
    char source_scheduler[256] = {};        // URL of the scheduler that sent them; kept
    bool host_specific = false;             // the preferences are this computer's own; kept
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
