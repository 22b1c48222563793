// Archive extraction.
//
// The central directory is read and checked as a whole before anything is
// written: every member's name must stay inside the target directory, and
// every member must be stored or deflated without encryption.  Each
// member's local header is read too: it must carry the central entry's
// name, and no two members' data may overlap, so the bytes written stay
// bounded by the archive's own size times deflate's ratio (an entry that
// reuses another's data would add a full copy for each 46 bytes of
// directory).  Then the
// directories are created in archive order, and the files are extracted on
// several threads at once, largest first (each thread with its own archive
// handle and inflate stream).  When two members would land on one file
// (names equal after folding '\\' to '/', ASCII case, and "." and empty
// components, as the file system resolves them), the archive is extracted
// on one thread in archive order so that the last member wins, as with unzip.
// A deflated member small enough (see whole_limit) is read whole and
// inflated in one call by libdeflate, which is faster than zlib's streaming
// inflate; a larger one streams through zlib, so that memory stays bounded
// whatever the archive declares.
// A file that was in the target before is moved aside rather than written
// over; when any member fails, the extraction takes back everything it did
// (see take_back), so that an archive either is unpacked whole or leaves
// the target as it was.
#include "archive/zip.h"
#include "archive/zip_format.h"

#include <algorithm>
#include <atomic>
#include <string.h>
#include <libdeflate.h>
#include <thread>
#include <zlib.h>

#include "support/files.h"
#include "support/utf8.h"

namespace {

const size_t IO_SIZE = 256 * 1024;
const int MAX_THREADS = 64;
// Members inflated whole: at most INFLATE_WHOLE_MAX bytes, compressed and
// uncompressed alike, and no more than the threads' buffers can hold
// together within INFLATE_WHOLE_BUDGET (each thread holds at most twice
// its limit).  The budget also keeps many threads from making large new
// buffers at once: with 32 MiB a thread on 15 threads, unpacking took twice
// as long as streaming.
const uint64_t INFLATE_WHOLE_MAX = 32u << 20;
const uint64_t INFLATE_WHOLE_BUDGET = 128u << 20;

// The limit of whole members for an extraction on `threads` threads.
uint64_t whole_limit(int threads) {
    return std::min<uint64_t>(INFLATE_WHOLE_MAX, INFLATE_WHOLE_BUDGET / (2 * (uint64_t)std::max(threads, 1)));
}

// One member as the central directory describes it.
struct UNPACK_MEMBER {
    std::string name;        // UTF-8 (see zip_decode_name), '\\' folded to '/'
    std::string stored_name; // the central entry's name bytes as stored, which its local header must repeat
    uint64_t header_offset;  // where its local header starts in the archive, bytes
    uint64_t data_start;     // where its data starts (after the local header's name and extra field); set by check_local_headers
    uint64_t csize;          // compressed bytes
    uint64_t usize;          // uncompressed bytes
    uint32_t crc;            // CRC-32 of the uncompressed bytes
    uint32_t method;         // ZIP_METHOD_STORED or ZIP_METHOD_DEFLATED
    bool is_dir;             // name ends with '/'
};

// Where the central directory is.
struct ARCHIVE_INFO {
    uint64_t file_size;
    uint64_t cd_offset;
    uint64_t cd_size;
    uint64_t entries;
    uint64_t cd_limit;  // the central directory must end here (start of the end records)
};

bool read_at(FILE* f, uint64_t offset, void* buf, size_t n) {
    return zip_seek(f, offset) == 0 && fread(buf, 1, n, f) == n;
}

// Finds the end record (the last one whose comment fits in the file) and,
// through the ZIP64 locator before it, the ZIP64 end record when there is one.
int find_directory(FILE* f, ARCHIVE_INFO& a) {
    if (zip_seek(f, 0) != 0 || fseek(f, 0, SEEK_END) != 0) return ZIP_RESULT_NOT_ZIP;
    int64_t size = zip_tell(f);
    if (size < EOCD_SIZE) return ZIP_RESULT_NOT_ZIP;
    a.file_size = (uint64_t)size;
    size_t tail = (size_t)std::min<uint64_t>(a.file_size, EOCD_SIZE + 0xffff);
    std::vector<unsigned char> buf(tail);
    if (!read_at(f, a.file_size - tail, buf.data(), tail)) return ZIP_RESULT_NOT_ZIP;
    size_t at = tail;
    for (size_t i = tail - EOCD_SIZE + 1; i-- > 0;) {
        if (get32(&buf[i]) == ZIP_SIG_END && i + EOCD_SIZE + get16(&buf[i + EOCD_COMMENT_LEN]) <= tail) {
            at = i;
            break;
        }
    }
    if (at == tail) return ZIP_RESULT_NOT_ZIP;
    const unsigned char* e = &buf[at];
    uint64_t eocd_pos = a.file_size - tail + at;
    uint32_t disk = get16(e + EOCD_DISK), cd_disk = get16(e + EOCD_CD_DISK);
    a.entries = get16(e + EOCD_ENTRIES);
    a.cd_size = get32(e + EOCD_CD_SIZE);
    a.cd_offset = get32(e + EOCD_CD_OFFSET);
    a.cd_limit = eocd_pos;

    unsigned char loc[LOC64_SIZE];
    if (eocd_pos >= LOC64_SIZE && read_at(f, eocd_pos - LOC64_SIZE, loc, LOC64_SIZE) &&
        get32(loc + LOC64_SIG) == ZIP_SIG_END64_LOC) {
        uint64_t off = get64(loc + LOC64_OFFSET);
        unsigned char e64[EOCD64_SIZE];
        if (get32(loc + LOC64_DISK) != 0 || off > eocd_pos - LOC64_SIZE ||
            eocd_pos - LOC64_SIZE - off < EOCD64_SIZE || !read_at(f, off, e64, EOCD64_SIZE) ||
            get32(e64 + EOCD64_SIG) != ZIP_SIG_END64)
            return ZIP_RESULT_SEVERE;
        disk = get32(e64 + EOCD64_DISK);
        cd_disk = get32(e64 + EOCD64_CD_DISK);
        a.entries = get64(e64 + EOCD64_ENTRIES);
        a.cd_size = get64(e64 + EOCD64_CD_SIZE);
        a.cd_offset = get64(e64 + EOCD64_CD_OFFSET);
        a.cd_limit = off;
    }
    if (disk != 0 || cd_disk != 0) return ZIP_RESULT_SEVERE;  // split archives are not supported
    if (a.cd_offset > a.cd_limit || a.cd_size > a.cd_limit - a.cd_offset) return ZIP_RESULT_SEVERE;
    // Every entry takes at least a fixed header: a count beyond that is a lie.
    if (a.entries > a.cd_size / CDH_SIZE) return ZIP_RESULT_SEVERE;
    return ZIP_OK;
}

}  // namespace

