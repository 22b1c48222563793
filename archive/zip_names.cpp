// Member names: the UTF-8 flag on writing, and on reading the flag, the
// Info-ZIP Unicode path field and code page 437, as Info-ZIP's unzip reads
// them.  See zip_format.h.
#include "archive/zip.h"
#include "archive/zip_format.h"

#include <zlib.h>

#include "support/utf8.h"

namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points.
const uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool oem_host(uint32_t host) {
    return host == ZIP_HOST_FAT || host == ZIP_HOST_HPFS || host == ZIP_HOST_NTFS || host == ZIP_HOST_VFAT;
}

// The name of an Info-ZIP Unicode path field (version 1) in extra whose
// CRC-32 is that of the stored name; false when there is none, or it is
// damaged, or its name is empty or no UTF-8 (the stored name stands then).
bool unicode_path_field(const unsigned char* extra, size_t len, const unsigned char* raw, size_t n,
                        std::string& out) {
    size_t i = 0;
    while (i + 4 <= len) {
        uint32_t id = get16(extra + i), size = get16(extra + i + 2);
        if (size > len - i - 4) return false;
        if (id == ZIP_EXTRA_UNICODE_PATH && size > 5 && extra[i + 4] == 1) {
            uint32_t crc = (uint32_t)crc32(crc32(0L, Z_NULL, 0), raw, (uInt)n);
            const char* name = (const char*)extra + i + 9;
            size_t name_len = size - 5;
            if (get32(extra + i + 5) != crc || !utf8_valid(name, name_len)) return false;
            out.assign(name, name_len);
            return true;
        }
        i += 4 + size;
    }
    return false;
}

}  // namespace

std::string zip_cp437_to_utf8(const unsigned char* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        if (s[i] < 0x80) {
            out += (char)s[i];
        } else {
            utf8_append(out, CP437_HIGH[s[i] - 0x80]);
        }
    }
    return out;
}

void zip_tell_refusal(const ZIP_OPTIONS& options, const std::string& why) {
    if (options.refusal && options.refusal_size > 0) utf8_strlcpy(options.refusal, why.c_str(), options.refusal_size);
}

int zip_name_flags(const std::string& name, uint32_t* flags) {
    *flags = 0;
    if (is_ascii(name)) return ZIP_OK;
    if (!utf8_valid(name)) return ZIP_RESULT_PARAMETERS;
    *flags = ZIP_FLAG_UTF8;
    return ZIP_OK;
}

int zip_decode_name(const unsigned char* raw, size_t n, uint32_t flags, uint32_t made_by,
                    const unsigned char* extra, size_t extra_len, std::string& out) {
    const char* text = (const char*)raw;
    if (flags & ZIP_FLAG_UTF8) {
        if (!utf8_valid(text, n)) return ZIP_RESULT_SEVERE;
        out.assign(text, n);
        return ZIP_OK;
    }
    if (unicode_path_field(extra, extra_len, raw, n, out)) return ZIP_OK;
    if (is_ascii(text, n)) {
        out.assign(text, n);
    } else if (!oem_host(made_by >> 8) && utf8_valid(text, n)) {
        out.assign(text, n);
    } else {
        out = zip_cp437_to_utf8(raw, n);
    }
    return ZIP_OK;
}
