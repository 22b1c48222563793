// Readers of the coprocessor records.  The documents come from the client, so
// the values are taken as written; the only arithmetic is the derivation of
// peak speed, memory and version numbers when the document leaves them out,
// done in wide types so that absurd inputs cannot overflow.
#include "records/coprocs.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "support/errors.h"
#include "support/strings.h"
#include "support/xml.h"

namespace {

// The estimates of a device's peak speed where the document gives none:
// cores times the operations each completes a cycle times the clock.  The
// clocks come in kHz (CUDA's clockRate) or MHz (OpenCL's and ATI's).
const double KHZ = 1e3;
const double MHZ = 1e6;
// CUDA cores per multiprocessor by compute capability, and operations per
// core and cycle: 1.x issues a multiply-add and a multiply, later ones a
// fused multiply-add.
const double CUDA_1_CORES = 8, CUDA_1_OPS = 3;
const double CUDA_2_0_CORES = 32, CUDA_2_1_CORES = 48, CUDA_LATER_CORES = 192, CUDA_OPS = 2;
// Operations per cycle of one OpenCL compute unit, by vendor, where no
// vendor figures are there; and per lane of an ATI SIMD engine (five-wide).
const double NVIDIA_OPENCL_UNIT_OPS = 16, ATI_OPENCL_UNIT_OPS = 80, INTEL_OPENCL_UNIT_OPS = 8;
const double ATI_LANE_OPS = 5;
// What an estimate that comes to nothing is taken for.
const double GPU_DEFAULT_PEAK_FLOPS = 5e10, INTEL_GPU_DEFAULT_PEAK_FLOPS = 4.5e10;

// The C library's decimal conversion as atoi does it (leading blanks, a
// sign, digits), but clamped to the int range instead of overflowing.
// Returns false when no digit was found; p then stays where it was.
bool scan_int(const char*& p, int& out) {
    // strtol skips leading blanks, takes a sign and stops at the first character that is not a
    // digit, so end shows how far the number ran. With no digit it sets end back to p, which is
    // the failure test below.
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    // strtol saturates at the range of long. Where long is wider than int, these two tests bring
    // the rest into range: 3000000000 becomes 2147483647. Without them the cast would give some
    // unrelated number.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    out = static_cast<int>(v);
    // Moving p past the number lets the version parsers look at the delimiter that follows and go
    // on from there.
    p = end;
    return true;
}

// Relies on scan_int leaving v alone when it finds no digit, so an empty or non-numeric text gives
// 0. Text after the number is ignored: "12abc" gives 12.
int decimal_or_zero(const char* p) {
    int v = 0;
    scan_int(p, v);
    return v;
}

// Stores v when it fits an int; a version number that does not fit is left
// as it was (0 after clearing) rather than wrapped into a wrong value.
void store_if_int(long long v, int& out) {
    // The callers compute v in long long so that this test sees the true value. A CALVersion of
    // "300.0.0" comes to 3000000000, which does not fit, and version_num stays 0.
    if (v >= INT_MIN && v <= INT_MAX) out = static_cast<int>(v);
}

// "x y z": the first number at the start, the second after the first blank,
// the third after the blank that follows; missing ones keep their value.
void parse_three_ints(const char* text, int v[3]) {
    // The first value is written in every case, 0 if the text has no leading number. The other two
    // are written only when their blank exists: "512 256" sets the first two and leaves v[2]
    // alone.
    v[0] = decimal_or_zero(text);
    const char* blank = strchr(text, ' ');
    if (!blank) return;
    v[1] = decimal_or_zero(blank + 1);
    blank = strchr(blank + 1, ' ');
    if (!blank) return;
    v[2] = decimal_or_zero(blank + 1);
}

// Given a vendor record, this clears only its COPROC part, because sizeof c is the size of the
// base type. The vendor's own fields need a memset where the full type is known. Clearing by
// memset also requires the records to stay plain data, without members that have constructors.
void clear_coproc(COPROC& c) {
    memset(&c, 0, sizeof c);
}

// Expects the caller to have zeroed the fields beyond COPROC already. The type and the delay must
// be set after the clearing, which would wipe them.
void clear_vendor_common(COPROC& c, const char* type) {
    clear_coproc(c);
    strlcpy(c.type, type, sizeof c.type);
    c.estimated_delay = -1;
}

// The elements every vendor record shares.  have_cuda and have_cal belong
// to one vendor each; the caller says which (or neither).
bool read_common(XML_READER& xp, COPROC& c, bool cuda, bool cal) {
    // A true result means the current tag was taken here and the caller moves on to the next one;
    // false lets it try its own fields. With cuda or cal false, that vendor's flag is not tested
    // at all, so the element falls through to the caller.
    if (xp.read_int_value("count", c.count)) return true;
    if (xp.read_double_value("peak_flops", c.peak_flops)) return true;
    if (cuda && xp.read_bool_value("have_cuda", c.have_cuda)) return true;
    if (cal && xp.read_bool_value("have_cal", c.have_cal)) return true;
    if (xp.read_bool_value("have_opencl", c.have_opencl)) return true;
    if (xp.read_double_value("available_ram", c.available_ram)) return true;
    if (xp.read_double_value("req_secs", c.req_secs)) return true;
    if (xp.read_double_value("req_instances", c.req_instances)) return true;
    if (xp.read_double_value("estimated_delay", c.estimated_delay)) return true;
    return false;
}

// One pci_info element; 0 at /pci_info, -112 at end of input.
int parse_pci_info(XML_READER& xp, PCI_INFO& p) {
    // The caller passes an uninitialised local, so this is what makes an id missing from the
    // element read as 0.
    memset(&p, 0, sizeof p);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.read_int_value("bus_id", p.bus_id)) continue;
        if (xp.read_int_value("device_id", p.device_id)) continue;
        if (xp.read_int_value("domain_id", p.domain_id)) continue;
    }
    return ERR_BAD_XML;
}

