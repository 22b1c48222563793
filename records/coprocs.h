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
    int bus_id;     // PCI bus number
    int device_id;  // device number on that bus
    int domain_id;  // PCI domain (segment) number
};

// OpenCL properties of one device (elements coproc_opencl, opencl_cpu_info).
struct OPENCL_DEVICE_PROP {
    unsigned long long device_handle;     // opaque; never read from XML
    char name[256];                       // device name as the OpenCL driver gives it
    char vendor[256];                     // vendor name as the driver gives it
    unsigned int vendor_id;               // the vendor's numeric id, read as uint64 and cut to 32 bits
    int available;                        // non-zero when the device can be used
    unsigned long long half_fp_config;    // OpenCL capability bits of half-precision arithmetic
    unsigned long long single_fp_config;  // the same for single precision
    unsigned long long double_fp_config;  // the same for double precision; 0: none
    int endian_little;                    // non-zero on a little-endian device
    unsigned long long execution_capabilities;  // OpenCL bits of the kinds of kernel it runs
    char extensions[1024];                // its OpenCL extensions, blank-separated
    unsigned long long global_mem_size;   // global memory, bytes
    unsigned long long local_mem_size;    // local (work-group) memory, bytes
    int max_clock_frequency;              // highest clock, MHz
    int max_compute_units;                // compute units; the speed estimates multiply by it
    char opencl_platform_version[64];     // the platform's version text
    char opencl_device_version[64];       // the device's: "OpenCL M.N ...", the driver revision in parentheses
    int device_version_num;               // derived: "OpenCL M.N" -> M*100+N
    int device_version_revision;          // derived: number after the last '(' x100
    char opencl_driver_version[32];       // the driver's version text
    int device_num;                       // the device's number in the vendor's own count
    double peak_flops;                    // peak speed, operations/s, as the document gives it
    int is_used;                          // non-zero when the client uses the device
    double opencl_available_ram;          // memory available to OpenCL, bytes
    int opencl_device_index;              // the device's index among its platform's OpenCL devices
};

// One OpenCL CPU device of the host (element opencl_cpu_prop).
struct OPENCL_CPU_PROP {
    char platform_vendor[256];    // vendor of the OpenCL platform; an entry without one is refused
    OPENCL_DEVICE_PROP opencl_prop;  // the CPU as an OpenCL device (element opencl_cpu_info)
};

// The part common to every coprocessor type; one entry of COPROCS.
struct COPROC {
    char type[256];          // "CPU", "NVIDIA", "ATI" or "intel_gpu"; not read
    int count;               // devices of this type
    double peak_flops;       // peak speed of one device, operations/s (derived by the vendor readers when 0)
    bool have_cuda;          // the device runs CUDA (NVIDIA element only)
    bool have_cal;           // the device runs CAL (ATI element only)
    bool have_opencl;        // the device runs OpenCL
    double available_ram;    // memory of one device, bytes (derived when 0)
    double req_secs;         // device-seconds of work the client asks the project for
    double req_instances;    // idle devices that work is to fill
    double estimated_delay;  // seconds until a device of this type is free; -1 after clearing a vendor record
    int pci_info_count;      // entries of pci_infos in use
    PCI_INFO pci_infos[COPROC_MAX_PCI_INFOS];  // bus locations (elements pci_info), NVIDIA only
    OPENCL_DEVICE_PROP opencl_prop;            // its OpenCL properties (element coproc_opencl)
};

// NVIDIA GPU (element coproc_cuda).
struct COPROC_NVIDIA : COPROC {
    int cudaVersion;         // CUDA version of the driver, 1000 x major + 10 x minor
    int drvVersion;          // display driver version as a number
    char name[256];          // the GPU's name
    double totalGlobalMem;   // device memory, bytes; available_ram when that is 0
    double sharedMemPerBlock;// shared memory of one block, bytes
    int regsPerBlock;        // 32-bit registers of one block
    int warpSize;            // threads of one warp
    double memPitch;         // largest pitch of a memory copy, bytes
    int maxThreadsPerBlock;  // threads of one block at most
    int maxThreadsDim[3];    // largest block, threads per dimension, from "x y z"
    int maxGridSize[3];      // largest grid, blocks per dimension, from "x y z"
    int clockRate;           // core clock, kHz
    double totalConstMem;    // constant memory, bytes
    int major;               // compute capability, major part (it picks the cores per multiprocessor)
    int minor;               // compute capability, minor part
    double textureAlignment; // alignment of textures, bytes
    int deviceOverlap;       // non-zero when copies to the device can overlap kernels
    int multiProcessorCount; // multiprocessors
};

// ATI/AMD GPU (element coproc_ati).
struct COPROC_ATI : COPROC {
    char name[256];          // the GPU's name
    char CALVersion[50];     // CAL runtime version, "a.b.c"
    int version_num;         // derived from CALVersion: a x 10000000 + b x 10000 + c
    bool atirt_detected;     // the CAL runtime under its ATI name was found
    bool amdrt_detected;     // the CAL runtime under its AMD name was found
    int target;              // CAL's number of the chip family
    int localRAM;            // on-board memory, MB; available_ram when that is 0
    int uncachedRemoteRAM;   // host memory the GPU reaches uncached, MB
    int cachedRemoteRAM;     // host memory the GPU reaches cached, MB
    int engineClock;         // core clock, MHz
    int memoryClock;         // memory clock, MHz
    int wavefrontSize;       // threads of one wavefront
    int numberOfSIMD;        // SIMD engines; 0: the speed comes from the OpenCL properties
    bool doublePrecision;    // double-precision arithmetic (an integer element: non-zero is true)
    // CAL's limits on the resources a kernel uses: the alignment of a row
    // pitch and of a surface, the widest 1-D resource and the largest 2-D one.
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
};

// Intel GPU (element coproc_intel_gpu).
struct COPROC_INTEL_GPU : COPROC {
    char name[256];          // the GPU's name
    char version[50];        // driver version text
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