std::string zip_device_name(const std::string& part) {
    // Windows resolves these to devices in every directory, with any
    // extension ("nul.txt") and trailing blanks ("COM1 .log"); COM and LPT
    // take the digits 0 to 9 and the superscripts ¹ ² ³ (U+00B9, U+00B2,
    // U+00B3), which it counts as digits there.
    static const char* const NAMES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::string upper = base;
    for (char& c : upper) if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    for (const char* n : NAMES)
        if (upper == n) return n;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return "";
    std::string digit = upper.substr(3);
    bool plain = digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9';
    bool superscript = digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
    return plain || superscript ? upper : "";
}

std::string zip_shown_name(const std::string& name) {
    std::string shown;
    for (char c : utf8_printable(name)) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", u);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string zip_name_refusal(const std::string& name) {
    if (name.empty()) return "its name is empty";
    if (name.find('\0') != std::string::npos) return "its name holds a zero byte";
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n[0] == '/') return "its name is absolute";
    if (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z')))
        return "its name begins with a drive letter";
    if (n.find(':') != std::string::npos) return "its name holds a ':' (a stream of a file, on Windows)";
    size_t i = 0;
    while (i <= n.size()) {
        size_t j = n.find('/', i);
        if (j == std::string::npos) j = n.size();
        std::string part = n.substr(i, j - i);
        if (part == "..") return "its name climbs out of the target directory ('..')";
        // Windows drops trailing dots and blanks from path components, so
        // ".. " or "..." end up as ".." there; "." alone is harmless.
        if (!part.empty() && part != "." && part.find_first_not_of(". ") == std::string::npos)
            return "its name holds '" + part + "', which Windows reads as '..'";
        std::string device = zip_device_name(part);
        if (!device.empty()) {
            // The component is shown as the name is (it may hold anything
            // after its '.'), and only when it is short: the name itself is
            // shown beside this reason.
            std::string shown =
                part.size() <= 255 ? zip_shown_name(part) : "a name of " + std::to_string(part.size()) + " bytes";
            return "its name holds " + shown + ", which Windows takes for the device " + device;
        }
        i = j + 1;
    }
    return "";
}