// "OpenCL M.N" -> M*100+N, the way sscanf("OpenCL %d.%d") reads it.
void derive_device_version_num(OPENCL_DEVICE_PROP& p) {
    // "OpenCL 1.2 CUDA" gives 102: scan_int skips the blank after the word, stops at the dot, and
    // the text after the minor number is ignored. On an early return device_version_num keeps the
    // value it had.
    const char* s = p.opencl_device_version;
    if (strncmp(s, "OpenCL", 6) != 0) return;
    const char* q = s + 6;
    int major = 0, minor = 0;
    if (!scan_int(q, major) || *q != '.') return;
    ++q;
    if (!scan_int(q, minor)) return;
    // The cast comes before the multiplication because major may be as large as INT_MAX, and 100
    // times that overflows an int.
    store_if_int(static_cast<long long>(major) * 100 + minor, p.device_version_num);
}

// The driver revision in the last parentheses, e.g. "OpenCL 1.2 (417.35)"
// gives 41735.  Not a finite number in the int range after scaling: 0.
void derive_device_version_revision(OPENCL_DEVICE_PROP& p) {
    const char* s = p.opencl_device_version;
    p.device_version_revision = 0;
    // The last parenthesis is used, so earlier ones in the text do not matter. A text without one,
    // or one that begins with it, leaves the revision 0.
    const char* paren = strrchr(s, '(');
    if (!paren || paren == s) return;
    char* end = nullptr;
    double x = strtod(paren + 1, &end);
    if (end == paren + 1) return;
    // The product may land just below the whole number, since 417.35 has no exact binary form;
    // adding a half before floor gives 41735 where truncation could give 41734.
    double scaled = floor(x * 100 + 0.5);
    // strtod also accepts "nan" and "inf". A NaN would pass both range comparisons, so isfinite is
    // needed, and converting an out-of-range double to int is undefined.
    if (!isfinite(scaled) || scaled < INT_MIN || scaled > INT_MAX) return;
    p.device_version_revision = static_cast<int>(scaled);
}

}  // namespace

void clear_opencl_device_prop(OPENCL_DEVICE_PROP& p) {
    memset(&p, 0, sizeof p);
}

