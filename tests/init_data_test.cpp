// The init data (records/init_data): the client's realistic document read
// whole, small documents with their edge cases and messages, the slot's
// record and its copy, and the soft-link resolution.  Portable: runs in the
// native sanitizer tree and under Wine.  Tests that touch the current
// directory change into a fresh temporary directory (ctest runs every test
// in its own process).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <string>

#include "records/init_data.h"
#include "support/errors.h"
#include "tests/records_harness.h"
#include "tests/test_util.h"

namespace {

// Parses text as a whole init-data document into a cleared record.
struct Parsed {
    // Held by value, so pointers into it, such as project_preferences, are good only while the
    // Parsed object lives.
    APP_INIT_DATA aid;
    // The parser's result, or 1 when the input stream could not be made. In that second case err
    // stays empty, because nothing was parsed.
    int rc = 0;
    std::string err;
    // Runs the whole parse in the constructor: clear the record, turn the text into a stream,
    // parse it with standard error captured, close the stream. A test then only looks at rc, err
    // and aid.
    explicit Parsed(const std::string& text) {
        // Comes before the early return below because the destructor frees the record on that path
        // too, and needs it in a known state.
        clear_init_data(aid);
        FILE* f = file_with(text);
        if (!f) {
            // A nonzero rc makes a test that expects 0 fail here, instead of going on to check a
            // record that was only cleared.
            rc = 1;
            return;
        }
        // Standard error is captured from here to the end of the constructor. The text is fetched
        // into err before cap goes out of scope.
        StderrCapture cap;
        rc = parse_init_data_file(f, aid);
        err = cap.text();
        // The parser reads the stream but leaves closing it to its caller, after success as after
        // failure.
        fclose(f);
    }
    // Gives back what the parse attached to the record. CopyIsIndependent shows free_init_data
    // setting project_preferences back to null.
    ~Parsed() { free_init_data(aid); }
};

// Used with multi-byte units too, so n counts units and not bytes: 260 times the three bytes of
// one CJK character gives 780 bytes. An n of 0 gives an empty text.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += unit;
    return out;
}

std::string wrap(const std::string& body) {
    return "<app_init_data>\n" + body + "\n</app_init_data>\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// The realistic document, read whole.  Each test checks one of its records,
// so that a fault in one record hides nothing in the others.

class InitDataClientDocument : public ::testing::Test {
protected:
    // Large; kept off the stack.
    static APP_INIT_DATA aid;
    // What the parser wrote to standard error during SetUp. It is also printed when the parse
    // itself fails.
    std::string err;

    // Parses the document afresh for each test. The ASSERT lines matter here: after a fatal
    // failure in SetUp, gtest skips the test body, so no test compares values of a record that was
    // never filled.
    void SetUp() override {
        const std::string path = std::string(RECORDS_TEST_DATA) + "/init_data.xml";
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr) << "cannot open " << path;
        // The record is static and shared by the tests of one process, so values left from an
        // earlier test must go before this parse.
        clear_init_data(aid);
        int rc;
        {
            // The inner block ends the capture before the result is checked, so standard error is
            // back in place by then.
            StderrCapture cap;
            rc = parse_init_data_file(f, aid);
            err = cap.text();
        }
        fclose(f);
        ASSERT_EQ(rc, 0) << err;
    }
    // gtest calls this even when SetUp failed, also when the document could not be opened and this
    // test's clear_init_data was not reached. The record is then as static initialization or the
    // former TearDown left it.
    void TearDown() override { free_init_data(aid); }
};

// The declaration in the class reserves no storage; this definition does, once for the fixture and
// its tests.
APP_INIT_DATA InitDataClientDocument::aid;

// The document holds elements that are unknown, a percentage that is clamped and a limit that is
// refused (see GlobalPreferences). The empty text shows that none of these brings a message.
TEST_F(InitDataClientDocument, ReadWithoutMessages) { EXPECT_EQ(err, ""); }

TEST_F(InitDataClientDocument, TopLevelValues) {
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 24);
    EXPECT_EQ(aid.release, 1);
    EXPECT_EQ(aid.app_version, 812);
    // Decoded once; the two names twice.
    EXPECT_STREQ(aid.app_name, "wrapper&amp;tools");
    // The second decoding is what turns the remaining &amp; into a plain ampersand. app_name above
    // gets only the first and so still shows its &amp;.
    EXPECT_STREQ(aid.user_name, "Tom & Jerry");
    EXPECT_STREQ(aid.team_name, "R&D <Lab>");
    EXPECT_STREQ(aid.symstore, "https://symbols.example.org/store");
    EXPECT_STREQ(aid.acct_mgr_url, "");
    EXPECT_EQ(aid.userid, 48213);
    EXPECT_EQ(aid.teamid, 1207);
    EXPECT_EQ(aid.hostid, 9912345);
    EXPECT_STREQ(aid.project_dir, "C:\\ProgramData\\QUORL\\projects\\lhc.example.org_sixtrack");
    EXPECT_STREQ(aid.quorl_dir, "C:\\ProgramData\\QUORL");
    EXPECT_STREQ(aid.authenticator, "7c1f0e2b9a8d4c3e5f6a7b8c9d0e1f2a");
    EXPECT_STREQ(aid.comm_obj_name, "quorl_slot_3");
    // The unknown app_file_info element is skipped whole, with the app_name
    // and slot inside it.
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 4712);
    EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 1234.5);
    EXPECT_DOUBLE_EQ(aid.starting_elapsed_time, 1300.25);
    EXPECT_FALSE(aid.using_sandbox);
    EXPECT_DOUBLE_EQ(aid.user_total_credit, 1520347.8812);
    EXPECT_DOUBLE_EQ(aid.host_expavg_credit, 120.75);
    EXPECT_DOUBLE_EQ(aid.resource_share_fraction, 0.25);
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 60);
    EXPECT_DOUBLE_EQ(aid.fraction_done_start, 0.25);
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 0.75);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    // Device 0 is a real value and not the mark of absence: an empty record holds -1 here and in
    // gpu_opencl_dev_index.
    EXPECT_EQ(aid.gpu_device_num, 0);
    EXPECT_EQ(aid.gpu_opencl_dev_index, 1);
    EXPECT_DOUBLE_EQ(aid.gpu_usage, 0.5);
    EXPECT_DOUBLE_EQ(aid.ncpus, 1);
    EXPECT_DOUBLE_EQ(aid.rsc_fpops_est, 1.8e14);
    EXPECT_DOUBLE_EQ(aid.rsc_fpops_bound, 1.8e16);
    EXPECT_DOUBLE_EQ(aid.rsc_memory_bound, 2e8);
    EXPECT_DOUBLE_EQ(aid.computation_deadline, 1718000000);
}

TEST_F(InitDataClientDocument, ProjectPreferences) {
    ASSERT_NE(aid.project_preferences, nullptr);
    // The blank line comes from how the element is stored: the start tag is written with a newline
    // of its own, then follows what stood after the tag on its line, here just that line's end.
    // The other lines are kept as they are.
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n"
                 "\n"
                 "<color_scheme>Tahiti Sunset</color_scheme>\n"
                 "<max_frames_sec>30</max_frames_sec>\n"
                 "<max_gfx_cpu_pct>20</max_gfx_cpu_pct>\n"
                 "</project_preferences>\n");
}