namespace {

// Takes the ZIP64 values that the 32-bit fields defer to from the extra field.
bool apply_zip64_extra(const unsigned char* x, size_t len, UNPACK_MEMBER& m, bool big_usize,
                       bool big_csize, bool big_offset, bool big_disk, uint32_t* disk) {
    if (!big_usize && !big_csize && !big_offset && !big_disk) return true;
    size_t i = 0;
    while (i + 4 <= len) {
        uint32_t id = get16(x + i), n = get16(x + i + 2);
        if (n > len - i - 4) return false;
        if (id == ZIP_EXTRA_ZIP64) {
            const unsigned char* v = x + i + 4;
            size_t need = 8 * ((size_t)big_usize + big_csize + big_offset) + (big_disk ? 4 : 0);
            if (n < need) return false;
            if (big_usize) { m.usize = get64(v); v += 8; }
            if (big_csize) { m.csize = get64(v); v += 8; }
            if (big_offset) { m.header_offset = get64(v); v += 8; }
            if (big_disk) *disk = get32(v);
            return true;
        }
        i += 4 + n;
    }
    return false;
}

// How a refusal names a member (index from 0, counted from 1 in the text)
// for the log: "member 2 of the archive in.zip, a/b.txt,", the name as
// UTF-8 with every byte that is no UTF-8 and every control character as
// \xNN, so that a name can neither break the log's lines nor its text.
std::string member_label(size_t index, const std::string& archive, const std::string& name) {
    return "member " + std::to_string(index + 1) + " of the archive " + archive + ", " + zip_shown_name(name) + ",";
}

// Reads and checks the whole central directory.  A name that is refused is
// described in why, which names the archive (the path it was opened by):
// the line may be all that a volunteer's log shows of it.
int read_directory(FILE* f, const std::string& archive, const ARCHIVE_INFO& a, std::vector<UNPACK_MEMBER>& members,
                   std::string& why) {
    if (zip_seek(f, a.cd_offset) != 0) return ZIP_RESULT_SEVERE;
    std::vector<unsigned char> var;
    uint64_t pos = 0;
    int method_result = ZIP_OK;
    while (pos < a.cd_size) {
        unsigned char h[CDH_SIZE];
        if (a.cd_size - pos < CDH_SIZE || fread(h, 1, CDH_SIZE, f) != CDH_SIZE ||
            get32(h + CDH_SIG) != ZIP_SIG_CENTRAL)
            return ZIP_RESULT_SEVERE;
        size_t name_len = get16(h + CDH_NAME_LEN), extra_len = get16(h + CDH_EXTRA_LEN),
               comment_len = get16(h + CDH_COMMENT_LEN);
        size_t var_len = name_len + extra_len + comment_len;
        if (a.cd_size - pos - CDH_SIZE < var_len) return ZIP_RESULT_SEVERE;
        var.resize(var_len);
        if (var_len && fread(var.data(), 1, var_len, f) != var_len) return ZIP_RESULT_SEVERE;
        pos += CDH_SIZE + var_len;
        if (members.size() >= a.entries) return ZIP_RESULT_SEVERE;

        UNPACK_MEMBER m;
        uint32_t flags = get16(h + CDH_FLAGS);
        if (zip_decode_name(var.data(), name_len, flags, get16(h + CDH_MADE_BY), var.data() + name_len, extra_len,
                            m.name) != ZIP_OK) {
            why = member_label(members.size(), archive, std::string((const char*)var.data(), name_len)) +
                  " is marked as UTF-8 but its name is not UTF-8";
            return ZIP_RESULT_SEVERE;
        }
        std::replace(m.name.begin(), m.name.end(), '\\', '/');
        m.stored_name.assign((const char*)var.data(), name_len);
        m.crc = get32(h + CDH_CRC);
        m.csize = get32(h + CDH_CSIZE);
        m.usize = get32(h + CDH_USIZE);
        m.header_offset = get32(h + CDH_OFFSET);
        m.method = get16(h + CDH_METHOD);
        m.is_dir = !m.name.empty() && m.name.back() == '/';
        uint32_t disk = get16(h + CDH_DISK);
        if (!apply_zip64_extra(var.data() + name_len, extra_len, m, m.usize == ZIP_MAX32,
                               m.csize == ZIP_MAX32, m.header_offset == ZIP_MAX32,
                               disk == ZIP_MAX16, &disk))
            return ZIP_RESULT_SEVERE;
        if (disk != 0) return ZIP_RESULT_SEVERE;
        std::string unsafe = zip_name_refusal(m.name);
        if (!unsafe.empty()) {
            why = member_label(members.size(), archive, m.name) + " is refused: " + unsafe;
            return ZIP_RESULT_SEVERE;
        }
        if ((flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION)) ||
            (m.method != ZIP_METHOD_STORED && m.method != ZIP_METHOD_DEFLATED))
            method_result = ZIP_RESULT_METHOD;  // structural damage, found later, still wins
        // Member data lies before the central directory.
        if (m.header_offset > a.cd_offset || a.cd_offset - m.header_offset < LFH_SIZE) return ZIP_RESULT_SEVERE;
        members.push_back(m);
    }
    if (members.size() != a.entries) return ZIP_RESULT_SEVERE;
    return method_result;
}