void clear_opencl_cpu_prop(OPENCL_CPU_PROP& p) {
    memset(&p, 0, sizeof p);
}

// The memset covers the fields that only this type has, since clear_vendor_common sees just the
// COPROC part. It has to come first, or it would erase the type and the -1 delay.
void clear_coproc_nvidia(COPROC_NVIDIA& c) {
    memset(&c, 0, sizeof c);
    clear_vendor_common(c, "NVIDIA");
}

void clear_coproc_ati(COPROC_ATI& c) {
    memset(&c, 0, sizeof c);
    clear_vendor_common(c, "ATI");
}

void clear_coproc_intel_gpu(COPROC_INTEL_GPU& c) {
    memset(&c, 0, sizeof c);
    clear_vendor_common(c, "intel_gpu");
}

// All slots are cleared, not only those in use, so entries at or past count hold zeros. Entry 0
// gets its type after that, and its estimated_delay stays 0, unlike the vendor records' -1.
void clear_coprocs(COPROCS& c) {
    for (int i = 0; i < COPROC_MAX_ENTRIES; ++i) clear_coproc(c.entries[i]);
    clear_coproc_nvidia(c.nvidia);
    clear_coproc_ati(c.ati);
    clear_coproc_intel_gpu(c.intel_gpu);
    c.count = 1;
    strlcpy(c.entries[0].type, "CPU", sizeof c.entries[0].type);
}

// Does not clear p: the readers in this file clear the enclosing record first. If the nested
// element occurs twice in one record, fields missing from the second keep the values of the first.
int parse_opencl_device_prop(XML_READER& xp, OPENCL_DEVICE_PROP& p, const char* end_tag) {
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag(end_tag)) {
            // The version numbers are derived at the end tag because opencl_device_version may
            // stand anywhere in the element. If the input ends earlier they are not derived.
            derive_device_version_num(p);
            derive_device_version_revision(p);
            return 0;
        }
        unsigned long long vendor_id = 0;
        if (xp.read_text_value("name", p.name, sizeof p.name)) continue;
        if (xp.read_text_value("vendor", p.vendor, sizeof p.vendor)) continue;
        // The value is read into a 64-bit temporary and the cast keeps the low 32 bits: 4294967297
        // is stored as 1.
        if (xp.read_uint64_value("vendor_id", vendor_id)) {
            p.vendor_id = static_cast<unsigned int>(vendor_id);  // 32 bits by definition
            continue;
        }
        if (xp.read_int_value("available", p.available)) continue;
        if (xp.read_uint64_value("half_fp_config", p.half_fp_config)) continue;
        if (xp.read_uint64_value("single_fp_config", p.single_fp_config)) continue;
        if (xp.read_uint64_value("double_fp_config", p.double_fp_config)) continue;
        if (xp.read_int_value("endian_little", p.endian_little)) continue;
        if (xp.read_uint64_value("execution_capabilities", p.execution_capabilities)) continue;
        if (xp.read_text_value("extensions", p.extensions, sizeof p.extensions)) continue;
        if (xp.read_uint64_value("global_mem_size", p.global_mem_size)) continue;
        if (xp.read_uint64_value("local_mem_size", p.local_mem_size)) continue;
        if (xp.read_int_value("max_clock_frequency", p.max_clock_frequency)) continue;
        if (xp.read_int_value("max_compute_units", p.max_compute_units)) continue;
        if (xp.read_text_value("opencl_platform_version", p.opencl_platform_version,
                               sizeof p.opencl_platform_version)) continue;
        if (xp.read_text_value("opencl_device_version", p.opencl_device_version,
                               sizeof p.opencl_device_version)) continue;
        if (xp.read_text_value("opencl_driver_version", p.opencl_driver_version,
                               sizeof p.opencl_driver_version)) continue;
        if (xp.read_int_value("is_used", p.is_used)) continue;
        if (xp.read_int_value("device_num", p.device_num)) continue;
        if (xp.read_double_value("peak_flops", p.peak_flops)) continue;
        if (xp.read_double_value("opencl_available_ram", p.opencl_available_ram)) continue;
        if (xp.read_int_value("opencl_device_index", p.opencl_device_index)) continue;
    }
    return ERR_BAD_XML;
}

