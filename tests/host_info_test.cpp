// The host and proxy records (records/host_info): the readers' rules and
// truncated input.  Portable: native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/host_info.h"
#include "support/errors.h"
#include "tests/records_harness.h"
#include "tests/test_util.h"

// ---------------------------------------------------------------------------
// Host and proxy records.

TEST(HostInfo, Rules) {
    // Five entries with the vendors v0 to v4, one more than the record keeps. The check on index 3
    // wants v3: the surplus entry is dropped and must not overwrite the last one kept.
    std::string five;
    for (int i = 0; i < 5; ++i) {
        five += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
                "</platform_vendor></opencl_cpu_prop>";
    }
    struct Case {
        const char* what;
        std::string body;
        bool static_only;
        std::function<void(const HOST_INFO&)> check;
    } cases[] = {
        {"negative speeds become positive",
         "<p_fpops>-3e9</p_fpops><p_iops>-2</p_iops><p_membw>-1</p_membw>", false,
         [](const HOST_INFO& h) {
             // Only the sign is changed: -3e9 is read as 3e9, not refused and not set to zero.
             EXPECT_DOUBLE_EQ(h.p_fpops, 3e9);
             EXPECT_DOUBLE_EQ(h.p_iops, 2);
             EXPECT_DOUBLE_EQ(h.p_membw, 1);
         }},
        {"features in lower case", "<p_features>SSE2 Avx512F NX</p_features>", false,
         [](const HOST_INFO& h) { EXPECT_STREQ(h.p_features, "sse2 avx512f nx"); }},
        {"five CPU OpenCL entries keep four", five, false,
         [](const HOST_INFO& h) {
             ASSERT_EQ(h.opencl_cpu_prop_count, 4);
             EXPECT_STREQ(h.opencl_cpu_props[3].platform_vendor, "v3");
         }},
        {"an entry without a vendor is consumed, not counted",
         "<opencl_cpu_prop><opencl_cpu_info><name>n</name></opencl_cpu_info></opencl_cpu_prop>"
         "<p_ncpus>4</p_ncpus>",
         false,
         [](const HOST_INFO& h) {
             // The p_ncpus after the entry proves that the reader went past the entry's end tag,
             // though it stored nothing from it.
             EXPECT_EQ(h.opencl_cpu_prop_count, 0);
             EXPECT_EQ(h.p_ncpus, 4);
         }},
        {"a field inside an unknown element is taken",
         "<wrapper><os_name>Windows 11</os_name></wrapper>", false,
         [](const HOST_INFO& h) { EXPECT_STREQ(h.os_name, "Windows 11"); }},
        {"static items only",
         "<p_fpops>5</p_fpops><host_cpid>abc</host_cpid><p_ncpus>4</p_ncpus><os_name>w</os_name>",
         true,
         [](const HOST_INFO& h) {
             // With static_only set, p_fpops and host_cpid are still taken, while p_ncpus and
             // os_name keep their cleared values although the document gives both.
             EXPECT_DOUBLE_EQ(h.p_fpops, 5);
             EXPECT_STREQ(h.host_cpid, "abc");
             EXPECT_EQ(h.p_ncpus, 0);
             EXPECT_STREQ(h.os_name, "");
         }},
        {"a self-closing coprocs element is ignored", "<coprocs/><p_ncpus>2</p_ncpus>", false,
         [](const HOST_INFO& h) { EXPECT_EQ(h.p_ncpus, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        static HOST_INFO h;
        // The record is static and shared by all rows, so without this a value from one row would
        // still be there in the next.
        clear_host_info(h);
        Nested n("<host_info>" + c.body + "</host_info><next/>");
        ASSERT_EQ(parse_host_info(n.xp, h, c.static_only), 0);
        c.check(h);
        // The reader must stop right behind its own end tag. The <next/> placed after the record
        // has to be the next tag found; a reader that took too much or too little would leave
        // something else here.
        ASSERT_FALSE(n.xp.next_tag());
        EXPECT_STREQ(n.xp.tag_text, "next/");
    }
}

TEST(HostInfo, TruncatedInput) {
    const char* docs[] = {
        "<host_info>",
        "<host_info><p_ncpus>2</p_ncpus>",
        "<host_info><coprocs><coproc_ati><count>1</count></coproc_ati>",
        "<host_info><opencl_cpu_prop><platform_vendor>v</platform_vendor>",
    };
    // The documents end at different depths: in the record itself, inside coprocs and inside an
    // OpenCL entry. The end of input must come out of the nested readers as the same error.
    for (const char* d : docs) {
        static HOST_INFO h;
        clear_host_info(h);
        Nested n(d);
        EXPECT_EQ(parse_host_info(n.xp, h, false), ERR_BAD_XML) << d;
    }
}

TEST(ProxyInfo, Rules) {
    struct Case {
        std::string body;
        bool present;
        int http_port;
        int socks_port;
    } cases[] = {
        {"<socks_server_name>socks.example</socks_server_name>", true, 0, 0},
        {"<http_server_name>h</http_server_name><http_server_port>8080</http_server_port>", true, 8080, 0},
        {"<use_http_proxy/><http_server_port>1</http_server_port>", false, 1, 0},
        {"<wrapper><socks_server_port>1080</socks_server_port></wrapper>", false, 0, 1080},
    };
    for (const Case& c : cases) {
        PROXY_INFO p;
        clear_proxy_info(p);
        // Clearing sets the port to 80, but the first row expects 0 after parsing:
        // parse_proxy_info resets the ports, so an absent port ends as 0 and not as the cleared
        // default.
        EXPECT_EQ(p.http_server_port, 80);
        Nested n("<proxy_info>" + c.body + "</proxy_info>");
        ASSERT_EQ(parse_proxy_info(n.xp, p), 0) << c.body;
        // A server name makes the proxy present. The third row has the use flag and a port but no
        // name, and counts as absent.
        EXPECT_EQ(p.present, c.present) << c.body;
        EXPECT_EQ(p.http_server_port, c.http_port) << c.body;
        EXPECT_EQ(p.socks_server_port, c.socks_port) << c.body;
    }
    PROXY_INFO p;
    Nested n("<proxy_info><http_server_name>h</http_server_name>");
    // The one element inside is complete, so it is the missing end tag of proxy_info alone that
    // makes this an error.
    EXPECT_EQ(parse_proxy_info(n.xp, p), ERR_BAD_XML);
}