// Reads every member's local header, in the order they lie in the archive:
// its signature, its name (which must be the central entry's, '\\' folded
// alike) and where its data starts.  No member's data may run into the
// central directory, nor into the next member's header (which also refuses
// two entries of one header).  ZIP_RESULT_SEVERE when any of that fails.
int check_local_headers(FILE* f, const ARCHIVE_INFO& a, std::vector<UNPACK_MEMBER>& members) {
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&members](size_t p, size_t q) {
        return members[p].header_offset < members[q].header_offset;
    });
    std::vector<char> name;
    uint64_t free_from = 0;  // the end of the previous member's data
    for (size_t k : order) {
        UNPACK_MEMBER& m = members[k];
        if (m.header_offset < free_from) return ZIP_RESULT_SEVERE;
        unsigned char h[LFH_SIZE];
        if (!read_at(f, m.header_offset, h, LFH_SIZE) || get32(h + LFH_SIG) != ZIP_SIG_LOCAL)
            return ZIP_RESULT_SEVERE;
        size_t name_len = get16(h + LFH_NAME_LEN), extra_len = get16(h + LFH_EXTRA_LEN);
        // The stored bytes are compared, before any decoding: a name in
        // code page 437 is longer in UTF-8 than in the archive.
        if (name_len != m.stored_name.size()) return ZIP_RESULT_SEVERE;
        name.resize(name_len);
        if (name_len && fread(name.data(), 1, name_len, f) != name_len) return ZIP_RESULT_SEVERE;
        std::string stored = m.stored_name;
        std::replace(name.begin(), name.end(), '\\', '/');
        std::replace(stored.begin(), stored.end(), '\\', '/');
        if (name_len && memcmp(name.data(), stored.data(), name_len) != 0) return ZIP_RESULT_SEVERE;
        m.data_start = m.header_offset + LFH_SIZE + name_len + extra_len;
        if (m.data_start > a.cd_offset || m.csize > a.cd_offset - m.data_start) return ZIP_RESULT_SEVERE;
        free_from = m.data_start + m.csize;
    }
    return ZIP_OK;
}

// Reads and checks the archive's directory and its members' local headers.
// A refused name is described through options.refusal.
int read_members(const std::string& archive, ARCHIVE_INFO& a, std::vector<UNPACK_MEMBER>& members,
                 const ZIP_OPTIONS& options) {
    FILE* f = open_path(archive.c_str(), "rb");
    if (!f) return ZIP_RESULT_NOT_ZIP;
    setvbuf(f, nullptr, _IOFBF, IO_SIZE);
    std::string why;
    int result = find_directory(f, a);
    if (result == ZIP_OK) result = read_directory(f, archive, a, members, why);
    fclose(f);
    if (!why.empty()) zip_tell_refusal(options, why);
    // An encrypted member or an unknown method still has its header
    // checked: structural damage wins over an unsupported member.
    if (result != ZIP_OK && result != ZIP_RESULT_METHOD) return result;
    // The headers are read with the C library's small buffer: a large one
    // would be filled anew at every seek, a member apart.
    f = open_path(archive.c_str(), "rb");
    if (!f) return ZIP_RESULT_NOT_ZIP;
    int headers = check_local_headers(f, a, members);
    fclose(f);
    return headers != ZIP_OK ? headers : result;
}

// Per-thread state of the extraction.
struct EXTRACTOR {
    FILE* archive = nullptr;
    z_stream strm;
    bool inflate_ready = false;
    libdeflate_decompressor* whole = nullptr;  // for members inflated whole
    uint64_t whole_max = 0;                    // the largest member inflated whole (whole_limit)
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
};

void extractor_end(EXTRACTOR& x) {
    if (x.archive) fclose(x.archive);
    if (x.inflate_ready) inflateEnd(&x.strm);
    if (x.whole) libdeflate_free_decompressor(x.whole);
    x.archive = nullptr;
    x.inflate_ready = false;
    x.whole = nullptr;
}

