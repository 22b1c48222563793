// The global preferences (records/prefs): defaults, the value rules and the
// element mask, venues and the per-day windows, truncated input.  Portable:
// native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <string>

#include "records/prefs.h"
#include "support/errors.h"
#include "tests/records_harness.h"
#include "tests/test_util.h"

// ---------------------------------------------------------------------------
// Global preferences.

namespace {

// Holds the outcome of one parse of a global preferences element, so that a test can check values,
// mask, return code and warnings side by side. The constructor does all the work: it fills p with
// the defaults, puts the start tag before body, runs parse_global_prefs on that text and keeps
// what the parser printed to stderr. The body must bring its own </global_preferences>; the
// truncation test leaves it out on purpose. Most tests go through this type, while the first half
// of Venues drives the parser directly because it looks at the reader afterwards.
struct PrefsRead {
    GLOBAL_PREFS p;
    PREFS_ELEMENT_MASK mask;
    bool found = false;
    int rc = 0;
    std::string err;
    PrefsRead(const std::string& body, const char* venue = "") {
        // Runs before the parse, so a field that the body doesn't mention is expected to hold its
        // default afterwards.
        global_prefs_defaults(p);
        Nested n("<global_preferences>" + body);
        // Declared after the reader is set up and just before the parse, so err holds the parser's
        // output and not that of the setup.
        StderrCapture cap;
        rc = parse_global_prefs(n.xp, p, venue, found, mask);
        err = cap.text();
    }
};

}  // namespace

// The body is the end tag alone, so the parse succeeds without reading a single preference. What
// is checked is therefore the default set itself, along with a mask that has no flag raised.
TEST(GlobalPrefs, EmptyElementGivesDefaultsAndReset) {
    PrefsRead r("</global_preferences>");
    ASSERT_EQ(r.rc, 0);
    const GLOBAL_PREFS& p = r.p;
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.run_if_user_active);
    // Of the four switches checked here this is the one that is on by default, which is why
    // ValueRules turns it off with a 0 to show that the element is read.
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(p.battery_charge_min_pct, 90);
    EXPECT_DOUBLE_EQ(p.battery_max_temperature, 40);
    EXPECT_DOUBLE_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 100);
    EXPECT_DOUBLE_EQ(p.disk_interval, 60);
    EXPECT_DOUBLE_EQ(p.disk_max_used_pct, 90);
    EXPECT_DOUBLE_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_DOUBLE_EQ(p.idle_time_to_run, 3);
    // Kept as a fraction although the element that sets it is a percentage: 0.5 here is what
    // <ram_max_used_busy_pct>50 gives.
    EXPECT_DOUBLE_EQ(p.ram_max_used_busy_frac, 0.5);
    EXPECT_DOUBLE_EQ(p.ram_max_used_idle_frac, 0.9);
    EXPECT_DOUBLE_EQ(p.suspend_cpu_usage, 25);
    EXPECT_DOUBLE_EQ(p.vm_max_used_frac, 0.75);
    EXPECT_DOUBLE_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_DOUBLE_EQ(p.work_buf_min_days, 0.1);
    for (bool f : r.mask.flags) EXPECT_FALSE(f);
}

