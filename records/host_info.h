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
    int timezone;              // timezone
    char domain_name[256];     // domain_name
    char ip_addr[256];         // ip_addr
    char host_cpid[64];        // host_cpid
    int p_ncpus;               // p_ncpus
    char p_vendor[256];        // p_vendor
    char p_model[256];         // p_model
    char p_features[1024];     // p_features, stored in lower case
    double p_fpops;            // p_fpops, stored as its absolute value
    double p_iops;             // p_iops, stored as its absolute value
    double p_membw;            // p_membw, stored as its absolute value
    double p_calculated;       // p_calculated
    bool p_vm_extensions_disabled;  // p_vm_extensions_disabled
    double m_nbytes;           // m_nbytes, bytes
    double m_cache;            // m_cache, bytes
    double m_swap;             // m_swap, bytes
    double d_total;            // d_total, bytes
    double d_free;             // d_free, bytes
    char os_name[256];         // os_name
    char os_version[256];      // os_version
    char virtualbox_version[256];  // virtualbox_version
    // The coprocessor records are not touched by clear_host_info (their own
    // readers clear them on entry); a new record starts with them zeroed.
    COPROCS coprocs{};         // coprocs
    int opencl_cpu_prop_count; // entries of opencl_cpu_props in use, 0..4
    OPENCL_CPU_PROP opencl_cpu_props[HOST_MAX_OPENCL_CPU_PROPS]{};  // opencl_cpu_prop
};

// The client's proxy settings (element proxy_info).  The user names and
// passwords are kept as read and never written anywhere by this system.
struct PROXY_INFO {
    bool present;                  // derived: an HTTP or SOCKS server is named
    bool use_http_proxy;           // use_http_proxy
    bool use_http_auth;            // use_http_auth
    char http_server_name[256];    // http_server_name
    int http_server_port;          // http_server_port
    char http_user_name[256];      // http_user_name (secret)
    char http_user_passwd[256];    // http_user_passwd (secret)
    bool use_socks_proxy;          // use_socks_proxy
    char socks_server_name[256];   // socks_server_name
    int socks_server_port;         // socks_server_port
    char socks5_user_name[256];    // socks5_user_name (secret)
    char socks5_user_passwd[256];  // socks5_user_passwd (secret)
    char no_proxy[256];            // no_proxy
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