// Inflates a deflated member of at most x.whole_max bytes (packed and
// unpacked) in one call, verifying size and CRC like the streaming path:
// the data must inflate to exactly the declared size (libdeflate refuses
// more than the buffer it is given) and use exactly the member's compressed
// bytes.  Nothing is written unless the whole member checked out.
int unpack_whole(EXTRACTOR& x, const UNPACK_MEMBER& m, FILE* out, const char** why) {
    if (!x.whole) {
        x.whole = libdeflate_alloc_decompressor();
        if (!x.whole) {
            *why = "no decompressor could be set up (no memory)";
            return ZIP_RESULT_NO_MEMORY;
        }
    }
    size_t csize = (size_t)m.csize, usize = (size_t)m.usize;
    if (x.in.size() < csize) x.in.resize(csize);
    if (x.out.size() < usize) x.out.resize(usize);
    if (csize && fread(x.in.data(), 1, csize, x.archive) != csize) {
        *why = "its data ends before its declared size (the archive is cut short)";
        return ZIP_RESULT_DAMAGED;
    }
    size_t used = 0, produced = 0;
    libdeflate_result r =
        libdeflate_deflate_decompress_ex(x.whole, x.in.data(), csize, x.out.data(), usize, &used, &produced);
    // The same words as the streaming path gives for the same damage.
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        *why = "its data inflates to more than its declared size";
        return ZIP_RESULT_DAMAGED;
    }
    if (r != LIBDEFLATE_SUCCESS && r != LIBDEFLATE_SHORT_OUTPUT) {
        *why = "its deflate data is damaged";
        return ZIP_RESULT_DAMAGED;
    }
    if (r == LIBDEFLATE_SHORT_OUTPUT || produced != usize) {
        *why = "its data is shorter than its declared size";
        return ZIP_RESULT_DAMAGED;
    }
    if (used != csize) {
        *why = "its deflate data ends before its compressed size does";
        return ZIP_RESULT_DAMAGED;
    }
    if (libdeflate_crc32(0, x.out.data(), usize) != m.crc) {
        *why = "its data fails its CRC-32 check";
        return ZIP_RESULT_DAMAGED;
    }
    // Written in pieces, as the streaming path writes: one write of a
    // whole member of many MiB kept the kernel busy for longer than the
    // whole extraction took otherwise (seen under Linux 7.3 in a VM, right
    // after other large writes: 1.1 s of system time where pieces take 0.2).
    for (size_t at = 0; at < usize; at += IO_SIZE) {
        size_t n = std::min(IO_SIZE, usize - at);
        if (fwrite(x.out.data() + at, 1, n, out) != n) {
            *why = "its file cannot be written (is the disk full?)";
            return ZIP_RESULT_DISK;
        }
    }
    return ZIP_OK;
}

