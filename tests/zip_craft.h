// Hand-made ZIP archives for tests: stored members with the names, flags,
// extra fields and layouts that the project's writer never makes (code
// page 437 names, Info-ZIP's Unicode path field, directories that lie
// about where the data is).  Portable: standard C++ and zlib's CRC-32.
#pragma once
#include <stdint.h>
#include <zlib.h>

#include <string>
#include <vector>

// A hand-made archive of stored members, for names, flags and methods that
// our writer would never produce.
struct RAW_MEMBER {
    std::string name;        // the stored bytes
    std::string data;
    unsigned method = 0;
    unsigned flags = 0;
    unsigned made_by = 20;   // "version made by": host 0 (MS-DOS), version 2.0
    std::string extra = std::string();  // the central header's extra field
};
inline void put(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s += (char)((v >> (8 * i)) & 0xff);
}
// The 30 bytes and the name of a stored member's local header.
inline std::string local_header(const std::string& name, const std::string& data, unsigned method, unsigned flags) {
    std::string h;
    uint32_t crc = (uint32_t)crc32(0, (const Bytef*)data.data(), (uInt)data.size());
    put(h, 0x04034b50, 4); put(h, 20, 2); put(h, flags, 2); put(h, method, 2);
    put(h, 0, 4); put(h, crc, 4); put(h, data.size(), 4); put(h, data.size(), 4);
    put(h, name.size(), 2); put(h, 0, 2);
    return h + name;
}
// A central entry of a crafted archive, for directories that lie about
// where the data is.
struct RAW_ENTRY {
    RAW_MEMBER member;
    std::string local_name;  // the local header's name; empty: the member's
    int shares = -1;         // >= 0: no header of its own, the entry points at that entry's header
    long long at = -1;       // >= 0: no header of its own, the entry points at this offset
};
inline std::string craft_entries(const std::vector<RAW_ENTRY>& entries) {
    std::string out, cd;
    std::vector<size_t> offsets;
    for (const RAW_ENTRY& e : entries) {
        const RAW_MEMBER& m = e.member;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef*)m.data.data(), (uInt)m.data.size());
        size_t offset = out.size();
        if (e.shares >= 0) {
            offset = offsets.at((size_t)e.shares);
        } else if (e.at >= 0) {
            offset = (size_t)e.at;
        } else {
            out += local_header(e.local_name.empty() ? m.name : e.local_name, m.data, m.method, m.flags) + m.data;
        }
        offsets.push_back(offset);
        put(cd, 0x02014b50, 4); put(cd, m.made_by, 2); put(cd, 20, 2); put(cd, m.flags, 2); put(cd, m.method, 2);
        put(cd, 0, 4); put(cd, crc, 4); put(cd, m.data.size(), 4); put(cd, m.data.size(), 4);
        put(cd, m.name.size(), 2); put(cd, m.extra.size(), 2); put(cd, 0, 2); put(cd, 0, 2); put(cd, 0, 2);
        put(cd, 0, 4); put(cd, offset, 4);
        cd += m.name + m.extra;
    }
    size_t cd_offset = out.size();
    out += cd;
    put(out, 0x06054b50, 4); put(out, 0, 4); put(out, entries.size(), 2); put(out, entries.size(), 2);
    put(out, cd.size(), 4); put(out, cd_offset, 4); put(out, 0, 2);
    return out;
}
inline std::string craft_zip(const std::vector<RAW_MEMBER>& members) {
    std::vector<RAW_ENTRY> entries;
    for (const RAW_MEMBER& m : members) entries.push_back(RAW_ENTRY{m, "", -1, -1});
    return craft_entries(entries);
}

// Info-ZIP's Unicode path extra field for a member stored as `stored`,
// naming it `utf8`; crc_delta != 0 spoils its CRC-32.
inline std::string unicode_path_field(const std::string& stored, const std::string& utf8, unsigned crc_delta = 0) {
    std::string x;
    uint32_t crc = (uint32_t)crc32(0, (const Bytef*)stored.data(), (uInt)stored.size()) + crc_delta;
    put(x, 0x7075, 2);
    put(x, 5 + utf8.size(), 2);
    x += '\x01';
    put(x, crc, 4);
    return x + utf8;
}
