// The coprocessor records (records/coprocs): the entries and their limits,
// the derived speeds and memory of each vendor, the OpenCL version numbers
// and the OpenCL CPU entries.  Portable: native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/coprocs.h"
#include "support/errors.h"
#include "tests/records_harness.h"
#include "tests/test_util.h"

// ---------------------------------------------------------------------------
// Coprocessors.

namespace {

// Feeds small XML documents to the record parsers and compares the filled records with
// hand-computed values. For coprocessors the path runs through read_coprocs, which opens the
// coprocs element itself, so each caller's body ends with the closing tag unless a cut-off input
// is wanted. It returns a pointer to one static record that the next call fills again, so a caller
// must finish its checks before calling again. The OpenCL tests call their parsers directly on
// local records. Throughout, entries[0] is the CPU, and the parsed coprocessors follow from index
// 1 in document order.
COPROCS* read_coprocs(const std::string& body, int* rc) {
    static COPROCS c;
    Nested n("<coprocs>" + body);
    *rc = parse_coprocs(n.xp, c);
    return &c;
}

}  // namespace

TEST(Coprocs, EntriesAndLimits) {
    int rc;
    // With no coprocessor elements the CPU entry still counts, so count is 1 and not 0, and the
    // vendor records carry their type names although nothing was read into them.
    COPROCS* c = read_coprocs("</coprocs>", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c->count, 1);
    EXPECT_STREQ(c->entries[0].type, "CPU");
    EXPECT_STREQ(c->entries[1].type, "");
    EXPECT_STREQ(c->nvidia.type, "NVIDIA");
    EXPECT_DOUBLE_EQ(c->ati.estimated_delay, -1);

    std::string nine;
    for (int i = 0; i < 9; ++i) {
        // The tags rotate, so coproc_cuda comes at i = 0, 3 and 6 with counts 1, 4 and 7. The
        // nvidia record therefore ends with 7, the last of its elements, while entries holds every
        // kept one separately.
        const char* tags[] = {"coproc_cuda", "coproc_ati", "coproc_intel_gpu"};
        const char* t = tags[i % 3];
        nine += std::string("<") + t + "><count>" + std::to_string(i + 1) + "</count></" + t + ">";
    }
    c = read_coprocs(nine + "</coprocs>", &rc);
    ASSERT_EQ(rc, 0);
    // The limit of 8 includes the CPU: elements 1 to 7 fill entries[1] to entries[7], and the
    // eighth and ninth are dropped without making the parse fail.
    ASSERT_EQ(c->count, 8);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(c->entries[i].count, i) << i;
    EXPECT_EQ(c->nvidia.count, 7) << "the dropped elements are still read";

    std::string pcis;
    for (int i = 0; i < 70; ++i) {
        pcis += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    c = read_coprocs("<coproc_cuda>" + pcis + "</coproc_cuda></coprocs>", &rc);
    ASSERT_EQ(rc, 0);
    // Of the 70 elements with bus_id 0 to 69 the first 64 are kept, so the last slot holds 63. The
    // excess is no parse error, and the entry made from the vendor record has the same limit.
    ASSERT_EQ(c->nvidia.pci_info_count, 64);
    EXPECT_EQ(c->nvidia.pci_infos[63].bus_id, 63);
    EXPECT_EQ(c->entries[1].pci_info_count, 64);

    // A vendor element that fails (its OpenCL part is cut off) adds nothing
    // and leaves the vendor record cleared; the input then ends.
    c = read_coprocs("<coproc_ati><count>3</count><coproc_opencl><name>x", &rc);
    EXPECT_EQ(rc, ERR_BAD_XML);
    // Only the CPU is left: the count of 3 was read before the input broke off, but it reaches
    // neither entries nor the vendor record.
    EXPECT_EQ(c->count, 1);
    EXPECT_EQ(c->ati.count, 0);
    EXPECT_STREQ(c->ati.type, "ATI");
}

TEST(Coprocs, Derivations) {
    // One document body and the checks on its result. Several elements of one vendor in a body
    // give one entry each, so a single case can compare several derivations through entries[1],
    // entries[2] and so on.
    struct Case {
        const char* what;
        std::string body;
        std::function<void(const COPROCS&)> check;
    } cases[] = {
        {"CUDA major 2 minor 1",
         "<coproc_cuda><clockRate>1500000</clockRate><multiProcessorCount>16</multiProcessorCount>"
         "<major>2</major><minor>1</minor><totalGlobalMem>1e9</totalGlobalMem></coproc_cuda>",
         [](const COPROCS& c) {
             // 1500000 * 1000 * 16 * 48 * 2 = 2.304e12. The factor 48 belongs to major 2 with
             // minor 1; the next case shows that minor 0 gets 32.
             EXPECT_DOUBLE_EQ(c.nvidia.peak_flops, 1500000.0 * 1000 * 16 * 48 * 2);
             // No available_ram was given, so it is taken from totalGlobalMem.
             EXPECT_DOUBLE_EQ(c.nvidia.available_ram, 1e9);
         }},
        {"CUDA major 2 minor 0, major 1, major 7",
         "<coproc_cuda><clockRate>1000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>2</major></coproc_cuda>"
         "<coproc_cuda><clockRate>1000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>1</major></coproc_cuda>"
         "<coproc_cuda><clockRate>1000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>7</major><peak_flops>0</peak_flops></coproc_cuda>",
         [](const COPROCS& c) {
             // The element has no minor, which counts as 0: 1000 * 1000 * 2 * 32 * 2 = 1.28e8.
             EXPECT_DOUBLE_EQ(c.entries[1].peak_flops, 1000.0 * 1000 * 2 * 32 * 2);
             EXPECT_DOUBLE_EQ(c.entries[2].peak_flops, 1000.0 * 1000 * 2 * 8 * 3);
             // The explicit peak_flops of 0 counts as not given, so the speed is still derived:
             // 1000 * 1000 * 2 * 192 * 2 = 7.68e8.
             EXPECT_DOUBLE_EQ(c.entries[3].peak_flops, 1000.0 * 1000 * 2 * 192 * 2);
         }},
        {"CUDA without clock: OpenCL units, else 5e10",
         "<coproc_cuda><coproc_opencl><max_compute_units>10</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_cuda>"
         "<coproc_cuda><count>1</count></coproc_cuda>"
         "<coproc_cuda><clockRate>-5</clockRate><multiProcessorCount>2</multiProcessorCount></coproc_cuda>"
         "<coproc_cuda><peak_flops>7</peak_flops><available_ram>9</available_ram>"
         "<totalGlobalMem>100</totalGlobalMem></coproc_cuda>",
         [](const COPROCS& c) {
             // Without a clockRate the OpenCL figures are used: 10 * 1000 * 16 * 1e6 = 1.6e11. The
             // factor per compute unit differs by vendor: 16 here, 80 for ATI and 8 for Intel.
             EXPECT_DOUBLE_EQ(c.entries[1].peak_flops, 10.0 * 1000 * 16 * 1e6);
             EXPECT_DOUBLE_EQ(c.entries[2].peak_flops, 5e10);
             // A negative clockRate would give a negative speed, so the fixed default applies, as
             // it does when there is no speed data at all.
             EXPECT_DOUBLE_EQ(c.entries[3].peak_flops, 5e10);
             // Values given in the element win: peak_flops stays 7, and available_ram stays 9
             // although totalGlobalMem says 100.
             EXPECT_DOUBLE_EQ(c.entries[4].peak_flops, 7);
             EXPECT_DOUBLE_EQ(c.entries[4].available_ram, 9);
         }},
        {"CUDA thread and grid dimensions",
         "<coproc_cuda><maxThreadsDim>512</maxThreadsDim><maxGridSize> 7  8 x9</maxGridSize>"
         "</coproc_cuda>",
         [](const COPROCS& c) {
             // A single number fills only the first dimension; the missing ones read as 0.
             EXPECT_EQ(c.nvidia.maxThreadsDim[0], 512);
             EXPECT_EQ(c.nvidia.maxThreadsDim[1], 0);
             EXPECT_EQ(c.nvidia.maxThreadsDim[2], 0);
             // Trimmed "7  8 x9": 7, then after the first blank " 8" -> 8,
             // then after the next blank "8 x9" -> 8.
             EXPECT_EQ(c.nvidia.maxGridSize[0], 7);
             EXPECT_EQ(c.nvidia.maxGridSize[1], 8);
             EXPECT_EQ(c.nvidia.maxGridSize[2], 8);
         }},
        {"ATI version, memory and speed",
         "<coproc_ati><CALVersion>1.4.1353</CALVersion><localRAM>512</localRAM>"
         "<wavefrontSize>64</wavefrontSize><engineClock>750</engineClock>"
         "<numberOfSIMD>4</numberOfSIMD><doublePrecision>0</doublePrecision></coproc_ati>"
         "<coproc_ati><CALVersion>2.x</CALVersion><coproc_opencl><max_compute_units>2"
         "</max_compute_units><max_clock_frequency>100</max_clock_frequency></coproc_opencl>"
         "</coproc_ati>"
         "<coproc_ati><CALVersion>9999.9999.9</CALVersion></coproc_ati>",
         [](const COPROCS& c) {
             // 64 * 750 * 4 * 5 * 1e6 = 9.6e11.
             EXPECT_DOUBLE_EQ(c.entries[1].peak_flops, 64.0 * 750 * 4 * 5 * 1e6);
             // localRAM is scaled by 1048576, so 512 becomes 536870912 bytes.
             EXPECT_DOUBLE_EQ(c.entries[1].available_ram, 512.0 * 1048576);
             EXPECT_DOUBLE_EQ(c.entries[2].peak_flops, 2.0 * 100 * 80 * 1e6);
             EXPECT_DOUBLE_EQ(c.entries[3].peak_flops, 5e10);
             // The ati record holds the last element, the one with 9999.9999.9. The next case
             // shows the packing, 1 * 10000000 + 4 * 10000 + 1353 = 10041353; by it, 9999 alone
             // would give about 1e11, far above the largest int.
             EXPECT_EQ(c.ati.version_num, 0) << "a version beyond the int range is not stored";
         }},
        {"ATI version of the first element",
         "<coproc_ati><CALVersion>1.4.1353</CALVersion></coproc_ati>",
         [](const COPROCS& c) { EXPECT_EQ(c.ati.version_num, 10041353); }},
        {"Intel GPU",
         "<coproc_intel_gpu><coproc_opencl><max_compute_units>24</max_compute_units>"
         "<max_clock_frequency>1100</max_clock_frequency><global_mem_size>0x100000000"
         "</global_mem_size></coproc_opencl></coproc_intel_gpu>"
         "<coproc_intel_gpu><name>i</name></coproc_intel_gpu>",
         [](const COPROCS& c) {
             EXPECT_DOUBLE_EQ(c.entries[1].peak_flops, 24.0 * 1100 * 8 * 1e6);
             // The size is written in hexadecimal and is one more than 32 bits can hold, so it
             // must be parsed at a wider width.
             EXPECT_DOUBLE_EQ(c.entries[1].available_ram, 4294967296.0);
             // The Intel default is 4.5e10, not the 5e10 of the other two vendors.
             EXPECT_DOUBLE_EQ(c.entries[2].peak_flops, 4.5e10);
             EXPECT_DOUBLE_EQ(c.entries[2].available_ram, 0);
         }},
        {"a known field inside an unknown element is taken",
         "<coproc_cuda><wrapper><count>5</count></wrapper></coproc_cuda>",
         [](const COPROCS& c) { EXPECT_EQ(c.entries[1].count, 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rc;
        COPROCS* cp = read_coprocs(c.body + "</coprocs>", &rc);
        ASSERT_EQ(rc, 0);
        // The check must run before the next round, which parses into the same record.
        c.check(*cp);
    }
}

TEST(OpenclDeviceProp, VersionNumbers) {
    // The version number is major * 100 + minor, so 1.2 gives 102. The revision is the number
    // after the parenthesis times 100, rounded, so 418.96 gives 41896. The two are parsed
    // independently: "OpenCL 1.x (5)" has no usable version but still yields revision 500.
    struct Case {
        const char* version;
        int num;
        int revision;
    } cases[] = {
        {"OpenCL 1.2 CUDA (418.96)", 102, 41896},
        {"OpenCL 1.2 (0.125)", 102, 13},   // 12.5 rounds half up
        {"OpenCL 2.0 AMD-APP (3004.6)", 200, 300460},
        {"OpenCL3.0", 300, 0},
        {"OpenCL 1.x (5)", 0, 500},
        {"(5) OpenCL 1.2", 0, 0},          // '(' at the first character
        {"OpenCL 1.2 (abc)", 102, 0},
        {"OpenCL 1.2 (1e300)", 102, 0},    // beyond the int range
        {"OpenCL 99999999.1", 0, 0},       // beyond the int range
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        OPENCL_DEVICE_PROP p;
        clear_opencl_device_prop(p);
        Nested n(std::string("<coproc_opencl><opencl_device_version>") + c.version +
                 "</opencl_device_version><vendor_id>0x1100000002</vendor_id></coproc_opencl>");
        // The caller names the end tag, which lets one parser serve both coproc_opencl and
        // opencl_cpu_info.
        ASSERT_EQ(parse_opencl_device_prop(n.xp, p, "/coproc_opencl"), 0) << c.version;
        EXPECT_EQ(p.device_version_num, c.num) << c.version;
        EXPECT_EQ(p.device_version_revision, c.revision) << c.version;
        EXPECT_EQ(p.vendor_id, 2u) << "vendor_id keeps its low 32 bits";
    }
    OPENCL_DEVICE_PROP p;
    clear_opencl_device_prop(p);
    Nested n("<opencl_cpu_info><name>x</name>");
    // A field was read, but the input ends before the named end tag, and that makes the whole
    // parse fail.
    EXPECT_EQ(parse_opencl_device_prop(n.xp, p, "/opencl_cpu_info"), ERR_BAD_XML);
}

TEST(OpenclCpuProp, VendorRequired) {
    // A non-empty platform_vendor is required and opencl_cpu_info is optional. An empty vendor
    // element fails like a missing one, and a valid vendor does not rescue a document cut off
    // inside opencl_cpu_info or before the outer end tag.
    struct Case {
        const char* doc;
        int rc;
    } cases[] = {
        {"<opencl_cpu_prop><platform_vendor>Intel</platform_vendor></opencl_cpu_prop>", 0},
        {"<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>", ERR_BAD_XML},
        {"<opencl_cpu_prop><platform_vendor></platform_vendor></opencl_cpu_prop>", ERR_BAD_XML},
        {"<opencl_cpu_prop><platform_vendor>v</platform_vendor><opencl_cpu_info>", ERR_BAD_XML},
        {"<opencl_cpu_prop><platform_vendor>v</platform_vendor>", ERR_BAD_XML},
    };
    for (const Case& c : cases) {
        OPENCL_CPU_PROP p;
        Nested n(c.doc);
        EXPECT_EQ(parse_opencl_cpu_prop(n.xp, p), c.rc) << c.doc;
    }
}