// Copies or inflates the member's data into out, verifying size and CRC.
// On failure *why says what was wrong with the data, in a few words.
int unpack_data(EXTRACTOR& x, const UNPACK_MEMBER& m, FILE* out, const char** why) {
    uint32_t crc = 0;
    uint64_t produced = 0;
    uint64_t left = m.csize;
    if (m.method == ZIP_METHOD_STORED) {
        if (m.csize != m.usize) {
            *why = "it is stored, but its compressed and uncompressed sizes differ";
            return ZIP_RESULT_DAMAGED;
        }
        while (left > 0) {
            size_t n = (size_t)std::min<uint64_t>(left, IO_SIZE);
            if (fread(x.in.data(), 1, n, x.archive) != n) {
                *why = "its data ends before its declared size (the archive is cut short)";
                return ZIP_RESULT_DAMAGED;
            }
            crc = (uint32_t)crc32(crc, x.in.data(), (uInt)n);
            if (fwrite(x.in.data(), 1, n, out) != n) {
                *why = "its file cannot be written (is the disk full?)";
                return ZIP_RESULT_DISK;
            }
            left -= n;
        }
        produced = m.csize;
    } else if (m.csize <= x.whole_max && m.usize <= x.whole_max) {
        return unpack_whole(x, m, out, why);
    } else {
        if (!x.inflate_ready) {
            memset(&x.strm, 0, sizeof x.strm);
            if (inflateInit2(&x.strm, -15) != Z_OK) {
                *why = "no decompressor could be set up (no memory)";
                return ZIP_RESULT_NO_MEMORY;
            }
            x.inflate_ready = true;
        } else if (inflateReset(&x.strm) != Z_OK) {
            *why = "no decompressor could be set up (no memory)";
            return ZIP_RESULT_NO_MEMORY;
        }
        x.strm.avail_in = 0;
        for (;;) {
            if (x.strm.avail_in == 0 && left > 0) {
                size_t n = (size_t)std::min<uint64_t>(left, IO_SIZE);
                if (fread(x.in.data(), 1, n, x.archive) != n) {
                    *why = "its data ends before its declared size (the archive is cut short)";
                    return ZIP_RESULT_DAMAGED;
                }
                left -= n;
                x.strm.next_in = x.in.data();
                x.strm.avail_in = (uInt)n;
            }
            x.strm.next_out = x.out.data();
            x.strm.avail_out = (uInt)x.out.size();
            int ret = inflate(&x.strm, Z_NO_FLUSH);
            if (ret == Z_MEM_ERROR) {
                *why = "the decompressor ran out of memory";
                return ZIP_RESULT_NO_MEMORY;
            }
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                *why = "its deflate data is damaged";
                return ZIP_RESULT_DAMAGED;
            }
            size_t have = x.out.size() - x.strm.avail_out;
            produced += have;
            // A lying size must not let a member write on and on.
            if (produced > m.usize) {
                *why = "its data inflates to more than its declared size";
                return ZIP_RESULT_DAMAGED;
            }
            crc = (uint32_t)crc32(crc, x.out.data(), (uInt)have);
            if (have && fwrite(x.out.data(), 1, have, out) != have) {
                *why = "its file cannot be written (is the disk full?)";
                return ZIP_RESULT_DISK;
            }
            if (ret == Z_STREAM_END) break;
            // All compressed bytes given and nothing more comes out: cut short.
            if (left == 0 && x.strm.avail_in == 0 && have == 0) {
                *why = "its deflate data ends before its end";
                return ZIP_RESULT_DAMAGED;
            }
        }
        // The stream must use exactly the member's compressed bytes.
        if (left != 0 || x.strm.avail_in != 0) {
            *why = "its deflate data ends before its compressed size does";
            return ZIP_RESULT_DAMAGED;
        }
    }
    if (produced != m.usize) {
        *why = "its data is shorter than its declared size";
        return ZIP_RESULT_DAMAGED;
    }
    if (crc != m.crc) {
        *why = "its data fails its CRC-32 check";
        return ZIP_RESULT_DAMAGED;
    }
    return ZIP_OK;
}

// What the extraction did to one file member's target, so that a failed
// archive can be taken back whole.
struct WRITTEN {
    bool created = false;  // the target was created (and holds this member's bytes, or part of them)
    std::string saved;     // where the file that was at the target was moved; empty: none was there
    const char* why = "";  // on failure, what went wrong (see unpack_data)
};

// Moves the file at path aside to a free name in the extraction's
// directory (prefix), named after the member's index: it comes back if
// the archive fails, and goes once it has succeeded.  The runner refuses
// every member of the quorl_ family, so no member lands on such a name.
bool save_existing(const std::string& prefix, size_t index, const std::string& path, std::string& saved) {
    for (int attempt = 0; attempt < 100; attempt++) {
        saved = prefix + ZIP_SAVED_PREFIX + std::to_string(index) + "_" + std::to_string(attempt);
        if (zip_stat(saved).exists) continue;
        if (rename_path(path.c_str(), saved.c_str()) == 0) return true;
        break;
    }
    saved.clear();
    return false;
}