int parse_opencl_cpu_prop(XML_READER& xp, OPENCL_CPU_PROP& p) {
    clear_opencl_cpu_prop(p);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        // The clearing above leaves platform_vendor empty, so an empty text here means that none
        // was read. The result is then the same code as for end of input.
        if (xp.match_tag("/opencl_cpu_prop")) return p.platform_vendor[0] ? 0 : ERR_BAD_XML;
        if (xp.read_text_value("platform_vendor", p.platform_vendor, sizeof p.platform_vendor)) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            int r = parse_opencl_device_prop(xp, p.opencl_prop, "/opencl_cpu_info");
            if (r) return r;
            continue;
        }
    }
    return ERR_BAD_XML;
}

// Fields are only collected until the end tag, where the missing ones are derived, so the order of
// elements in the document does not matter.
int parse_coproc_nvidia(XML_READER& xp, COPROC_NVIDIA& c) {
    clear_coproc_nvidia(c);
    char dims[256];
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // Zero stands both for a missing element and for one that says 0; any other value from
            // the document is kept.
            if (c.peak_flops == 0) {
                double x;
                if (c.clockRate) {
                    // The later-generation figures are the default, so a record without major gets
                    // them too. With major 3, clockRate 1500000 and 10 multiprocessors the
                    // estimate is 1.5e9 x 10 x 192 x 2 = 5.76e12.
                    double cores = CUDA_LATER_CORES, ops = CUDA_OPS;
                    if (c.major == 1) {
                        cores = CUDA_1_CORES;
                        ops = CUDA_1_OPS;
                    } else if (c.major == 2) {
                        cores = c.minor ? CUDA_2_1_CORES : CUDA_2_0_CORES;
                    }
                    // KHZ is a double and comes second, so the whole product is computed in double
                    // and no int multiplication takes place.
                    x = c.clockRate * KHZ * c.multiProcessorCount * cores * ops;
                } else if (c.opencl_prop.max_compute_units) {
                    // The cast on the first factor keeps the int fields from being multiplied as
                    // ints. 10 units at 1000 MHz give 10 x 1000 x 16 x 1e6 = 1.6e11.
                    x = static_cast<double>(c.opencl_prop.max_compute_units) *
                        c.opencl_prop.max_clock_frequency * NVIDIA_OPENCL_UNIT_OPS * MHZ;
                } else {
                    x = GPU_DEFAULT_PEAK_FLOPS;
                }
                // Catches a product of zero, as when multiProcessorCount is missing, and a
                // negative one from negative input.
                c.peak_flops = x > 0 ? x : GPU_DEFAULT_PEAK_FLOPS;
            }
            if (c.available_ram == 0) c.available_ram = c.totalGlobalMem;
            return 0;
        }
        if (read_common(xp, c, true, false)) continue;
        if (xp.match_tag("pci_info")) {
            PCI_INFO pci;
            // Read into a local so that elements past the 64th are still consumed up to their end
            // tag, then dropped instead of being stored beyond the array.
            int r = parse_pci_info(xp, pci);
            if (r) return r;
            if (c.pci_info_count < COPROC_MAX_PCI_INFOS) c.pci_infos[c.pci_info_count++] = pci;
            continue;
        }
        if (xp.match_tag("coproc_opencl")) {
            // The nested reader consumes everything up to /coproc_opencl, so a name or peak_flops
            // in there goes to opencl_prop and not to the fields of the record itself.
            int r = parse_opencl_device_prop(xp, c.opencl_prop, "/coproc_opencl");
            if (r) return r;
            continue;
        }
        if (xp.read_int_value("cudaVersion", c.cudaVersion)) continue;
        if (xp.read_int_value("drvVersion", c.drvVersion)) continue;
        if (xp.read_text_value("name", c.name, sizeof c.name)) continue;
        if (xp.read_double_value("totalGlobalMem", c.totalGlobalMem)) continue;
        if (xp.read_double_value("sharedMemPerBlock", c.sharedMemPerBlock)) continue;
        if (xp.read_int_value("regsPerBlock", c.regsPerBlock)) continue;
        if (xp.read_int_value("warpSize", c.warpSize)) continue;
        if (xp.read_double_value("memPitch", c.memPitch)) continue;
        if (xp.read_int_value("maxThreadsPerBlock", c.maxThreadsPerBlock)) continue;
        if (xp.read_text_value("maxThreadsDim", dims, sizeof dims)) {
            parse_three_ints(dims, c.maxThreadsDim);
            continue;
        }
        if (xp.read_text_value("maxGridSize", dims, sizeof dims)) {
            parse_three_ints(dims, c.maxGridSize);
            continue;
        }
        if (xp.read_int_value("clockRate", c.clockRate)) continue;
        if (xp.read_double_value("totalConstMem", c.totalConstMem)) continue;
        if (xp.read_int_value("major", c.major)) continue;
        if (xp.read_int_value("minor", c.minor)) continue;
        if (xp.read_double_value("textureAlignment", c.textureAlignment)) continue;
        if (xp.read_int_value("deviceOverlap", c.deviceOverlap)) continue;
        if (xp.read_int_value("multiProcessorCount", c.multiProcessorCount)) continue;
    }
    return ERR_BAD_XML;
}

