// Readers of the host and proxy records.  Unknown tags are ignored one at a
// time, not skipped as whole elements, so a known field that sits inside an
// element these readers do not know is still taken.
#include "records/host_info.h"

#include <math.h>
#include <string.h>

#include "support/errors.h"
#include "support/strings.h"
#include "support/xml.h"

// Texts are emptied through their first byte alone, so old characters stay behind the terminator.
// Zeroing opencl_cpu_prop_count is what retires the old OpenCL CPU entries, whose bytes also stay.
// The count has no initializer in HOST_INFO and parse_host_info uses it as an array index, so a
// record must be cleared before it is read into.
void clear_host_info(HOST_INFO& h) {
    h.timezone = 0;
    h.domain_name[0] = 0;
    h.ip_addr[0] = 0;
    h.host_cpid[0] = 0;
    h.p_ncpus = 0;
    h.p_vendor[0] = 0;
    h.p_model[0] = 0;
    h.p_features[0] = 0;
    h.p_fpops = 0;
    h.p_iops = 0;
    h.p_membw = 0;
    h.p_calculated = 0;
    h.p_vm_extensions_disabled = false;
    h.m_nbytes = 0;
    h.m_cache = 0;
    h.m_swap = 0;
    h.d_total = 0;
    h.d_free = 0;
    h.os_name[0] = 0;
    h.os_version[0] = 0;
    h.virtualbox_version[0] = 0;
    h.opencl_cpu_prop_count = 0;
}

void clear_proxy_info(PROXY_INFO& p) {
    // The record holds just numbers, bools and char arrays, so zero bytes give false, 0 and empty
    // text. The ports have to be set after this call, which would otherwise wipe them.
    memset(&p, 0, sizeof p);
    p.http_server_port = 80;
    p.socks_server_port = 80;
}

// Unlike parse_proxy_info, this does not clear its record: a field the element lacks keeps its
// earlier value, and a repeated scalar overwrites the first.
int parse_host_info(XML_READER& xp, HOST_INFO& h, bool static_only) {
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        if (xp.read_double_value("p_fpops", h.p_fpops)) {
            // The sign is dropped after the read, so -2.5e9 is stored as 2.5e9.
            h.p_fpops = fabs(h.p_fpops);
            continue;
        }
        if (xp.read_double_value("p_iops", h.p_iops)) {
            h.p_iops = fabs(h.p_iops);
            continue;
        }
        if (xp.read_double_value("p_membw", h.p_membw)) {
            h.p_membw = fabs(h.p_membw);
            continue;
        }
        if (xp.read_double_value("p_calculated", h.p_calculated)) continue;
        if (xp.read_bool_value("p_vm_extensions_disabled", h.p_vm_extensions_disabled)) continue;
        if (xp.read_text_value("host_cpid", h.host_cpid, sizeof h.host_cpid)) continue;
        // The tests above run in both modes, so moving one below this line removes it from the
        // static mode. With static_only the coprocs and opencl_cpu_prop start tags are passed over
        // too, and the tags inside them then come through this loop one by one.
        if (static_only) continue;

        if (xp.read_int_value("timezone", h.timezone)) continue;
        if (xp.read_text_value("domain_name", h.domain_name, sizeof h.domain_name)) continue;
        if (xp.read_text_value("ip_addr", h.ip_addr, sizeof h.ip_addr)) continue;
        if (xp.read_int_value("p_ncpus", h.p_ncpus)) continue;
        if (xp.read_text_value("p_vendor", h.p_vendor, sizeof h.p_vendor)) continue;
        if (xp.read_text_value("p_model", h.p_model, sizeof h.p_model)) continue;
        if (xp.read_text_value("p_features", h.p_features, sizeof h.p_features)) {
            ascii_lowercase(h.p_features);
            continue;
        }
        if (xp.read_double_value("m_nbytes", h.m_nbytes)) continue;
        if (xp.read_double_value("m_cache", h.m_cache)) continue;
        if (xp.read_double_value("m_swap", h.m_swap)) continue;
        if (xp.read_double_value("d_total", h.d_total)) continue;
        if (xp.read_double_value("d_free", h.d_free)) continue;
        if (xp.read_text_value("os_name", h.os_name, sizeof h.os_name)) continue;
        if (xp.read_text_value("os_version", h.os_version, sizeof h.os_version)) continue;
        if (xp.read_text_value("virtualbox_version", h.virtualbox_version,
                               sizeof h.virtualbox_version)) continue;
        // The nested reader clears its records on entry, so a second coprocs element replaces the
        // first, whereas opencl_cpu_prop elements add up.
        if (xp.match_tag("coprocs")) {
            parse_coprocs(xp, h.coprocs);  // its failure shows up as our own end of input
            continue;
        }
        if (xp.match_tag("opencl_cpu_prop")) {
            // Read into a scratch record: a fifth and later element must be
            // consumed without an entry to write it to.
            OPENCL_CPU_PROP prop;
            // The reader call stands first in the condition so that it runs even when the array is
            // full. With a count of 3 the element goes to index 3 and the count becomes 4; the
            // next one fails 4 < 4 and is dropped. A failed read stores nothing and does not end
            // the loop.
            if (parse_opencl_cpu_prop(xp, prop) == 0 &&
                h.opencl_cpu_prop_count < HOST_MAX_OPENCL_CPU_PROPS) {
                h.opencl_cpu_props[h.opencl_cpu_prop_count++] = prop;
            }
            continue;
        }
    }
    // Whatever was read before the input ended stays in h.
    return ERR_BAD_XML;
}

int parse_proxy_info(XML_READER& xp, PROXY_INFO& p) {
    memset(&p, 0, sizeof p);
    while (!xp.next_tag()) {
        if (!xp.at_tag) continue;
        if (xp.match_tag("/proxy_info")) {
            // Worked out at the end tag because the server names may come in any order. The use_
            // flags play no part: use_http_proxy without a server name leaves present false.
            p.present = p.http_server_name[0] || p.socks_server_name[0];
            return 0;
        }
        if (xp.read_bool_value("use_http_proxy", p.use_http_proxy)) continue;
        if (xp.read_bool_value("use_socks_proxy", p.use_socks_proxy)) continue;
        if (xp.read_bool_value("use_http_auth", p.use_http_auth)) continue;
        if (xp.read_text_value("socks_server_name", p.socks_server_name, sizeof p.socks_server_name)) continue;
        if (xp.read_int_value("socks_server_port", p.socks_server_port)) continue;
        if (xp.read_text_value("http_server_name", p.http_server_name, sizeof p.http_server_name)) continue;
        if (xp.read_int_value("http_server_port", p.http_server_port)) continue;
        if (xp.read_text_value("socks5_user_name", p.socks5_user_name, sizeof p.socks5_user_name)) continue;
        if (xp.read_text_value("socks5_user_passwd", p.socks5_user_passwd, sizeof p.socks5_user_passwd)) continue;
        if (xp.read_text_value("http_user_name", p.http_user_name, sizeof p.http_user_name)) continue;
        if (xp.read_text_value("http_user_passwd", p.http_user_passwd, sizeof p.http_user_passwd)) continue;
        if (xp.read_text_value("no_proxy", p.no_proxy, sizeof p.no_proxy)) continue;
    }
    // On this path present is still false from the memset, even if a server name was already read.
    return ERR_BAD_XML;
}