int extract_member(EXTRACTOR& x, const std::string& archive, const UNPACK_MEMBER& m, const std::string& prefix,
                   size_t index, bool preexisting, WRITTEN& w) {
    const std::string path = prefix + m.name;
    if (!x.archive) {
        x.archive = open_path(archive.c_str(), "rb");
        if (!x.archive) {
            w.why = "the archive cannot be opened again";
            return ZIP_RESULT_NOT_ZIP;
        }
        x.in.resize(IO_SIZE);
        x.out.resize(IO_SIZE);
    }
    // The local header was checked with the directory.
    if (zip_seek(x.archive, m.data_start) != 0) {
        w.why = "its data cannot be reached";
        return ZIP_RESULT_SEVERE;
    }
    // A file that was there before the archive is moved aside rather than
    // written over, so that a failed archive leaves it as it was (it comes
    // back under the member's spelling of its name).  One that an earlier
    // member of this archive wrote is written over where it is, keeping
    // its first spelling as Windows and unzip do: a failure removes it
    // anyway.  Only a place that was taken before is looked at again: under
    // Wine each look scans the directory, and the directory of a large
    // archive fills as it is unpacked.
    if (preexisting) {
        ZIP_FILE_INFO there = zip_stat(path);
        if (there.is_dir) {
            w.why = "a directory of its name is there";
            return ZIP_RESULT_DISK;
        }
        if (there.exists && !save_existing(prefix, index, path, w.saved)) {
            w.why = "the file of its name cannot be moved aside (another program holds it?)";
            return ZIP_RESULT_DISK;
        }
    }
    FILE* out = open_path(path.c_str(), "wb");
    if (!out) {
        w.why = zip_stat(path).is_dir ? "a directory of its name is there" : "its file cannot be created";
        return ZIP_RESULT_DISK;
    }
    w.created = true;
    int result = unpack_data(x, m, out, &w.why);
    if (fclose(out) != 0 && result == ZIP_OK) {
        w.why = "its file cannot be written (is the disk full?)";
        result = ZIP_RESULT_DISK;
    }
    return result;
}

// Takes back what a failed extraction did: the files it created go, the
// files they replaced come back (in reverse archive order, so that of two
// members of one name the first file there returns last), and the
// directories it created go, deepest first.
void take_back(const std::string& prefix, const std::vector<UNPACK_MEMBER>& members, std::vector<WRITTEN>& written,
               const std::vector<std::string>& created_dirs) {
    for (size_t i = members.size(); i-- > 0;) {
        WRITTEN& w = written[i];
        std::string path = prefix + members[i].name;
        if (w.created) remove_path(path.c_str());
        if (!w.saved.empty()) rename_path(w.saved.c_str(), path.c_str());
    }
    for (size_t i = created_dirs.size(); i-- > 0;) remove_directory(created_dirs[i].c_str());
}

}  // namespace

// The file a (folded) member name lands on, as the file system sees it:
// ASCII case folded, "." and empty components dropped ("d/./f" and "d//f"
// are "d/f"), and with the Windows name rules on trailing dots and blanks
// of a component too.  Members with one key must not be written by two threads at once.  The file
// system folds the case of other letters as well ("É" and "é" are one
// file on Windows) by tables this portable code does not have, so every
// character beyond ASCII counts as one and the same: names that differ only
// there share a key, and the archive is extracted on one thread, in order.
std::string zip_member_key(const std::string& name) {
    bool windows = zip_windows_names();
    std::string s = name;
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string t;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (windows) {
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
        }
        if (!part.empty() && part != ".") {
            if (!t.empty()) t += '/';
            t += part;
        }
        i = j + 1;
    }
    std::string key;
    for (char c : t) {
        unsigned char u = (unsigned char)c;
        if (u >= 0x80) {
            if ((u & 0xC0) != 0x80) key += '\x01';  // one mark per character, none for its other bytes
        } else {
            key += (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        }
    }
    return key;
}

int zip_list(const std::string& archive, std::vector<ZIP_ENTRY>& entries, const ZIP_OPTIONS& options) {
    entries.clear();
    ARCHIVE_INFO a;
    std::vector<UNPACK_MEMBER> members;
    int result = read_members(archive, a, members, options);
    if (result != ZIP_OK) return result;
    for (const UNPACK_MEMBER& m : members) entries.push_back(ZIP_ENTRY{m.name, m.usize, m.is_dir});
    return ZIP_OK;
}