int parse_coproc_ati(XML_READER& xp, COPROC_ATI& c) {
    clear_coproc_ati(c);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            // "a.b.c" the way sscanf("%d.%d.%d") reads it.
            const char* q = c.CALVersion;
            int a = 0, b = 0, r = 0;
            // Each step runs only if the one before succeeded: a number, a dot, the move past it,
            // the next number. "1.4" therefore stops at the second dot test and version_num stays
            // 0.
            if (scan_int(q, a) && *q == '.' && (++q, scan_int(q, b)) && *q == '.' &&
                (++q, scan_int(q, r))) {
                // "1.4.1741" gives 10000000 + 40000 + 1741 = 10041741. The LL factors make the sum
                // 64 bits wide before store_if_int checks it.
                store_if_int(a * 10000000LL + b * 10000LL + r, c.version_num);
            }
            if (c.peak_flops == 0) {
                double x;
                // 20 engines with wavefronts of 64 at 800 MHz give 64 x 800 x 20 x 5 x 1e6 =
                // 5.12e12. Without numberOfSIMD and without OpenCL properties the other branch
                // yields 0, and the default below applies.
                if (c.numberOfSIMD) {
                    x = static_cast<double>(c.wavefrontSize) * c.engineClock * c.numberOfSIMD * ATI_LANE_OPS * MHZ;
                } else {
                    x = static_cast<double>(c.opencl_prop.max_compute_units) *
                        c.opencl_prop.max_clock_frequency * ATI_OPENCL_UNIT_OPS * MHZ;
                }
                c.peak_flops = x > 0 ? x : GPU_DEFAULT_PEAK_FLOPS;
            }
            // The double factor matters: 4096 MB is 4294967296 bytes, more than an int holds.
            if (c.available_ram == 0) c.available_ram = c.localRAM * 1048576.0;
            return 0;
        }
        if (read_common(xp, c, false, true)) continue;
        if (xp.match_tag("coproc_opencl")) {
            int r = parse_opencl_device_prop(xp, c.opencl_prop, "/coproc_opencl");
            if (r) return r;
            continue;
        }
        int dp = 0;
        if (xp.read_text_value("name", c.name, sizeof c.name)) continue;
        if (xp.read_text_value("CALVersion", c.CALVersion, sizeof c.CALVersion)) continue;
        if (xp.read_bool_value("atirt_detected", c.atirt_detected)) continue;
        if (xp.read_bool_value("amdrt_detected", c.amdrt_detected)) continue;
        if (xp.read_int_value("target", c.target)) continue;
        if (xp.read_int_value("localRAM", c.localRAM)) continue;
        if (xp.read_int_value("uncachedRemoteRAM", c.uncachedRemoteRAM)) continue;
        if (xp.read_int_value("cachedRemoteRAM", c.cachedRemoteRAM)) continue;
        if (xp.read_int_value("engineClock", c.engineClock)) continue;
        if (xp.read_int_value("memoryClock", c.memoryClock)) continue;
        if (xp.read_int_value("wavefrontSize", c.wavefrontSize)) continue;
        if (xp.read_int_value("numberOfSIMD", c.numberOfSIMD)) continue;
        if (xp.read_int_value("doublePrecision", dp)) {
            c.doublePrecision = dp != 0;
            continue;
        }
        if (xp.read_int_value("pitch_alignment", c.pitch_alignment)) continue;
        if (xp.read_int_value("surface_alignment", c.surface_alignment)) continue;
        if (xp.read_int_value("maxResource1DWidth", c.maxResource1DWidth)) continue;
        if (xp.read_int_value("maxResource2DWidth", c.maxResource2DWidth)) continue;
        if (xp.read_int_value("maxResource2DHeight", c.maxResource2DHeight)) continue;
    }
    return ERR_BAD_XML;
}

