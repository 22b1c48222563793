// Host and proxy records of the init data (elements host_info and
// proxy_info) and their readers.  Portable: standard C++ and stdio only.
//
// Both readers ignore unknown tags one at a time rather than skipping an
// unknown element whole, so a field nested in an unknown element is taken.
#pragma once
#include "records/coprocs.h"

struct XML_READER;

enum { HOST_MAX_OPENCL_CPU_PROPS = 4 };

// What the client knows about the host (element host_info).
struct HOST_INFO {
    int timezone;              // offset of local time from UTC, seconds
    char domain_name[256];     // the computer's network name
    char ip_addr[256];         // its IP address as text
    char host_cpid[64];        // the client's identifier of this computer across projects
    int p_ncpus;               // logical processors
    char p_vendor[256];        // processor maker ("GenuineIntel", ...)
    char p_model[256];         // processor model name
    char p_features[1024];     // processor feature flags, blank-separated, stored in lower case
    double p_fpops;            // floating-point operations/s of one processor, stored as its absolute value
    double p_iops;             // integer operations/s of one processor, stored as its absolute value
    double p_membw;            // memory bandwidth, bytes/s, stored as its absolute value
    double p_calculated;       // when the speeds were measured, seconds since 1970
    bool p_vm_extensions_disabled;  // the processor's virtualization support is switched off
    double m_nbytes;           // physical memory, bytes
    double m_cache;            // processor cache, bytes
    double m_swap;             // swap (page file) space, bytes
    double d_total;            // size of the disk that holds the client's data, bytes
    double d_free;             // free space on that disk, bytes
    char os_name[256];         // operating system ("Microsoft Windows 10", ...)
    char os_version[256];      // its edition and version number
    char virtualbox_version[256];  // installed VirtualBox version; empty without one
    // The coprocessor records are not touched by clear_host_info (their own
    // readers clear them on entry); a new record starts with them zeroed.
    COPROCS coprocs{};         // the coprocessors (element coprocs)
    int opencl_cpu_prop_count; // entries of opencl_cpu_props in use, 0..4
    // The first four opencl_cpu_prop elements that name a vendor.
    OPENCL_CPU_PROP opencl_cpu_props[HOST_MAX_OPENCL_CPU_PROPS]{};
};

// The client's proxy settings (element proxy_info).  The user names and
// passwords are kept as read and never written anywhere by this system.
struct PROXY_INFO {
    bool present;                  // derived: an HTTP or SOCKS server is named
    bool use_http_proxy;           // HTTP goes through http_server_name
    bool use_http_auth;            // that proxy wants http_user_name and http_user_passwd
    char http_server_name[256];    // HTTP proxy's host name
    int http_server_port;          // its port (80 after clear_proxy_info, 0 after the reader without one)
    char http_user_name[256];      // user name for the HTTP proxy (secret)
    char http_user_passwd[256];    // its password (secret)
    bool use_socks_proxy;          // connections go through socks_server_name
    char socks_server_name[256];   // SOCKS proxy's host name
    int socks_server_port;         // its port (80 after clear_proxy_info, 0 after the reader without one)
    char socks5_user_name[256];    // user name for the SOCKS 5 proxy (secret)
    char socks5_user_passwd[256];  // its password (secret)
    char no_proxy[256];            // hosts reached without the proxy, comma-separated
};

// Every number 0, every text empty, opencl_cpu_prop_count 0; coprocs and the
// OpenCL CPU entries are left as they are.
void clear_host_info(HOST_INFO& h);
// Bools false, texts empty, both ports 80.
void clear_proxy_info(PROXY_INFO& p);

// Reads up to /host_info.  static_only takes only p_fpops, p_iops, p_membw,
// p_calculated, p_vm_extensions_disabled and host_cpid.  0, or -112 when the
// input ends first.
int parse_host_info(XML_READER& xp, HOST_INFO& h, bool static_only);
// Zeroes every field (ports 0, not 80), reads up to /proxy_info and sets
// present.  0, or -112 when the input ends first.
int parse_proxy_info(XML_READER& xp, PROXY_INFO& p);