int zip_extract(const std::string& archive, const std::string& dir, const ZIP_OPTIONS& options) {
    if (options.stats) *options.stats = ZIP_STATS();
    ARCHIVE_INFO a;
    std::vector<UNPACK_MEMBER> members;
    int result = read_members(archive, a, members, options);
    if (result != ZIP_OK) return result;

    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
    // Everything this extraction makes, so that an archive that fails
    // leaves nothing of itself: the directories it created, and per file
    // member the file it created and the one that file replaced.
    std::vector<std::string> created_dirs;
    std::vector<WRITTEN> written(members.size());
    if (!dir.empty() && !zip_make_dirs(dir, &created_dirs)) {
        take_back(prefix, members, written, created_dirs);
        zip_tell_refusal(options, "the directory " + dir + " cannot be created to unpack the archive " + archive);
        return ZIP_RESULT_DISK;
    }

    // Directories first, in archive order: the ones named and the parents of files.
    std::vector<size_t> files;
    for (size_t i = 0; i < members.size(); i++) {
        if (options.stopped && options.stopped()) {
            take_back(prefix, members, written, created_dirs);
            return ZIP_RESULT_STOPPED;
        }
        const UNPACK_MEMBER& m = members[i];
        std::string parent = m.is_dir ? m.name : m.name.substr(0, m.name.rfind('/') + 1);
        if (!parent.empty() && !zip_make_dirs(prefix + parent, &created_dirs)) {
            take_back(prefix, members, written, created_dirs);
            zip_tell_refusal(options, member_label(i, archive, m.name) +
                                          " could not be unpacked: its directory cannot be created (a file of "
                                          "that name is there?)");
            return ZIP_RESULT_DISK;
        }
        if (!m.is_dir) files.push_back(i);
    }

    int threads = options.threads > 0 ? options.threads : zip_core_count();
    threads = std::max(1, std::min(threads, MAX_THREADS));
    std::vector<std::string> folded;
    for (size_t i : files) folded.push_back(zip_member_key(members[i].name));
    std::sort(folded.begin(), folded.end());
    if (std::adjacent_find(folded.begin(), folded.end()) != folded.end()) {
        threads = 1;  // archive order decides which copy stays
    } else {
        std::stable_sort(files.begin(), files.end(),
                         [&members](size_t p, size_t q) { return members[p].usize > members[q].usize; });
    }
    if ((size_t)threads > files.size()) threads = (int)files.size();

    // Which files were there before: only those are kept aside.  A file
    // in a directory this extraction created cannot have been.
    std::vector<bool> preexisting(members.size(), false);
    std::sort(created_dirs.begin(), created_dirs.end());
    for (size_t i : files) {
        const std::string& name = members[i].name;
        size_t slash = name.rfind('/');
        std::string parent = slash == std::string::npos ? dir : prefix + name.substr(0, slash);
        if (slash != std::string::npos || !dir.empty()) {
            std::string trimmed = parent;
            while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
            if (std::binary_search(created_dirs.begin(), created_dirs.end(), trimmed)) continue;
        }
        // A directory there counts too: the member then fails on it.
        preexisting[i] = zip_stat(prefix + name).exists;
    }

    std::vector<int> results(members.size(), ZIP_OK);
    std::atomic<size_t> next(0);
    std::atomic<int> worked(0);  // threads that extracted at least one file
    // A member failed or a stop was asked: no other member is begun.
    std::atomic<bool> failed(false);
    std::atomic<bool> stopped(false);
    auto work = [&]() {
        EXTRACTOR x;
        x.whole_max = whole_limit(threads);
        size_t done = 0;
        while (!failed.load()) {
            if (options.stopped && options.stopped()) {
                stopped.store(true);
                failed.store(true);
                break;
            }
            size_t k = next.fetch_add(1);
            if (k >= files.size()) break;
            size_t i = files[k];
            results[i] = extract_member(x, archive, members[i], prefix, i, preexisting[i], written[i]);
            if (results[i] != ZIP_OK) failed.store(true);
            done++;
        }
        extractor_end(x);
        if (done > 0) worked++;
    };
    // Every file is extracted on a worker: the calling thread keeps its
    // priority and only waits, so the workers alone are the CPU the caller
    // allowed.
    auto worker = [&]() {
        if (options.worker_start) options.worker_start();
        work();
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        // std::thread reports a failed start only by throwing; the workers
        // that did start share the files, and without any the calling
        // thread extracts them itself.
        try {
            workers.emplace_back(worker);
        } catch (...) {
            break;
        }
    }
    if (workers.empty()) work();
    for (std::thread& t : workers) t.join();
    // The first member that failed, in archive order, names the failure.
    for (size_t i = 0; i < members.size(); i++) {
        if (results[i] == ZIP_OK) continue;
        zip_tell_refusal(options, member_label(i, archive, members[i].name) + " could not be unpacked: " +
                                      written[i].why);
        take_back(prefix, members, written, created_dirs);
        return results[i];
    }
    // A stopped extraction is taken back as well: the next start unpacks the
    // archive again, over a target that is as it was before.
    if (stopped.load()) {
        take_back(prefix, members, written, created_dirs);
        return ZIP_RESULT_STOPPED;
    }
    for (const WRITTEN& w : written)
        if (!w.saved.empty()) remove_path(w.saved.c_str());
    if (options.stats) {
        ZIP_STATS& st = *options.stats;
        st.members = members.size();
        for (size_t i : files) st.bytes += members[i].usize;  // verified: exactly what was written
        st.archive_bytes = a.file_size;
        st.threads = worked.load();
    }
    return ZIP_OK;
}
