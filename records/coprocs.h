// Coprocessor records of the host description: the GPUs of three vendors,
// the OpenCL properties of a device and the host's OpenCL CPU devices, with
// the readers that fill them from the init data's host_info element.
// Portable: standard C++ and stdio only.
//
// Every reader here takes the XML reader positioned just after its own start
// tag, reads until its own end tag and ignores unknown tags one at a time (an
// unknown element is not skipped whole, so a known field nested inside it is
// taken).  End of input inside the element gives -112.
#pragma once

struct XML_READER;

enum {
    COPROC_MAX_ENTRIES = 8,   // entries of COPROCS, the CPU entry included
    COPROC_MAX_PCI_INFOS = 64 // pci_info elements kept per NVIDIA record
};

// Bus location of one GPU (element pci_info).
struct PCI_INFO {
    int bus_id;     // bus_id
    int device_id;  // device_id
    int domain_id;  // domain_id
};

// OpenCL properties of one device (elements coproc_opencl, opencl_cpu_info).
struct OPENCL_DEVICE_PROP {
    unsigned long long device_handle;     // opaque; never read from XML
    char name[256];                       // name
    char vendor[256];                     // vendor
    unsigned int vendor_id;               // vendor_id, read as uint64 and truncated
    int available;                        // available
    unsigned long long half_fp_config;    // half_fp_config
    unsigned long long single_fp_config;  // single_fp_config
    unsigned long long double_fp_config;  // double_fp_config
    int endian_little;                    // endian_little
    unsigned long long execution_capabilities;  // execution_capabilities
    char extensions[1024];                // extensions
    unsigned long long global_mem_size;   // global_mem_size, bytes
    unsigned long long local_mem_size;    // local_mem_size, bytes
    int max_clock_frequency;              // max_clock_frequency, MHz
    int max_compute_units;                // max_compute_units
    char opencl_platform_version[64];     // opencl_platform_version
    char opencl_device_version[64];       // opencl_device_version
    int device_version_num;               // derived: "OpenCL M.N" -> M*100+N
    int device_version_revision;          // derived: number after the last '(' x100
    char opencl_driver_version[32];       // opencl_driver_version
    int device_num;                       // device_num
    double peak_flops;                    // peak_flops
    int is_used;                          // is_used
    double opencl_available_ram;          // opencl_available_ram
    int opencl_device_index;              // opencl_device_index
};

// One OpenCL CPU device of the host (element opencl_cpu_prop).
struct OPENCL_CPU_PROP {
    char platform_vendor[256];    // platform_vendor; required
    OPENCL_DEVICE_PROP opencl_prop;  // opencl_cpu_info
};

// The part common to every coprocessor type; one entry of COPROCS.
struct COPROC {
    char type[256];          // "CPU", "NVIDIA", "ATI" or "intel_gpu"; not read
    int count;               // count
    double peak_flops;       // peak_flops (derived by the vendor readers when 0)
    bool have_cuda;          // have_cuda (NVIDIA element only)
    bool have_cal;           // have_cal (ATI element only)
    bool have_opencl;        // have_opencl
    double available_ram;    // available_ram, bytes (derived when 0)
    double req_secs;         // req_secs
    double req_instances;    // req_instances
    double estimated_delay;  // estimated_delay; -1 after clearing a vendor record
    int pci_info_count;      // entries of pci_infos in use
    PCI_INFO pci_infos[COPROC_MAX_PCI_INFOS];  // pci_info, NVIDIA only
    OPENCL_DEVICE_PROP opencl_prop;            // coproc_opencl
};