// Each row feeds one element and checks the stored value and the mask together, because the two
// don't follow the same rule everywhere. Some values are clamped and still flagged (max_ncpus_pct
// 150 gives 100, -5 gives 0). Others are turned down with the flag left clear (cpu_usage_limit 120
// leaves 100, while a plain 100 is flagged). A negative disk_max_used_gb is kept as it is, -3.
TEST(GlobalPrefs, ValueRules) {
    struct Case {
        const char* body;
        // Reads the field under test as a double, so that int, bool and nested window fields fit
        // in the same table as the plain doubles.
        std::function<double(const GLOBAL_PREFS&)> field;
        double want;
        int flag;       // mask index, or -1
        bool flag_set;  // expected mask flag
    } cases[] = {
        {"<max_ncpus_pct>150</max_ncpus_pct>", [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 100, PREF_MAX_NCPUS_PCT, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 0, PREF_MAX_NCPUS_PCT, true},
        {"<max_ncpus_pct>nan</max_ncpus_pct>", [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 100, PREF_MAX_NCPUS_PCT, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; }, 1.0, PREF_RAM_MAX_USED_BUSY_PCT, true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>", [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; }, 0.5, PREF_RAM_MAX_USED_BUSY_PCT, true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_frac; }, 1.0, PREF_RAM_MAX_USED_IDLE_PCT, true},
        {"<vm_max_used_pct>40</vm_max_used_pct>", [](const GLOBAL_PREFS& p) { return p.vm_max_used_frac; }, 0.4, PREF_VM_MAX_USED_PCT, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; }, 100, PREF_CPU_USAGE_LIMIT, false},
        {"<cpu_usage_limit>120</cpu_usage_limit>", [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; }, 100, PREF_CPU_USAGE_LIMIT, false},
        {"<cpu_usage_limit>100</cpu_usage_limit>", [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; }, 100, PREF_CPU_USAGE_LIMIT, true},
        {"<cpu_usage_limit>55</cpu_usage_limit>", [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; }, 55, PREF_CPU_USAGE_LIMIT, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }, 0, PREF_DAILY_XFER_LIMIT_MB, false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }, 0, PREF_DAILY_XFER_LIMIT_MB, true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>", [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); }, 0, PREF_DAILY_XFER_PERIOD_DAYS, false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>", [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); }, 7, PREF_DAILY_XFER_PERIOD_DAYS, true},
        {"<max_cpus>-4</max_cpus>", [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 0, PREF_MAX_CPUS, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0, PREF_WORK_BUF_MIN_DAYS, true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>", [](const GLOBAL_PREFS& p) { return p.work_buf_additional_days; }, 0, PREF_WORK_BUF_ADDITIONAL_DAYS, true},
        {"<disk_interval>-1</disk_interval>", [](const GLOBAL_PREFS& p) { return p.disk_interval; }, 0, PREF_DISK_INTERVAL, true},
        {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>", [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60, PREF_CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>", [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 30, PREF_CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<max_bytes_sec_up>-3</max_bytes_sec_up>", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 0, PREF_MAX_BYTES_SEC_UP, true},
        {"<max_bytes_sec_down>-3</max_bytes_sec_down>", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; }, 0, PREF_MAX_BYTES_SEC_DOWN, true},
        {"<disk_max_used_gb>-3</disk_max_used_gb>", [](const GLOBAL_PREFS& p) { return p.disk_max_used_gb; }, -3, PREF_DISK_MAX_USED_GB, true},
        {"<end_hour>6.5</end_hour>", [](const GLOBAL_PREFS& p) { return p.run_window.end_hour; }, 6.5, PREF_END_HOUR, true},
        {"<net_start_hour>2</net_start_hour>", [](const GLOBAL_PREFS& p) { return p.net_window.start_hour; }, 2, PREF_NET_START_HOUR, true},
        {"<run_gpu_if_user_active/>", [](const GLOBAL_PREFS& p) { return double(p.run_gpu_if_user_active); }, 1, PREF_RUN_GPU_IF_USER_ACTIVE, true},
        {"<confirm_before_connecting>1</confirm_before_connecting>", [](const GLOBAL_PREFS& p) { return double(p.confirm_before_connecting); }, 1, PREF_CONFIRM_BEFORE_CONNECTING, true},
        {"<network_wifi_only>0</network_wifi_only>", [](const GLOBAL_PREFS& p) { return double(p.network_wifi_only); }, 0, -1, false},
        {"<host_specific/>", [](const GLOBAL_PREFS& p) { return double(p.host_specific); }, 1, -1, false},
        {"<mod_time>1000</mod_time>", [](const GLOBAL_PREFS& p) { return p.mod_time; }, 1000, -1, false},
        // A rejected typed value is not stored.
        {"<idle_time_to_run>soon</idle_time_to_run>", [](const GLOBAL_PREFS& p) { return p.idle_time_to_run; }, 3, PREF_IDLE_TIME_TO_RUN, false},
    };
    for (const Case& c : cases) {
        // A new object for each row, so neither values nor flags carry over from the row before.
        PrefsRead r(std::string(c.body) + "</global_preferences>");
        EXPECT_EQ(r.rc, 0) << c.body;
        EXPECT_DOUBLE_EQ(c.field(r.p), c.want) << c.body;
        // Counting the raised flags catches an element that raises a flag other than its own,
        // which a look at one index would miss.
        int set = 0;
        for (int i = 0; i < PREF_MASK_COUNT; ++i) {
            if (r.mask.flags[i]) ++set;
        }
        // Rows with -1 have no flag to look up, and -1 must not be used as an index; the count
        // below still requires that they raise none.
        if (c.flag >= 0) {
            EXPECT_EQ(r.mask.flags[c.flag], c.flag_set) << c.body;
        }
        EXPECT_EQ(set, c.flag_set ? 1 : 0) << c.body;
    }
}

// Counterpart of the mod_time row in ValueRules: 1000 lies in the past and is stored unchanged,
// while a time far ahead of the clock is replaced. The tolerance of 60 seconds allows for the
// delay between the parse and the second clock reading.
TEST(GlobalPrefs, FutureModTimeBecomesNow) {
    PrefsRead r("<mod_time>99999999999</mod_time></global_preferences>");
    ASSERT_EQ(r.rc, 0);
    // The time of reading, a moment ago, as the C library's clock has it.
    EXPECT_NEAR(r.p.mod_time, (double)time(nullptr), 60);
}

TEST(GlobalPrefs, Venues) {
    // With the empty host venue, a venue without a name replaces what was
    // read before it and the reader stops at its end tag.
    {
        // Uses the reader directly, since the one inside PrefsRead is gone once its constructor
        // returns and the position after the parse matters here.
        Nested n("<global_preferences><max_cpus>2</max_cpus><source_project>p</source_project>"
                 "<venue><cpu_usage_limit>30</cpu_usage_limit></venue>"
                 "<after>x</after></global_preferences>");
        GLOBAL_PREFS p;
        PREFS_ELEMENT_MASK m;
        bool found = false;
        ASSERT_EQ(parse_global_prefs(n.xp, p, "", found, m), 0);
        EXPECT_TRUE(found);
        // The 2 read before the venue is dropped, and its mask flag with it, so the venue starts
        // from a reset state instead of adding to the general settings.
        EXPECT_EQ(p.max_cpus, 0);
        EXPECT_STREQ(p.source_project, "");
        EXPECT_DOUBLE_EQ(p.cpu_usage_limit, 30);
        EXPECT_FALSE(m.flags[PREF_MAX_CPUS]);
        EXPECT_TRUE(m.flags[PREF_CPU_USAGE_LIMIT]);
        // The reader stopped right after </venue>.
        ASSERT_FALSE(n.xp.next_tag());
        // next_tag returns false when it has found a tag. Getting <after> shows that the parser
        // consumed nothing beyond the venue, so the rest of the element is still unread.
        EXPECT_STREQ(n.xp.tag_text, "after");
    }
    // A venue of another name is passed over; a named one matches its host.
    struct Case {
        const char* host_venue;
        double want_limit;
        bool want_found;
    } cases[] = {
        {"", 50, false},
        {"home", 20, true},
        {"work", 10, true},
    };
    for (const Case& c : cases) {
        // The general limit of 50 comes first and stands unless a venue matches. For "work" the
        // home venue is passed over, so its 20 is not taken, and the 10 of the second venue
        // replaces the 50.
        PrefsRead r("<cpu_usage_limit>50</cpu_usage_limit>"
                    "<venue name=\"home\"><cpu_usage_limit>20</cpu_usage_limit></venue>"
                    "<venue name=\"work\"><cpu_usage_limit>10</cpu_usage_limit></venue>"
                    "</global_preferences>",
                    c.host_venue);
        EXPECT_EQ(r.rc, 0) << c.host_venue;
        EXPECT_EQ(r.found, c.want_found) << c.host_venue;
        EXPECT_DOUBLE_EQ(r.p.cpu_usage_limit, c.want_limit) << c.host_venue;
    }
}

// Days run from 0 to 6, and each has separate run and network windows that are set independently.
// Entries with day 7, day -1 or no day at all are dropped without failing the parse.
TEST(GlobalPrefs, DayPrefs) {
    PrefsRead r("<day_prefs><day_of_week>0</day_of_week><start_hour>1</start_hour></day_prefs>"
                "<day_prefs><day_of_week>7</day_of_week><start_hour>2</start_hour>"
                "<net_end_hour>3</net_end_hour></day_prefs>"
                "<day_prefs><day_of_week>-1</day_of_week><end_hour>2</end_hour></day_prefs>"
                "<day_prefs><start_hour>2</start_hour></day_prefs>"
                "<day_prefs><day_of_week>6</day_of_week><net_end_hour>5</net_end_hour>"
                "<oddity><start_hour>9</start_hour></oddity></day_prefs>"
                "</global_preferences>");
    ASSERT_EQ(r.rc, 0);
    const GLOBAL_PREFS& p = r.p;
    EXPECT_TRUE(p.run_days[0].is_set);
    EXPECT_DOUBLE_EQ(p.run_days[0].start_hour, 1);
    // One hour is enough to mark the window as set; the other stays 0. It also shows that the
    // end_hour 2 given for day -1 did not land on day 0.
    EXPECT_DOUBLE_EQ(p.run_days[0].end_hour, 0);
    // Day 0 names no network hour. Had day 7 wrapped round to 0, its net_end_hour would have set
    // this window.
    EXPECT_FALSE(p.net_days[0].is_set);
    for (int d = 1; d < 6; ++d) {
        EXPECT_FALSE(p.run_days[d].is_set) << d;
        EXPECT_FALSE(p.net_days[d].is_set) << d;
    }
    // The unknown element in a day is skipped whole with a warning.
    EXPECT_FALSE(p.run_days[6].is_set);
    // The net_end_hour before the unknown element still counts, whereas the start_hour 9 nested
    // inside that element must not reach the run window of day 6.
    EXPECT_TRUE(p.net_days[6].is_set);
    EXPECT_DOUBLE_EQ(p.net_days[6].start_hour, 0);
    EXPECT_DOUBLE_EQ(p.net_days[6].end_hour, 5);
    // Compares the whole captured text, so the three dropped day entries must not print anything.
    EXPECT_EQ(r.err, "Unrecognized XML tag '<oddity>' in GLOBAL_PREFS::parse_day; skipping\n");
}

// None of these bodies closes the outer element. The input ends in turn after the start tag, after
// a complete preference, inside a venue that is passed over, inside one that is being read, inside
// a day and in the middle of a tag. Each has to end in ERR_BAD_XML, even where complete values
// were read first.
TEST(GlobalPrefs, TruncatedInput) {
    const char* bodies[] = {
        "",
        "<max_cpus>2</max_cpus>",
        "<venue name=\"x\"><max_cpus>2",
        "<venue><max_cpus>2</max_cpus>",
        "<day_prefs><day_of_week>1</day_of_week>",
        "<" ,
    };
    for (const char* b : bodies) {
        PrefsRead r(b);
        EXPECT_EQ(r.rc, ERR_BAD_XML) << b;
    }
}