int parse_coproc_intel_gpu(XML_READER& xp, COPROC_INTEL_GPU& c) {
    clear_coproc_intel_gpu(c);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (c.peak_flops == 0) {
                double x = 0;
                // This record has no clock or unit count of its own, so the OpenCL properties are
                // the only source: 24 units at 1000 MHz give 24 x 1000 x 8 x 1e6 = 1.92e11.
                if (c.opencl_prop.max_compute_units) {
                    x = static_cast<double>(c.opencl_prop.max_compute_units) *
                        c.opencl_prop.max_clock_frequency * INTEL_OPENCL_UNIT_OPS * MHZ;
                }
                c.peak_flops = x > 0 ? x : INTEL_GPU_DEFAULT_PEAK_FLOPS;
            }
            // Without a coproc_opencl element global_mem_size is 0 from the clearing, and
            // available_ram stays 0.
            if (c.available_ram == 0) c.available_ram = static_cast<double>(c.opencl_prop.global_mem_size);
            return 0;
        }
        if (read_common(xp, c, false, false)) continue;
        if (xp.match_tag("coproc_opencl")) {
            int r = parse_opencl_device_prop(xp, c.opencl_prop, "/coproc_opencl");
            if (r) return r;
            continue;
        }
        if (xp.read_text_value("name", c.name, sizeof c.name)) continue;
        if (xp.read_text_value("version", c.version, sizeof c.version)) continue;
    }
    return ERR_BAD_XML;
}

int parse_coprocs(XML_READER& xp, COPROCS& c) {
    clear_coprocs(c);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        // Stays null for unknown tags and for vendor elements that failed, so neither makes an
        // entry. The copy made through this pointer takes only the COPROC part; fields such as
        // name or clockRate remain in the vendor record alone.
        const COPROC* added = nullptr;
        if (xp.match_tag("coproc_cuda")) {
            // The vendor record is reused: a second coproc_cuda replaces the first in c.nvidia,
            // while the entry already copied from the first remains.
            if (parse_coproc_nvidia(xp, c.nvidia) == 0) {
                added = &c.nvidia;
            } else {
                // Removes what was read before the failure, leaving the record as if no such
                // element had occurred.
                clear_coproc_nvidia(c.nvidia);
            }
        } else if (xp.match_tag("coproc_ati")) {
            if (parse_coproc_ati(xp, c.ati) == 0) {
                added = &c.ati;
            } else {
                clear_coproc_ati(c.ati);
            }
        } else if (xp.match_tag("coproc_intel_gpu")) {
            if (parse_coproc_intel_gpu(xp, c.intel_gpu) == 0) {
                added = &c.intel_gpu;
            } else {
                clear_coproc_intel_gpu(c.intel_gpu);
            }
        }
        // Entries beyond the eighth are read and dropped.
        if (added && c.count < COPROC_MAX_ENTRIES) c.entries[c.count++] = *added;
    }
    // Entries appended before the input ended stay in c, so the return value is what tells a
    // complete list from a partial one.
    return ERR_BAD_XML;
}