TEST_F(InitDataClientDocument, GlobalPreferences) {
    const GLOBAL_PREFS& gp = aid.global_preferences;
    EXPECT_STREQ(gp.source_project, "https://lhc.example.org/sixtrack/");
    // The document's mod_time lies in 2100: it becomes the time of reading,
    // which was a moment ago.
    EXPECT_NEAR(gp.mod_time, (double)time(nullptr), 60) << "a mod_time in 2100 becomes the current time";
    EXPECT_DOUBLE_EQ(gp.battery_charge_min_pct, 95);
    EXPECT_TRUE(gp.run_on_batteries);
    EXPECT_TRUE(gp.run_if_user_active);
    EXPECT_TRUE(gp.leave_apps_in_memory);
    // Empty records hold true here, so false can only have come from the reading of this document.
    EXPECT_FALSE(gp.confirm_before_connecting);
    EXPECT_FALSE(gp.network_wifi_only);
    EXPECT_DOUBLE_EQ(gp.suspend_cpu_usage, 50) << "the unknown element's copy must be skipped";
    EXPECT_DOUBLE_EQ(gp.run_window.start_hour, 22);
    EXPECT_DOUBLE_EQ(gp.run_window.end_hour, 7.5);
    // The hours of the general window are stored without is_set being raised, while the windows of
    // single days below do raise it. Code that looks at is_set alone would take this window, from
    // 22 to 7.5, as not given.
    EXPECT_FALSE(gp.run_window.is_set);
    EXPECT_DOUBLE_EQ(gp.work_buf_min_days, 0);
    EXPECT_DOUBLE_EQ(gp.work_buf_additional_days, 0.25);
    EXPECT_DOUBLE_EQ(gp.max_ncpus_pct, 100) << "150 clamps to 100; the 'work' venue is not ours";
    EXPECT_DOUBLE_EQ(gp.cpu_scheduling_period_minutes, 60);
    EXPECT_DOUBLE_EQ(gp.disk_interval, 120);
    EXPECT_DOUBLE_EQ(gp.vm_max_used_frac, 0.6);
    EXPECT_DOUBLE_EQ(gp.ram_max_used_busy_frac, 1.0);
    EXPECT_DOUBLE_EQ(gp.ram_max_used_idle_frac, 0.8);
    EXPECT_DOUBLE_EQ(gp.max_bytes_sec_up, 0);
    EXPECT_DOUBLE_EQ(gp.max_bytes_sec_down, 250000);
    EXPECT_DOUBLE_EQ(gp.cpu_usage_limit, 100) << "120 is refused; the venue's 10 not applied";
    EXPECT_DOUBLE_EQ(gp.daily_xfer_limit_mb, 500);
    EXPECT_EQ(gp.daily_xfer_period_days, 0);
    // Goes over the whole week to show that a day's preferences land on the index they name and
    // nowhere else: only run day 1 and net day 5 are set.
    for (int d = 0; d < 7; ++d) {
        EXPECT_EQ(gp.run_days[d].is_set, d == 1) << "run day " << d;
        EXPECT_EQ(gp.net_days[d].is_set, d == 5) << "net day " << d;
    }
    EXPECT_DOUBLE_EQ(gp.run_days[1].start_hour, 8);
    EXPECT_DOUBLE_EQ(gp.run_days[1].end_hour, 18);
    EXPECT_DOUBLE_EQ(gp.net_days[5].start_hour, 1);
    EXPECT_DOUBLE_EQ(gp.net_days[5].end_hour, 6);
}

// Checks the numbers and texts of the host record, then the nested list of OpenCL processors,
// whose count and first entry must agree with each other.
TEST_F(InitDataClientDocument, HostInfo) {
    const HOST_INFO& h = aid.host_info;
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_EQ(h.p_ncpus, 16);
    EXPECT_STREQ(h.p_features, "fpu vme de pse tsc msr pae mce cx8 apic sse2 avx2");
    EXPECT_DOUBLE_EQ(h.p_fpops, 4512345678.0);
    EXPECT_DOUBLE_EQ(h.m_nbytes, 34281000960.0);
    EXPECT_STREQ(h.os_version, "Professional x64 Edition, (10.00.19045.00)");
    EXPECT_STREQ(h.virtualbox_version, "7.0.14");

    EXPECT_EQ(h.opencl_cpu_prop_count, 1);
    EXPECT_STREQ(h.opencl_cpu_props[0].platform_vendor, "Advanced Micro Devices, Inc.");
    EXPECT_EQ(h.opencl_cpu_props[0].opencl_prop.max_compute_units, 16);
    EXPECT_EQ(h.opencl_cpu_props[0].opencl_prop.device_version_revision, 344400);
}

// The same devices appear twice in the record: as a general list in entries, with the CPU first,
// and as the typed members nvidia, ati and intel_gpu that hold the details. Both views have to be
// filled by one read.
TEST_F(InitDataClientDocument, Coprocessors) {
    const COPROCS& cp = aid.host_info.coprocs;
    EXPECT_EQ(cp.count, 4);
    EXPECT_STREQ(cp.entries[0].type, "CPU");
    EXPECT_STREQ(cp.entries[1].type, "NVIDIA");
    EXPECT_STREQ(cp.entries[2].type, "ATI");
    EXPECT_STREQ(cp.entries[3].type, "intel_gpu");
    const COPROC_NVIDIA& nv = cp.nvidia;
    // Written as a product to show the factors the figure is computed from: 1777000 * 1000 is
    // 1.777e9, times 28 * 48 = 1344 is 2.388288e12, doubled 4.776576e12.
    EXPECT_DOUBLE_EQ(nv.peak_flops, 1777000.0 * 1000 * 28 * 48 * 2);
    // The computed figure must also reach the general list, or code that walks entries would see
    // another speed than code that uses the typed member.
    EXPECT_DOUBLE_EQ(cp.entries[1].peak_flops, nv.peak_flops);
    EXPECT_DOUBLE_EQ(nv.available_ram, 12884246528.0);
    EXPECT_EQ(nv.maxThreadsDim[0], 1024);
    EXPECT_EQ(nv.maxThreadsDim[1], 1024);
    EXPECT_EQ(nv.maxThreadsDim[2], 64);
    // This is the largest value a signed 32-bit integer can hold, so it also covers the upper end
    // of the field's range.
    EXPECT_EQ(nv.maxGridSize[0], 2147483647);
    EXPECT_EQ(nv.maxGridSize[2], 65535);
    EXPECT_DOUBLE_EQ(nv.estimated_delay, -1);
    EXPECT_EQ(nv.pci_info_count, 1);
    EXPECT_EQ(nv.pci_infos[0].bus_id, 1);
    EXPECT_EQ(nv.opencl_prop.vendor_id, 4318u);
    // The size does not fit in 32 bits, hence the ull literal. A reader that went through a 32-bit
    // integer would lose the upper part.
    EXPECT_EQ(nv.opencl_prop.global_mem_size, 12884246528ull);
    EXPECT_EQ(nv.opencl_prop.device_version_num, 300);
    EXPECT_EQ(nv.opencl_prop.device_version_revision, 53680);
    const COPROC_ATI& ati = cp.ati;
    EXPECT_EQ(ati.version_num, 10041848);
    // The product is 2560000 * 1e6 = 2.56e12. The figure for intel_gpu below is likewise 371200 *
    // 1e6 = 3.712e11.
    EXPECT_DOUBLE_EQ(ati.peak_flops, 64.0 * 800 * 10 * 5 * 1e6);
    // Mebibytes turned into bytes: 2048 * 1048576 = 2147483648, one more than a signed 32-bit
    // integer holds, which is why the field is compared as a double.
    EXPECT_DOUBLE_EQ(ati.available_ram, 2048.0 * 1048576);
    EXPECT_TRUE(ati.have_cal);
    EXPECT_TRUE(ati.atirt_detected);
    EXPECT_TRUE(ati.doublePrecision);
    const COPROC_INTEL_GPU& ig = cp.intel_gpu;
    EXPECT_STREQ(ig.version, "31.0.101.4502");
    EXPECT_DOUBLE_EQ(ig.peak_flops, 32.0 * 1450 * 8 * 1e6);
    EXPECT_DOUBLE_EQ(ig.available_ram, 13676412928.0);
    EXPECT_EQ(ig.opencl_prop.device_version_num, 102);
    EXPECT_EQ(ig.opencl_prop.device_version_revision, 3100);
}