// NVIDIA GPU (element coproc_cuda).
struct COPROC_NVIDIA : COPROC {
    int cudaVersion;         // cudaVersion
    int drvVersion;          // drvVersion
    char name[256];          // name
    double totalGlobalMem;   // totalGlobalMem
    double sharedMemPerBlock;// sharedMemPerBlock
    int regsPerBlock;        // regsPerBlock
    int warpSize;            // warpSize
    double memPitch;         // memPitch
    int maxThreadsPerBlock;  // maxThreadsPerBlock
    int maxThreadsDim[3];    // maxThreadsDim, "x y z"
    int maxGridSize[3];      // maxGridSize, "x y z"
    int clockRate;           // clockRate, kHz
    double totalConstMem;    // totalConstMem
    int major;               // major
    int minor;               // minor
    double textureAlignment; // textureAlignment
    int deviceOverlap;       // deviceOverlap
    int multiProcessorCount; // multiProcessorCount
};

// ATI/AMD GPU (element coproc_ati).
struct COPROC_ATI : COPROC {
    char name[256];          // name
    char CALVersion[50];     // CALVersion
    int version_num;         // derived from CALVersion "a.b.c"
    bool atirt_detected;     // atirt_detected
    bool amdrt_detected;     // amdrt_detected
    int target;              // target
    int localRAM;            // localRAM, MB
    int uncachedRemoteRAM;   // uncachedRemoteRAM
    int cachedRemoteRAM;     // cachedRemoteRAM
    int engineClock;         // engineClock, MHz
    int memoryClock;         // memoryClock
    int wavefrontSize;       // wavefrontSize
    int numberOfSIMD;        // numberOfSIMD
    bool doublePrecision;    // doublePrecision, integer element: non-zero is true
    int pitch_alignment;     // pitch_alignment
    int surface_alignment;   // surface_alignment
    int maxResource1DWidth;  // maxResource1DWidth
    int maxResource2DWidth;  // maxResource2DWidth
    int maxResource2DHeight; // maxResource2DHeight
};

// Intel GPU (element coproc_intel_gpu).
struct COPROC_INTEL_GPU : COPROC {
    char name[256];          // name
    char version[50];        // version
};

// The host's coprocessors (element coprocs).
struct COPROCS {
    int count;                                 // entries in use, 1..8
    COPROC entries[COPROC_MAX_ENTRIES];        // entry 0 is always "CPU"
    COPROC_NVIDIA nvidia;                      // last coproc_cuda read
    COPROC_ATI ati;                            // last coproc_ati read
    COPROC_INTEL_GPU intel_gpu;                // last coproc_intel_gpu read
};

// Clearing: every field zero or empty; the vendor records also get their type
// and an estimated_delay of -1.
void clear_opencl_device_prop(OPENCL_DEVICE_PROP& p);
void clear_opencl_cpu_prop(OPENCL_CPU_PROP& p);
void clear_coproc_nvidia(COPROC_NVIDIA& c);
void clear_coproc_ati(COPROC_ATI& c);
void clear_coproc_intel_gpu(COPROC_INTEL_GPU& c);
// Every entry empty, the vendor records cleared, count 1 with entry 0 "CPU".
void clear_coprocs(COPROCS& c);

// Reads up to end_tag ("/coproc_opencl" or "/opencl_cpu_info") and derives
// the version numbers.  0, or -112 at end of input.
int parse_opencl_device_prop(XML_READER& xp, OPENCL_DEVICE_PROP& p, const char* end_tag);
// 0 at /opencl_cpu_prop with a platform_vendor; -112 without one, at end of
// input, or the error of the nested device reader.
int parse_opencl_cpu_prop(XML_READER& xp, OPENCL_CPU_PROP& p);
// Vendor readers: clear the record, read to its end tag, derive peak_flops
// and available_ram (and version_num for ATI).  0, -112, or the error of the
// nested coproc_opencl reader.
int parse_coproc_nvidia(XML_READER& xp, COPROC_NVIDIA& c);
int parse_coproc_ati(XML_READER& xp, COPROC_ATI& c);
int parse_coproc_intel_gpu(XML_READER& xp, COPROC_INTEL_GPU& c);
// Clears c, then reads to /coprocs, appending each vendor element read
// successfully as an entry while fewer than 8 are in use.  0, or -112.
int parse_coprocs(XML_READER& xp, COPROCS& c);
