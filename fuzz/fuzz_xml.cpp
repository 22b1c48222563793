// Drives the XML reader over arbitrary bytes: the scanner and every typed
// reader, skip_element, copy_element_lines, the buffer value finders and the
// two string routines.  Output buffers are allocated to their exact size so
// that AddressSanitizer sees any store past them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/strings.h"
#include "support/xml.h"

static void drive_reader(const uint8_t* data, size_t size, std::string& first_tag) {
    FILE* f = fmemopen((void*)data, size, "rb");
    if (!f) return;
    TEXT_STREAM stream(f);
    XML_READER r(&stream);
    // The first byte picks the root name test and the output buffer sizes.
    unsigned seed = size ? data[0] : 0;
    r.open_root((seed & 1) ? "job_desc" : "app_init_data");
    int len = 1 + (int)(seed % 24);
    char* text = (char*)malloc((size_t)len);
    int attr_len = (int)(seed % 7);
    char* attr = (char*)malloc((size_t)attr_len + 1);
    unsigned turn = seed;
    int steps = 0;
    while (text && attr && steps++ < 100000 && !r.next_tag(attr, attr_len)) {
        if (!r.at_tag) continue;
        if (r.match_tag("/job_desc")) continue;
        if (first_tag.empty()) first_tag = r.tag_text;
        // The readers compare with the name, so hand them the tag itself
        // (and, for self-closing tags, the bare name) to get past the check.
        char name[XML_TAG_BUFFER];
        strlcpy(name, r.tag_text, sizeof name);
        size_t n = strlen(name);
        if (n && name[n - 1] == '/' && (turn & 1)) name[n - 1] = 0;
        std::string s;
        int iv;
        double dv;
        unsigned long long uv;
        bool bv;
        switch (turn++ % 9) {
        case 0: r.read_text_value(name, text, len); break;
        case 1: r.read_string_value(name, s); break;
        case 2: r.read_int_value(name, iv); break;
        case 3: r.read_double_value(name, dv); break;
        case 4: r.read_uint64_value(name, uv); break;
        case 5: r.read_bool_value(name, bv); break;
        case 6: r.skip_element(r.tag_text, false, "fuzz"); break;
        case 7: {
            char* copy = nullptr;
            if (copy_element_lines(&stream, name, &copy) == 0) free(copy);
            break;
        }
        default:
            r.read_text_value(name, text, len);
            r.read_bool_value(name, bv);
            r.read_int_value(name, iv);
            break;
        }
    }
    free(text);
    free(attr);
    fclose(f);
}

static void drive_finders(const uint8_t* data, size_t size, const std::string& first_tag) {
    char* buf = (char*)malloc(size + 1);
    if (!buf) return;
    memcpy(buf, data, size);
    buf[size] = 0;
    std::string names[] = {first_tag, "soft_link", "name", size > 1 ? std::string(buf + 1, strnlen(buf + 1, 8)) : ""};
    for (const std::string& name : names) {
        if (name.empty()) continue;
        std::string start = "<" + name + ">";
        for (int len : {1, 2, 9}) {
            char* out = (char*)malloc((size_t)len);
            if (!out) continue;
            find_text_value(buf, start.c_str(), out, len);
            find_text_value(buf, name.c_str(), out, len);
            find_quoted_value(buf, name.c_str(), out, len);
            free(out);
        }
        bool b;
        find_bool_value(buf, name.c_str(), b);
    }
    decode_entities(buf);
    trim_whitespace(buf);
    free(buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen rejects an empty buffer; nothing to read then anyway.
    if (size == 0 || size > (1 << 20)) return 0;
    std::string first_tag;
    drive_reader(data, size, first_tag);
    drive_finders(data, size, first_tag);
    return 0;
}