// The server, its port and the login are read independently of the switches: the SOCKS password is
// stored although use_socks_proxy is false.
TEST_F(InitDataClientDocument, ProxyInfo) {
    const PROXY_INFO& px = aid.proxy_info;
    EXPECT_TRUE(px.present);
    EXPECT_TRUE(px.use_http_proxy);
    EXPECT_TRUE(px.use_http_auth);
    EXPECT_FALSE(px.use_socks_proxy);
    EXPECT_STREQ(px.http_server_name, "proxy.example.net");
    EXPECT_EQ(px.http_server_port, 3128);
    // An empty record has 80 in both ports, so 0 here shows that reading the proxy record changed
    // the field.
    EXPECT_EQ(px.socks_server_port, 0);
    EXPECT_STREQ(px.http_user_name, "proxyuser");
    EXPECT_STREQ(px.http_user_passwd, "s3cret-http-pw");
    EXPECT_STREQ(px.socks5_user_passwd, "s3cret-socks-pw");
    EXPECT_STREQ(px.no_proxy, "localhost,127.0.0.1");
}

// ---------------------------------------------------------------------------
// Small init-data documents.

// A text longer than its field is never cut: the document is refused with
// a line that names the element and the sizes (never the value, which may
// be a secret), and the field keeps what it held.  The first one counts,
// also inside a nested record and before a fault of the document.
TEST(InitDataFile, TextLongerThanItsFieldRefusesTheDocument) {
    struct {
        const char* what;
        std::string doc;
        std::string line;
    } cases[] = {
        {"record field", wrap("<wu_name>" + std::string(256, 'w') + "</wu_name><slot>5</slot>"),
         "init_data.xml:2:1: <wu_name> is 256 bytes long, more than the 255 it may hold"},
        {"folder in CJK one unit past the system's",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
             wrap("<slot>1</slot><project_dir>" + repeat("\xE7\xB5\x90", 260) + "</project_dir>"),
         "init_data.xml:3:15: <project_dir> is 780 bytes long, more than the 779 it may hold"},
        {"secret", wrap("<authenticator>" + std::string(300, 's') + "</authenticator>"),
         "init_data.xml:2:1: <authenticator> is 300 bytes long, more than the 255 it may hold"},
        {"nested record, then a second one", wrap("<host_info>\n<domain_name>" + std::string(300, 'd') +
                                                  "</domain_name>\n</host_info><wu_name>" + std::string(300, 'w') +
                                                  "</wu_name>"),
         "init_data.xml:3:1: <domain_name> is 300 bytes long, more than the 255 it may hold"},
        {"before a document without its end", "<app_init_data><app_name>" + std::string(256, 'a') + "</app_name>",
         "init_data.xml:1:16: <app_name> is 256 bytes long, more than the 255 it may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.doc);
        EXPECT_EQ(INIT_DATA_VALUE_REFUSED, p.rc);
        // The line is searched for rather than compared with the whole text, so the check holds
        // also when other messages stand beside it.
        EXPECT_TRUE(p.err.find(c.line + "\n") != std::string::npos) << p.err;
        // The authenticator case fills its value with the letter s, so three of them in a row
        // would mean that part of the value got into a message.
        EXPECT_EQ(std::string::npos, p.err.find("sss")) << p.err;
        // The refused field is neither filled nor cut to size, so it still has the empty text that
        // clear_init_data gave it. The three fields are checked in every case, whichever element
        // was at fault.
        EXPECT_STREQ("", p.aid.wu_name);
        EXPECT_STREQ("", p.aid.project_dir);
        EXPECT_STREQ("", p.aid.authenticator);

        // With a place for it, the line goes there instead.
        FILE* f = file_with(c.doc);
        // Checked before the record is allocated, so the return on failure leaves no allocation
        // behind.
        ASSERT_TRUE(f);
        APP_INIT_DATA* aid = new APP_INIT_DATA();
        clear_init_data(*aid);
        // Starts with a text that no case expects, so a parser that left the string alone would
        // fail the comparison below.
        std::string refusal = "unset";
        StderrCapture cap;
        // The optional third argument redirects the refusal: it is stored without a newline, and
        // standard error must then be free of it. Result and wording are the same as without the
        // argument.
        EXPECT_EQ(INIT_DATA_VALUE_REFUSED, parse_init_data_file(f, *aid, &refusal));
        EXPECT_EQ(std::string::npos, cap.text().find(c.line));
        EXPECT_EQ(c.line, refusal);
        fclose(f);
        // Two steps in this order: free_init_data releases what the record points to and needs the
        // record to do so, then delete releases the record itself.
        free_init_data(*aid);
        delete aid;
    }
}

// Every document here is accepted with rc 0; what differs is the record that comes out. A case
// pairs the text with a function that checks only the fields it is about.
TEST(InitDataFile, EdgeCases) {
    struct Case {
        const char* what;
        std::string doc;
        // Called with the parsed record while its Parsed object is still alive. An ASSERT inside
        // returns from this function only, so the loop goes on with the next case.
        std::function<void(const APP_INIT_DATA&)> check;
    } cases[] = {
        {"empty record gives the defaults", "<app_init_data></app_init_data>",
         [](const APP_INIT_DATA& a) {
             EXPECT_DOUBLE_EQ(a.fraction_done_start, 0);
             EXPECT_DOUBLE_EQ(a.fraction_done_end, 1.0);
             EXPECT_DOUBLE_EQ(a.checkpoint_period, 0);
             // Absent device numbers are -1 because 0 names a device, as the realistic document
             // shows.
             EXPECT_EQ(a.gpu_device_num, -1);
             EXPECT_EQ(a.gpu_opencl_dev_index, -1);
             EXPECT_EQ(a.project_preferences, nullptr);
             EXPECT_EQ(a.proxy_info.http_server_port, 80);
             EXPECT_EQ(a.proxy_info.socks_server_port, 80);
             EXPECT_DOUBLE_EQ(a.global_preferences.cpu_usage_limit, 100);
             EXPECT_TRUE(a.global_preferences.confirm_before_connecting);
             EXPECT_TRUE(a.global_preferences.run_on_batteries);
         }},
        {"declaration before the root", "<?xml version=\"1.0\"?>\n<app_init_data><slot>2</slot></app_init_data>",
         [](const APP_INIT_DATA& a) { EXPECT_EQ(a.slot, 2); }},
        {"escaped ampersand: user_name twice, app_name once",
         wrap("<user_name>&amp;amp;</user_name><team_name>a&amp;lt;b</team_name>"
              "<app_name>&amp;amp;</app_name>"),
         [](const APP_INIT_DATA& a) {
             // Traced: the first decoding turns &amp;amp; into &amp;, the second turns that into a
             // single ampersand. app_name stops after the first and keeps &amp;.
             EXPECT_STREQ(a.user_name, "&");
             EXPECT_STREQ(a.team_name, "a<b");
             EXPECT_STREQ(a.app_name, "&amp;");
         }},
        {"character references in decimal and hexadecimal",
         wrap("<app_name>calc&#xE9;_&#233;_&#x7D50;</app_name><user_name>&amp;#xE9;t&amp;#233;</user_name>"),
         [](const APP_INIT_DATA& a) {
             // Both notations name the same character, since hexadecimal E9 is 233 in decimal. The
             // user_name needs two rounds: &amp;#xE9; first becomes &#xE9; and only then the
             // letter.
             EXPECT_STREQ(a.app_name, "calcé_é_結");
             EXPECT_STREQ(a.user_name, "été");
         }},
        {"project_preferences keeps raw lines, also the text before the end tag",
         wrap("<project_preferences>  <a>1</a>\n  <b x=\"&amp;\"/>\ntail</project_preferences>"),
         [](const APP_INIT_DATA& a) {
             ASSERT_NE(a.project_preferences, nullptr);
             // Nothing inside the element is decoded or trimmed: the two blanks before the first
             // tag stay, &amp; stays as written, and the word in front of the end tag is not lost.
             EXPECT_STREQ(a.project_preferences,
                          "<project_preferences>\n  <a>1</a>\n  <b x=\"&amp;\"/>\n"
                          "tail</project_preferences>\n");
         }},
        {"a repeated project_preferences replaces the first",
         wrap("<project_preferences>\none\n</project_preferences>\n"
              "<project_preferences>\ntwo\n</project_preferences>"),
         [](const APP_INIT_DATA& a) {
             ASSERT_NE(a.project_preferences, nullptr);
             EXPECT_STREQ(a.project_preferences,
                          "<project_preferences>\n\ntwo\n</project_preferences>\n");
         }},
        {"a text that fills its array is kept",
         wrap("<gpu_type>" + std::string(63, 'g') + "</gpu_type><result_name>" + std::string(255, 'r') +
              "</result_name><slot>5</slot>"),
         [](const APP_INIT_DATA& a) {
             // The greatest length that is accepted: a text of 255 bytes is taken where 256 are
             // refused by the test above, and nothing is cut off at the limit.
             EXPECT_EQ(strlen(a.gpu_type), 63u);
             EXPECT_EQ(strlen(a.result_name), 255u);
             EXPECT_EQ(a.slot, 5);
         }},
        {"a folder path takes what the system takes in any script",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
             wrap("<project_dir>" + repeat("\xE7\xB5\x90", 259) + "</project_dir>"),
         [](const APP_INIT_DATA& a) { EXPECT_EQ(strlen(a.project_dir), 777u); }},
        {"rejected values leave the default",
         wrap("<slot>12abc</slot><client_pid>99999999999</client_pid><ncpus>x</ncpus>"
              "<hostid>0x10</hostid>"),
         [](const APP_INIT_DATA& a) {
             // A number has to use up its whole text: 12abc is rejected and not read as 12. The
             // next value is too large for a 32-bit integer and is rejected rather than wrapped,
             // and x is no number at all.
             EXPECT_EQ(a.slot, 0);
             EXPECT_EQ(a.client_pid, 0);
             EXPECT_DOUBLE_EQ(a.ncpus, 0);
             // This one of the four values is accepted: integers may be written in hexadecimal,
             // and 0x10 is 16.
             EXPECT_EQ(a.hostid, 16);
         }},
        {"unknown elements are skipped whole",
         wrap("<unknown><slot>5</slot><inner><slot>6</slot></inner></unknown><slot>7</slot>"
              "<stray/>"),
         [](const APP_INIT_DATA& a) { EXPECT_EQ(a.slot, 7); }},
        {"the global-preferences venue with no name is the host's",
         wrap("<global_preferences><cpu_usage_limit>50</cpu_usage_limit>"
              "<venue><max_cpus>3</max_cpus></venue><cpu_usage_limit>40</cpu_usage_limit>"
              "</global_preferences><slot>4</slot>"),
         [](const APP_INIT_DATA& a) {
             // The venue replaced the 50; after its end tag the reader returned
             // and the outer loop skipped the rest of global_preferences'
             // content tag by tag.
             EXPECT_EQ(a.global_preferences.max_cpus, 3);
             EXPECT_EQ(a.slot, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.doc);
        // A fatal check, so a document that fails to parse ends the test at that case; the scoped
        // trace above names it in the report.
        ASSERT_EQ(p.rc, 0) << p.err;
        c.check(p.aid);
    }
}

// The stored form follows one rule: start tag and newline, the rest of the start tag's line, the
// further lines, then the end tag and a newline. Blanks before the end tag stay when content
// precedes them on that line, and go when they are alone there. Blanks after the end tag go too.
TEST(InitDataFile, ProjectPreferencesKeepTheirContentOnOneLineAndOnMany) {
    // The element as the client writes it, whatever the project's own
    // preferences look like: all on one line, content on the end tag's line,
    // and the usual line-per-element form with blank or indented lines.
    struct Case {
        const char* element;
        // The exact text expected in project_preferences, end tag and closing newline included. A
        // newline right after the start tag therefore gives two in a row.
        const char* stored;
    } cases[] = {
        {"<project_preferences><color>red</color></project_preferences>\n",
         "<project_preferences>\n<color>red</color></project_preferences>\n"},
        {"<project_preferences><color>red</color>  </project_preferences>  \n",
         "<project_preferences>\n<color>red</color>  </project_preferences>\n"},
        {"<project_preferences>\n<color>red</color></project_preferences>\n",
         "<project_preferences>\n\n<color>red</color></project_preferences>\n"},
        {"<project_preferences><color>red</color>\n<size>2</size></project_preferences>\n",
         "<project_preferences>\n<color>red</color>\n<size>2</size></project_preferences>\n"},
        {"<project_preferences>\n<color>red</color>\n</project_preferences>\n",
         "<project_preferences>\n\n<color>red</color>\n</project_preferences>\n"},
        {"<project_preferences>\n  <color>red</color>\n  </project_preferences>\n",
         "<project_preferences>\n\n  <color>red</color>\n</project_preferences>\n"},
        {"<project_preferences></project_preferences>\n", "<project_preferences>\n</project_preferences>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        // The element stands between two others, so the checks on slot and hostid show that
        // reading it consumed neither too little nor too much of the input.
        Parsed p("<app_init_data>\n<slot>1</slot>\n" + std::string(c.element) +
                 "<hostid>7</hostid>\n</app_init_data>\n");
        ASSERT_EQ(p.rc, 0) << p.err;
        ASSERT_NE(p.aid.project_preferences, nullptr);
        EXPECT_STREQ(p.aid.project_preferences, c.stored);
        EXPECT_EQ(p.aid.slot, 1);
        EXPECT_EQ(p.aid.hostid, 7) << "the element after the preferences is read";
    }
    // A one-line element longer than a line piece, end tag across two pieces.
    std::string value(300, 'v');
    Parsed p("<app_init_data>\n<project_preferences><v>" + value +
             "</v></project_preferences>\n</app_init_data>\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    ASSERT_NE(p.aid.project_preferences, nullptr);
    EXPECT_EQ(std::string(p.aid.project_preferences),
              "<project_preferences>\n<v>" + value + "</v></project_preferences>\n");
}

TEST(InitDataFile, StrayTextIsReportedAndReadingGoesOn) {
    Parsed p(wrap("hello there<slot>3</slot>"));
    EXPECT_EQ(p.rc, 0);
    // The message has the text without the line break that wrap puts before it. Stray text is no
    // fault of the document, so rc stays 0 and the slot after it is read.
    EXPECT_EQ(p.err, "unexpected text in init_data.xml: hello there\n");
    EXPECT_EQ(p.aid.slot, 3);
}

TEST(InitDataFile, MalformedAndTruncatedDocuments) {
    // Expected when the root element was found but the input ended before its end tag, also from
    // within a nested host, coprocessor or proxy record.
    const std::string no_end = "parse_init_data_file: no end tag\n";
    // Expected when the input ends or goes on to another root element before app_init_data is
    // seen. Empty input belongs here too.
    const std::string no_start = "no start tag in app init data\n";
    struct Case {
        std::string doc;
        int rc;
        std::string err;
    } cases[] = {
        {"", ERR_BAD_XML, no_start},
        {"just text", ERR_BAD_XML, no_start},
        {"<job_desc></job_desc>", ERR_BAD_XML, no_start},
        {"<?xml version=\"1.0\"?><other/>", ERR_BAD_XML, no_start},
        {"<app_init_data>", ERR_BAD_XML, no_end},
        {"<app_init_data><slot>3</slot>", ERR_BAD_XML, no_end},
        {"<app_init_data><slot>3</sl", ERR_BAD_XML, no_end},
        {"<app_init_data><unknown><a>", ERR_BAD_XML, no_end},
        {"<app_init_data><host_info><p_ncpus>4</p_ncpus>", ERR_BAD_XML, no_end},
        {"<app_init_data><host_info><coprocs><coproc_cuda><count>1", ERR_BAD_XML, no_end},
        {"<app_init_data><proxy_info><http_server_name>x", ERR_BAD_XML, no_end},
        // The nested preference reader fails the document itself, without the
        // end-tag message.
        {"<app_init_data><global_preferences><max_cpus>2</max_cpus>", ERR_BAD_XML, ""},
        {"<app_init_data><global_preferences><day_prefs><day_of_week>1</day_of_week>",
         ERR_BAD_XML, ""},
        // A value cut off by the end of input is an unknown tag to the day
        // reader, which says so.
        {"<app_init_data><global_preferences><day_prefs><day_of_week>1", ERR_BAD_XML,
         "Unrecognized XML tag '<day_of_week>' in GLOBAL_PREFS::parse_day; skipping\n"},
        {"<app_init_data><project_preferences>\n<a>1</a>\n", ERR_BAD_XML, ""},
        // An over-long token ends the input.
        {"<app_init_data><" + std::string(5000, 'x') + ">", ERR_BAD_XML, no_end},
        // A NUL byte is the end of the input.
        {std::string("<app_init_data><slot>3</slot>") + '\0' + "</app_init_data>", ERR_BAD_XML,
         no_end},
    };
    for (const Case& c : cases) {
        Parsed p(c.doc);
        // Only the first 80 characters are printed on failure, because one of the documents holds
        // a token of 5000.
        EXPECT_EQ(p.rc, c.rc) << c.doc.substr(0, 80);
        // The whole captured text is compared, so the cases with an empty err also demand that the
        // parser said nothing.
        EXPECT_EQ(p.err, c.err) << c.doc.substr(0, 80);
    }
}

// The result code is left unchecked on purpose of scope: the documents are broken in different
// ways, and only the messages count here.
TEST(InitDataFile, SecretsNeverReachStandardError) {
    // Broken documents around the secret fields: whatever goes wrong, the
    // messages never echo a secret.
    const char* docs[] = {
        "<app_init_data><authenticator>SECRET1</authenticator>SECRET-NOT stray",
        "<app_init_data><authenticator>SECRET1<b/>SECRET2</authenticator>after</app_init_data>",
        "<app_init_data><authenticator>SECRET1</wrong>SECRET2</app_init_data>",
        "<app_init_data><proxy_info><http_user_passwd>SECRET1</http_user_passwd>"
        "<socks5_user_passwd>SECRET2",
        "<app_init_data><proxy_info><http_user_name>SECRET1<x>SECRET2</proxy_info>",
    };
    for (const char* d : docs) {
        Parsed p(d);
        // One search covers the numbered markers and the stray text, since they share this
        // beginning.
        EXPECT_EQ(p.err.find("SECRET"), std::string::npos) << d << "\nstderr: " << p.err;
    }
}

// A value whose text has a fault (a character reference that is malformed
// or names no character, text that is not of the file's encoding) is not
// taken: the field keeps its default, one line names the place, the kind
// and the element, never the value, and the rest of the record is read.
TEST(InitDataFile, FaultsOfTheTextRefuseTheirValueWithALine) {
    // The places can be counted from the text: in the first case the tag takes 10 characters and
    // "calc" 4, so the reference starts at column 15. For the authenticator it is 15 + 6, so
    // column 22. The user_name case becomes &#0; after the first decoding, when the position
    // inside the text is gone, so the element's own place is given.
    struct Case {
        std::string doc;
        std::string err;
    } cases[] = {
        {wrap("<app_name>calc&#xD800;ul</app_name><slot>3</slot>"),
         "init_data.xml:2:15: <app_name>: a character reference that names no character; the value is not taken\n"},
        {wrap("<authenticator>SECRET&#xZZ;</authenticator><slot>3</slot>"),
         "init_data.xml:2:22: <authenticator>: a malformed character reference; the value is not taken\n"},
        // The client escapes user_name once more: the second decoding's
        // fault is named at the element.
        {wrap("<user_name>SECRET&amp;#0;</user_name><slot>3</slot>"),
         "init_data.xml:2:1: <user_name>: a character reference that names no character; the value is not taken\n"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + wrap("<project_dir>C:\\proj\xE9ts</project_dir><slot>3</slot>"),
         "init_data.xml:3:21: <project_dir>: text that is not UTF-8, as the file declares; the value is not taken\n"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + wrap("<!-- r\xE9sum\xE9 --><slot>3</slot>"),
         "init_data.xml:3:7: text that is not UTF-8, as the file declares\n"},
    };
    for (const Case& c : cases) {
        Parsed p(c.doc);
        // Unlike a text that is too long, a faulty text costs only its own value. The document is
        // accepted and the slot after the fault must still be read.
        EXPECT_EQ(p.rc, 0) << c.doc;
        EXPECT_EQ(p.err, c.err) << c.doc;
        EXPECT_EQ(p.aid.slot, 3) << c.doc;
        // No case sets any of these four fields successfully, so each must be empty whichever one
        // the fault was in.
        EXPECT_STREQ(p.aid.app_name, "") << c.doc;
        EXPECT_STREQ(p.aid.authenticator, "") << c.doc;
        EXPECT_STREQ(p.aid.user_name, "") << c.doc;
        EXPECT_STREQ(p.aid.project_dir, "") << c.doc;
        EXPECT_EQ(p.err.find("SECRET"), std::string::npos) << p.err;
    }
    // An encoding that cannot be read leaves nothing to read.
    Parsed unknown("<?xml version=\"1.0\" encoding=\"x-klingon\"?>\n" + wrap("<slot>3</slot>"));
    EXPECT_EQ(unknown.rc, ERR_BAD_XML);
    // Two lines in this order: the reason first, at the very start of the input, then the general
    // one, because without a readable encoding no root element was found.
    EXPECT_EQ(unknown.err,
              "init_data.xml:1:1: encoding \"x-klingon\" is not one vorrin can read\nno start tag in app init data\n");
}

// A number that is no finite number, and a figure that the runtime passes
// on to the client outside what it can be, counts as absent with a line
// (never the value): wu_cpu_time "nan" reached the final status as
// <current_cpu_time>nan, fraction_done_start "nan" made every fraction NaN.
// The nested records' numbers are read the same way.
TEST(InitDataFile, NumbersThatMakeNoSenseAreTakenAsAbsent) {
    // Two kinds of refusal appear in err. A value that is no finite number is caught where it
    // stands and its line names the place: 2:48 is the column after the 47 characters of the
    // element before it. A value that is finite but out of range is reported without a place.
    struct Case {
        std::string values;
        std::string err;
        // The values expected after the read. A refused one shows the default: 0 for the time and
        // the start, 1 for the end. There is no upper bound on the time, so 1e300 is kept, while
        // 1e999 exceeds what a double holds and counts as not finite.
        double wu_cpu_time, fraction_done_start, fraction_done_end;
    } cases[] = {
        {"<wu_cpu_time>nan</wu_cpu_time>", "init_data.xml:2:1: <wu_cpu_time> is no finite number; the value is not taken\n",
         0, 0, 1},
        {"<wu_cpu_time>-INF</wu_cpu_time>",
         "init_data.xml:2:1: <wu_cpu_time> is no finite number; the value is not taken\n", 0, 0, 1},
        {"<wu_cpu_time>1e999</wu_cpu_time>",
         "init_data.xml:2:1: <wu_cpu_time> is no finite number; the value is not taken\n", 0, 0, 1},
        {"<wu_cpu_time>-5</wu_cpu_time>", "init_data.xml: <wu_cpu_time> is negative; the value is not taken\n", 0, 0, 1},
        {"<wu_cpu_time>1e300</wu_cpu_time>", "", 1e300, 0, 1},
        {"<fraction_done_start>nan</fraction_done_start><fraction_done_end>0.5</fraction_done_end>",
         "init_data.xml:2:1: <fraction_done_start> is no finite number; the value is not taken\n", 0, 0, 0.5},
        {"<fraction_done_start>0.25</fraction_done_start><fraction_done_end>inf</fraction_done_end>",
         "init_data.xml:2:48: <fraction_done_end> is no finite number; the value is not taken\n", 0, 0.25, 1},
        {"<fraction_done_start>1.5</fraction_done_start><fraction_done_end>-0.5</fraction_done_end>",
         "init_data.xml: <fraction_done_start> is not within 0 to 1; the value is not taken\n"
         "init_data.xml: <fraction_done_end> is not within 0 to 1; the value is not taken\n",
         0, 0, 1},
        {"<host_info><p_fpops>nan</p_fpops></host_info><wu_cpu_time>2</wu_cpu_time>",
         "init_data.xml:2:12: <p_fpops> is no finite number; the value is not taken\n", 2, 0, 1},
    };
    for (const Case& c : cases) {
        // The slot is added after the values under test, so that its 3 proves that reading went on
        // past the refusal.
        Parsed p(wrap(c.values + "<slot>3</slot>"));
        EXPECT_EQ(p.rc, 0) << c.values;
        EXPECT_EQ(p.err, c.err) << c.values;
        EXPECT_EQ(p.aid.slot, 3) << c.values;
        // Compared exactly. NaN is equal to nothing, itself included, so a NaN that slipped
        // through would fail this check and the two below.
        EXPECT_EQ(p.aid.wu_cpu_time, c.wu_cpu_time) << c.values;
        EXPECT_EQ(p.aid.fraction_done_start, c.fraction_done_start) << c.values;
        EXPECT_EQ(p.aid.fraction_done_end, c.fraction_done_end) << c.values;
        // Only the last case gives p_fpops a value, a NaN; in the others this looks at the cleared
        // field.
        EXPECT_TRUE(std::isfinite(p.aid.host_info.p_fpops)) << c.values;
    }
}

// The client's file in UTF-16 (with its byte-order mark) reads as in UTF-8.
TEST(InitDataFile, Utf16WithItsByteOrderMark) {
    // The literal is split before "es" because a hexadecimal escape takes in as many hex digits as
    // follow it, and e is one.
    std::string doc = wrap("<project_dir>C:\\projets\\donn\xC3\xA9" "es</project_dir>\n<slot>3</slot>");
    // The same document once in each byte order; only the mark in front tells the reader which one
    // it is.
    for (bool le : {true, false}) {
        std::string bytes = le ? "\xFF\xFE" : "\xFE\xFF";
        for (char c : doc) {
            // ASCII and the two-byte é (U+00E9) only.
            if ((unsigned char)c == 0xC3) continue;
            // Converts by hand: the lead byte C3 was skipped above, its second byte A9 stands for
            // the whole character U+00E9, and ASCII keeps its value.
            unsigned u = (unsigned char)c == 0xA9 ? 0xE9 : (unsigned char)c;
            // Every unit here is below 256, so one of its two bytes is zero: C (43 hex) becomes 43
            // 00 in little-endian order and 00 43 in the other. In 8-bit text a NUL ends the
            // input; here these zeros must not.
            bytes += le ? std::string{(char)u, '\0'} : std::string{'\0', (char)u};
        }
        Parsed p(bytes);
        EXPECT_EQ(p.rc, 0) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_STREQ(p.aid.project_dir, "C:\\projets\\données");
        EXPECT_EQ(p.aid.slot, 3);
    }
}

// ---------------------------------------------------------------------------
// The slot's record and its copy.

TEST(SlotInitData, MissingFileRunsStandalone) {
    TEMP_CWD cwd("init_data");
    std::string err;
    int rc;
    {
        StderrCapture cap;
        // The directory is fresh and empty, so there is no init_data.xml to open.
        rc = read_slot_init_data();
        err = cap.text();
    }
    EXPECT_EQ(rc, ERR_OPEN_FAILED);
    // Standalone running gets a checkpoint period of 300 although the call reports an error, so
    // the record is usable after this failure. A file that is present but gives no period leaves
    // 0, as the next test shows.
    EXPECT_DOUBLE_EQ(slot_init_data().checkpoint_period, 300);
    EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos) << err;
    // The messages for a missing file and for one that cannot be parsed exclude each other, so the
    // log tells which of the two happened.
    EXPECT_EQ(err.find("Can't parse"), std::string::npos) << err;
}

TEST(SlotInitData, PresentFileWithoutPeriodLeavesZero) {
    TEMP_CWD cwd("init_data");
    write_whole_file("init_data.xml",
               "<app_init_data>\n<comm_obj_name>quorl_slot_0</comm_obj_name>\n"
               "<client_pid>77</client_pid>\n</app_init_data>\n");
    EXPECT_EQ(read_slot_init_data(), 0);
    // The 300 of standalone running must not leak into this case: once a file was read, the period
    // is what the file says, and 0 if it says nothing.
    EXPECT_DOUBLE_EQ(slot_init_data().checkpoint_period, 0);
    EXPECT_STREQ(slot_init_data().comm_obj_name, "quorl_slot_0");
    EXPECT_EQ(slot_init_data().client_pid, 77);
    EXPECT_DOUBLE_EQ(slot_init_data().fraction_done_end, 1.0);
}

TEST(SlotInitData, UnparsableFileReportsBothLines) {
    TEMP_CWD cwd("init_data");
    // The root element is never closed, which is enough to fail the parse although the slot inside
    // it is complete.
    write_whole_file("init_data.xml", "<app_init_data><slot>3</slot>");
    std::string err;
    int rc;
    {
        StderrCapture cap;
        rc = read_slot_init_data();
        err = cap.text();
    }
    EXPECT_EQ(rc, ERR_BAD_XML);
    // The parser explains the fault first, then its caller says what follows from it. The
    // positions are compared below to fix that order, after both lines are known to be there.
    size_t first = err.find("parse_init_data_file: no end tag\n");
    size_t second = err.find(" Can't parse init data file - running in standalone mode\n");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_LT(first, second) << err;
}

TEST(SlotInitData, CopyIsIndependent) {
    TEMP_CWD cwd("init_data");
    write_whole_file("init_data.xml",
               "<app_init_data>\n<project_dir>C:\\proj</project_dir>\n"
               "<project_preferences>\n<x>1</x>\n</project_preferences>\n"
               "<wu_cpu_time>12.5</wu_cpu_time>\n<host_info><p_ncpus>8</p_ncpus></host_info>\n"
               "</app_init_data>\n");
    ASSERT_EQ(read_slot_init_data(), 0);
    // Kept to compare addresses later: equal texts would not show whether a copy shares the slot's
    // buffer.
    const char* original = slot_init_data().project_preferences;
    ASSERT_NE(original, nullptr);

    APP_INIT_DATA* a = new APP_INIT_DATA;
    APP_INIT_DATA* b = new APP_INIT_DATA;
    // A plain new may leave simple members without a value, so both records are cleared before
    // quorl_get_init_data sees them.
    clear_init_data(*a);
    clear_init_data(*b);
    ASSERT_EQ(quorl_get_init_data(*a), 0);
    ASSERT_EQ(quorl_get_init_data(*b), 0);
    ASSERT_NE(a->project_preferences, nullptr);
    // Three different addresses are required, since every holder frees its own text. A shared one
    // would be freed more than once.
    EXPECT_NE(a->project_preferences, original);
    EXPECT_NE(a->project_preferences, b->project_preferences);
    EXPECT_STREQ(a->project_preferences, "<project_preferences>\n\n<x>1</x>\n</project_preferences>\n");
    EXPECT_STREQ(a->project_dir, "C:\\proj");
    EXPECT_DOUBLE_EQ(a->wu_cpu_time, 12.5);
    EXPECT_EQ(a->host_info.p_ncpus, 8);

    // Writing and freeing one copy touches neither the other nor the
    // original (ASan would report a double free or a use after free).
    a->project_preferences[1] = 'X';
    free_init_data(*a);
    // The pointer is reset as well as freed, so the record does not keep an address that is no
    // longer valid.
    EXPECT_EQ(a->project_preferences, nullptr);
    EXPECT_STREQ(b->project_preferences, slot_init_data().project_preferences);
    // The address and, further down, the text of the slot's record are unchanged after both copies
    // are gone.
    EXPECT_EQ(slot_init_data().project_preferences, original);
    free_init_data(*b);
    EXPECT_STREQ(slot_init_data().project_preferences,
                 "<project_preferences>\n\n<x>1</x>\n</project_preferences>\n");
    delete a;
    delete b;

    // A record without preferences copies as null.
    write_whole_file("init_data.xml", "<app_init_data></app_init_data>");
    // Reading again replaces the slot's record, so the earlier preferences are no longer in it and
    // the address in original is not to be used from here on.
    ASSERT_EQ(read_slot_init_data(), 0);
    APP_INIT_DATA* c = new APP_INIT_DATA;
    clear_init_data(*c);
    EXPECT_EQ(quorl_get_init_data(*c), 0);
    EXPECT_EQ(c->project_preferences, nullptr);
    delete c;
}

// ---------------------------------------------------------------------------
// Soft links, both forms.

TEST(ResolveLogicalName, BothForms) {
    TEMP_CWD cwd("init_data");
    write_whole_file("input.dat", "<soft_link>../../projects/example.org/input_1234.dat</soft_link>\n");
    // Covers several rules at once: blanks and the tab around the path are dropped, the blank
    // inside it stays, &amp; is decoded, and a line that ends in CR LF is accepted.
    write_whole_file("spaced", "<soft_link>  ../a&amp;b c.txt \t</soft_link>\r\n");
    // Only the first line can make a file a link. The tag on the second line here, and the one
    // after an empty first line in second_line, are plain data.
    write_whole_file("plain.txt", "just some data\nsecond line <soft_link>nope</soft_link>\n");
    write_whole_file("no_lt", "<soft_link>../dangling");
    write_whole_file("empty", "");
    write_whole_file("second_line", "\n<soft_link>x</soft_link>\n");
    struct Case {
        // Also the expected result for files that are no link, broken or missing: the name
        // resolves to itself.
        const char* name;
        const char* want;
    } cases[] = {
        {"input.dat", "../../projects/example.org/input_1234.dat"},
        {"spaced", "../a&b c.txt"},
        {"plain.txt", "plain.txt"},
        {"no_lt", "no_lt"},
        {"empty", "empty"},
        {"second_line", "second_line"},
        {"missing_file", "missing_file"},
    };
    for (const Case& c : cases) {
        char buf[256];
        memset(buf, 'Z', sizeof buf);
        // The result is 0 for links, plain files and missing files alike, so a caller cannot tell
        // them apart by it. read_soft_link is the function for that.
        EXPECT_EQ(resolve_logical_name(c.name, buf, sizeof buf), 0) << c.name;
        EXPECT_STREQ(buf, c.want) << c.name;
        // Starts with other text to show that the string form replaces its destination and does
        // not append to it.
        std::string s = "previous";
        EXPECT_EQ(resolve_logical_name(c.name, s), 0) << c.name;
        EXPECT_EQ(s, c.want) << c.name;
    }
}

// A link file whose line is too long to be read whole (its path past the
// 511 characters of the first line) or that lost its end resolves to the
// file itself; read_soft_link tells it apart from a plain file.
TEST(ReadSoftLink, TellsLinksPlainFilesAndBrokenLinksApart) {
    TEMP_CWD cwd("init_data");
    // With its two tags, of 11 and 12 characters, this path makes a line of 623, beyond the 511
    // that are read.
    std::string long_path(600, 'p');
    write_whole_file("link", "<soft_link>../../projects/p/file.bin</soft_link>\n");
    write_whole_file("long_link", "<soft_link>" + long_path + "</soft_link>\n");
    // Close to the limit from below: 480 + 23 = 503 characters, so the end tag is still within the
    // part that is read.
    write_whole_file("fits", "<soft_link>" + std::string(480, 'q') + "</soft_link>\n");
    write_whole_file("no_end", "<soft_link>../dangling");
    write_whole_file("plain.txt", "just some data\nsecond line <soft_link>nope</soft_link>\n");
    // The tag begins after 600 other characters, outside the part of the line that is read, so the
    // file counts as plain and not as a broken link.
    write_whole_file("long_plain", std::string(600, 'x') + "<soft_link>late</soft_link>\n");
    write_whole_file("empty", "");
    struct Case {
        const char* name;
        // BROKEN needs a start tag that was seen without a usable end; a first line without a
        // start tag gives NONE, as does an empty or missing file.
        int result;
        std::string target;
        std::string resolved;  // what resolve_logical_name gives: the same file
    } cases[] = {
        {"link", SOFT_LINK_FOLLOWED, "../../projects/p/file.bin", "../../projects/p/file.bin"},
        {"fits", SOFT_LINK_FOLLOWED, std::string(480, 'q'), std::string(480, 'q')},
        {"long_link", SOFT_LINK_BROKEN, "long_link", "long_link"},
        {"no_end", SOFT_LINK_BROKEN, "no_end", "no_end"},
        {"plain.txt", SOFT_LINK_NONE, "plain.txt", "plain.txt"},
        {"long_plain", SOFT_LINK_NONE, "long_plain", "long_plain"},
        {"empty", SOFT_LINK_NONE, "empty", "empty"},
        {"missing", SOFT_LINK_NONE, "missing", "missing"},
    };
    for (const Case& c : cases) {
        std::string target = "previous";
        EXPECT_EQ(read_soft_link(c.name, target), c.result) << c.name;
        // For anything but a followed link the target is the file's own name, so a caller can use
        // it without looking at the result first.
        EXPECT_EQ(target, c.target) << c.name;
        std::string resolved;
        resolve_logical_name(c.name, resolved);
        EXPECT_EQ(resolved, c.resolved) << c.name;
    }
    std::string untouched = "untouched";
    // A null name is an error of the call, unlike the name of a missing file, which is answered
    // with SOFT_LINK_NONE.
    EXPECT_EQ(read_soft_link(nullptr, untouched), ERR_NULL_ARGUMENT);
}

// A soft link is read in the encoding it says: its byte-order mark, its XML
// declaration (a line of its own before the link), else UTF-8 when its
// lines are UTF-8 and the system's code page when not (1252 under Wine,
// ISO-8859-1 standing in natively); the target comes out in UTF-8, whole
// in the string form and cut at a character boundary in the array form.
// A character reference names a character, in hexadecimal too.
TEST(ResolveLogicalName, TargetsComeOutInUtf8) {
    TEMP_CWD cwd("init_data");
    write_whole_file("utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soft_link>../p/donn\xC3\xA9" "es \xE7\xB5\x90.txt</soft_link>\n");
    write_whole_file("latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<soft_link>../p/donn\xE9" "es.txt</soft_link>\n");
    write_whole_file("marked", "\xEF\xBB\xBF<soft_link>../p/\xE7\xB5\x90.txt</soft_link>\n");
    // The byte E9 followed by "es" is not valid UTF-8, so the system's code page applies. It is
    // the same letter in 1252 and in ISO-8859-1, which lets one expected text serve on both
    // platforms.
    write_whole_file("undeclared", "<soft_link>../p/donn\xE9" "es.txt</soft_link>\n");
    write_whole_file("undeclared_utf8", "<soft_link>../p/donn\xC3\xA9" "es.txt</soft_link>\n");
    write_whole_file("hex", "<soft_link>../p/r&#xE9;sultat &#x7D50;.txt</soft_link>\n");
    // The lengths are given because the text is full of zero bytes, at which a plain literal would
    // end. The first part is the two-byte mark, 11 units for the start tag, two characters of the
    // path and two units of the end tag: 2 + 22 + 4 + 4 = 32. The bytes 50 7D are U+7D50 in
    // little-endian order.
    write_whole_file("utf16", std::string("\xFF\xFE<\0s\0o\0f\0t\0_\0l\0i\0n\0k\0>\0\xE9\0\x50\x7D<\0/\0", 32) +
                                  std::string("s\0o\0f\0t\0_\0l\0i\0n\0k\0>\0\r\0\n\0", 24));
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"utf8", "../p/données 結.txt"},
        {"latin1", "../p/données.txt"},
        {"marked", "../p/結.txt"},
        {"undeclared", "../p/données.txt"},
        {"undeclared_utf8", "../p/données.txt"},
        {"hex", "../p/résultat 結.txt"},
        {"utf16", "é結"},
    };
    for (const Case& c : cases) {
        std::string s;
        EXPECT_EQ(resolve_logical_name(c.name, s), 0) << c.name;
        EXPECT_EQ(s, c.want) << c.name;
        char buf[256];
        EXPECT_EQ(resolve_logical_name(c.name, buf, sizeof buf), 0) << c.name;
        EXPECT_STREQ(buf, c.want) << c.name;
    }
    char cut[8];  // room for "../p/" and two bytes of the three of "結": only "../p/" goes
    // The path and its terminator need 5 + 3 + 1 = 9 bytes and there are 8. Cutting is no error
    // for the array form, so the result is still 0.
    EXPECT_EQ(resolve_logical_name("marked", cut, sizeof cut), 0);
    EXPECT_STREQ(cut, "../p/");
}

// A link whose path holds a fault is broken, never followed to a path cut
// at the fault or guessed: read_soft_link says why, with the place.  A file
// whose first line has no link (an archive, a program) is no link, whatever
// its bytes.
TEST(ReadSoftLink, AFaultOfTheTextBreaksTheLink) {
    TEMP_CWD cwd("init_data");
    struct Case {
        // Serves as the name of the file to write and as the expected target, since none of these
        // files leads anywhere else.
        const char* name;
        std::string bytes;
        int result;
        // The place counts within the file: in the first case the start tag takes 11 characters
        // and "../p/r" 6, so the reference is at column 18. An empty text means that the file is
        // no link and there is nothing to explain.
        std::string why;
    } cases[] = {
        {"surrogate", "<soft_link>../p/r&#xD800;sultat.txt</soft_link>\n", SOFT_LINK_BROKEN,
         "surrogate:1:18: &#xD800; names no character"},
        {"zero", "<?xml version=\"1.0\"?>\n<soft_link>a&#0;</soft_link>\n", SOFT_LINK_BROKEN, "zero:2:13: &#0; names no character"},
        {"malformed", "<soft_link>a&#xZZ;</soft_link>\n", SOFT_LINK_BROKEN,
         "malformed:1:13: &#xZZ; is not a character reference (&#NNN; or &#xHHH;)"},
        {"misdeclared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soft_link>../p/r\xE9sultat.txt</soft_link>\n",
         SOFT_LINK_BROKEN, "misdeclared:2:18: text that is not UTF-8, as the file declares"},
        {"unknown", "<?xml version=\"1.0\" encoding=\"x-klingon\"?>\n<soft_link>a</soft_link>\n", SOFT_LINK_BROKEN,
         "unknown:1:1: encoding \"x-klingon\" is not one vorrin can read"},
        {"binary", std::string("\xFF\xFE\0\0\x01\x02\xFF\xFF", 8), SOFT_LINK_NONE, ""},
        {"data", "PK\x03\x04\xE9\xFF\x80 no link here\n", SOFT_LINK_NONE, ""},
    };
    for (const Case& c : cases) {
        write_whole_file(c.name, c.bytes);
        std::string target = "previous";
        std::string why;
        // The optional third argument receives the reason. For the two files without a link it
        // must stay empty although their bytes are not valid text.
        EXPECT_EQ(read_soft_link(c.name, target, &why), c.result) << c.name;
        EXPECT_EQ(target, c.name) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        std::string resolved;
        // resolve_logical_name gives the file itself for a broken link as for a plain one, without
        // a word on the reason.
        resolve_logical_name(c.name, resolved);
        EXPECT_EQ(resolved, c.name) << c.name;
    }
}

TEST(ResolveLogicalName, NullNameAndTinyDestination) {
    TEMP_CWD cwd("init_data");
    char buf[16] = "untouched";
    std::string s = "untouched";
    EXPECT_EQ(resolve_logical_name(nullptr, buf, sizeof buf), ERR_NULL_ARGUMENT);
    EXPECT_EQ(resolve_logical_name(nullptr, s), ERR_NULL_ARGUMENT);
    // On a null name the array is left as it was; it is not even set to the empty text.
    EXPECT_STREQ(buf, "untouched");

    write_whole_file("link", "<soft_link>../../projects/p/file.bin</soft_link>\n");
    // Destinations of 1, 4 and 8 bytes inside a larger array: nothing is
    // written past them.
    struct Case {
        const char* name;
        // The size told to the function, terminator included, so at most len - 1 bytes of the path
        // fit: 8 gives the 7 of "../../p", 4 gives 3, and 1 leaves room for the terminator only.
        // Names that are no link are cut the same way.
        size_t len;
        const char* want;
    } cases[] = {
        {"link", 1, ""},
        {"link", 4, "../"},
        {"link", 8, "../../p"},
        {"missing_long_name", 4, "mis"},
        {"missing_long_name", 1, ""},
    };
    for (const Case& c : cases) {
        char big[64];
        memset(big, 'Z', sizeof big);
        EXPECT_EQ(resolve_logical_name(c.name, big, c.len), 0);
        EXPECT_STREQ(big, c.want) << c.name << " len " << c.len;
        // Starts at the first byte past the stated size and goes to the end of the larger array,
        // where the fill must be untouched.
        for (size_t i = c.len; i < sizeof big; ++i) {
            ASSERT_EQ(big[i], 'Z') << c.name << ": byte " << i << " written, len " << c.len;
        }
    }
    char zero[4];
    memset(zero, 'Z', sizeof zero);
    // With a size of 0 there is no room even for a terminator, so nothing may be written; the call
    // still returns 0.
    EXPECT_EQ(resolve_logical_name("link", zero, 0), 0);
    EXPECT_EQ(zero[0], 'Z');

    // The string form takes a link far longer than any array.
    std::string path(400, 'p');
    // The line has 400 + 23 = 423 characters, which is within the 511 that are read from a link
    // file.
    write_whole_file("long_link", "<soft_link>" + path + "</soft_link>\n");
    EXPECT_EQ(resolve_logical_name("long_link", s), 0);
    EXPECT_EQ(s, path);
}
