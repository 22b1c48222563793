// Byte layouts of the ZIP records this container reads and writes, as
// explicit little-endian offsets, and the small file-system layer under the
// writer and the extractor.  Internal to archive/zip_*.cpp.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

struct ZIP_OPTIONS;

// Signatures.
enum : uint32_t {
    ZIP_SIG_LOCAL        = 0x04034b50,  // local file header
    ZIP_SIG_CENTRAL      = 0x02014b50,  // central directory file header
    ZIP_SIG_END          = 0x06054b50,  // end of central directory record
    ZIP_SIG_END64        = 0x06064b50,  // ZIP64 end of central directory record
    ZIP_SIG_END64_LOC    = 0x07064b50,  // ZIP64 end of central directory locator
    ZIP_SIG_DESCRIPTOR   = 0x08074b50,  // optional data descriptor signature
};

// Local file header (fixed part; the name and the extra field follow).
enum {
    LFH_SIG = 0, LFH_VERSION = 4, LFH_FLAGS = 6, LFH_METHOD = 8, LFH_TIME = 10,
    LFH_DATE = 12, LFH_CRC = 14, LFH_CSIZE = 18, LFH_USIZE = 22, LFH_NAME_LEN = 26,
    LFH_EXTRA_LEN = 28, LFH_SIZE = 30,
};
static_assert(LFH_EXTRA_LEN + 2 == LFH_SIZE, "local header layout");

// Central directory file header (fixed part; name, extra field and comment follow).
enum {
    CDH_SIG = 0, CDH_MADE_BY = 4, CDH_VERSION = 6, CDH_FLAGS = 8, CDH_METHOD = 10,
    CDH_TIME = 12, CDH_DATE = 14, CDH_CRC = 16, CDH_CSIZE = 20, CDH_USIZE = 24,
    CDH_NAME_LEN = 28, CDH_EXTRA_LEN = 30, CDH_COMMENT_LEN = 32, CDH_DISK = 34,
    CDH_INT_ATTR = 36, CDH_EXT_ATTR = 38, CDH_OFFSET = 42, CDH_SIZE = 46,
};
static_assert(CDH_OFFSET + 4 == CDH_SIZE, "central header layout");

// End of central directory record (the archive comment follows).
enum {
    EOCD_SIG = 0, EOCD_DISK = 4, EOCD_CD_DISK = 6, EOCD_DISK_ENTRIES = 8,
    EOCD_ENTRIES = 10, EOCD_CD_SIZE = 12, EOCD_CD_OFFSET = 16, EOCD_COMMENT_LEN = 20,
    EOCD_SIZE = 22,
};
static_assert(EOCD_COMMENT_LEN + 2 == EOCD_SIZE, "end record layout");

// ZIP64 end of central directory record (version 1, no extensible data).
enum {
    EOCD64_SIG = 0, EOCD64_RECORD_SIZE = 4, EOCD64_MADE_BY = 12, EOCD64_VERSION = 14,
    EOCD64_DISK = 16, EOCD64_CD_DISK = 20, EOCD64_DISK_ENTRIES = 24, EOCD64_ENTRIES = 32,
    EOCD64_CD_SIZE = 40, EOCD64_CD_OFFSET = 48, EOCD64_SIZE = 56,
};
static_assert(EOCD64_CD_OFFSET + 8 == EOCD64_SIZE, "ZIP64 end record layout");

// ZIP64 end of central directory locator.
enum {
    LOC64_SIG = 0, LOC64_DISK = 4, LOC64_OFFSET = 8, LOC64_DISKS = 16, LOC64_SIZE = 20,
};
static_assert(LOC64_DISKS + 4 == LOC64_SIZE, "ZIP64 locator layout");

enum {
    ZIP_EXTRA_ZIP64   = 0x0001,  // extra field id of the ZIP64 sizes and offset
    ZIP_EXTRA_UNICODE_PATH = 0x7075,  // Info-ZIP's UTF-8 name beside a name in another coding
    ZIP_METHOD_STORED = 0,
    ZIP_METHOD_DEFLATED = 8,
    ZIP_FLAG_ENCRYPTED  = 0x0001,
    ZIP_FLAG_DEFLATE_MAX = 0x0002,  // deflate option bits: maximum compression
    ZIP_FLAG_DESCRIPTOR = 0x0008,   // sizes and CRC follow the data
    ZIP_FLAG_STRONG_ENCRYPTION = 0x0040,
    ZIP_FLAG_UTF8       = 0x0800,   // the name (and comment) is UTF-8
};

// The high byte of "version made by": the file system of the writer, which
// tells a reader how a name without the UTF-8 flag is coded.
enum {
    ZIP_HOST_FAT  = 0,   // MS-DOS and every tool that claims it: names in the OEM code page
    ZIP_HOST_UNIX = 3,
    ZIP_HOST_HPFS = 6,
    ZIP_HOST_NTFS = 11,
    ZIP_HOST_VFAT = 14,
};
// What this writer puts into "version made by": Windows NTFS, format 4.5.
// Not MS-DOS: Info-ZIP's unzip (6.0, Debian's too) reads every name of an
// MS-DOS entry in the OEM code page, the UTF-8 flag notwithstanding, and
// shows and writes every non-ASCII name garbled; for NTFS it converts only
// entries of version 5.0 and honours the flag.  The attributes are the DOS
// ones either way.
const uint32_t ZIP_MADE_BY = (ZIP_HOST_NTFS << 8) | 45;

const uint32_t ZIP_MAX32 = 0xffffffffu;  // a 32-bit field at this value defers to ZIP64
const uint16_t ZIP_MAX16 = 0xffffu;

inline void put16(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v; p[1] = (unsigned char)(v >> 8);
}
inline void put32(unsigned char* p, uint32_t v) {
    put16(p, v & 0xffff); put16(p + 2, v >> 16);
}
inline void put64(unsigned char* p, uint64_t v) {
    put32(p, (uint32_t)v); put32(p + 4, (uint32_t)(v >> 32));
}
inline uint32_t get16(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}
inline uint32_t get32(const unsigned char* p) {
    return get16(p) | (get16(p + 2) << 16);
}
inline uint64_t get64(const unsigned char* p) {
    return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32);
}

// Member names (zip_names.cpp).  Inside the program names are UTF-8.
//
// The name of a new member as it is stored, and its flag: plain ASCII as it
// is with no flag, any other well-formed UTF-8 as it is with
// ZIP_FLAG_UTF8.  ZIP_RESULT_PARAMETERS for a name that is not well-formed
// UTF-8: no reader could tell what it means, and it is never written as a
// guess.
int zip_name_flags(const std::string& name, uint32_t* flags);

// The UTF-8 form of a member's stored name, as Info-ZIP's unzip reads it:
//  - with ZIP_FLAG_UTF8 the bytes are UTF-8 (ZIP_RESULT_SEVERE when they
//    are not: such a name spells no file name);
//  - otherwise an Info-ZIP Unicode path field (0x7075, version 1) in extra,
//    whose CRC-32 matches the stored bytes, gives the name;
//  - otherwise an ASCII name is itself; a name from an MS-DOS, OS/2 or
//    Windows writer (made_by's high byte 0, 6, 11 or 14) is in code page
//    437; a name from any other writer (Unix above all, where Info-ZIP's zip
//    stores the UTF-8 bytes without the flag) is taken as it is when it is
//    well-formed UTF-8 and as code page 437 when not.
// Code page 437 defines all 256 bytes, so no name there is ever refused.
int zip_decode_name(const unsigned char* raw, size_t n, uint32_t flags, uint32_t made_by,
                    const unsigned char* extra, size_t extra_len, std::string& out);

// Writes why into options.refusal (cut at a character boundary) when the
// caller gave a buffer.
void zip_tell_refusal(const ZIP_OPTIONS& options, const std::string& why);

// The UTF-8 form of n bytes of code page 437 (0x00-0x7F as ASCII, the
// rest the IBM PC's letters, signs and box drawings).
std::string zip_cp437_to_utf8(const unsigned char* s, size_t n);

// File-system layer: the portable calls of support/files.h, which take
// UTF-8 names (the wide calls of the C runtime on Windows).

// What zip_stat found.
struct ZIP_FILE_INFO {
    bool exists;       // something is there
    bool is_dir;       // it is a directory (links followed, as for is_regular)
    bool is_regular;   // a regular file (after following links)
    uint64_t size;     // bytes, for regular files
    int64_t mtime;     // modification time, seconds since 1970
};
ZIP_FILE_INFO zip_stat(const std::string& path);

// Creates a directory and every missing parent; true when path is a
// directory afterwards.  With created given, the directories it made are
// appended there, outermost first.
bool zip_make_dirs(const std::string& path, std::vector<std::string>* created = nullptr);

// Absolute, lexically normalised form of path ('\\' read as '/', "." and
// ".." folded, against the current directory; with the Windows name rules
// on, a drive letter makes it absolute and ASCII case is folded); used to
// recognise the archive in its own file list.
std::string zip_absolute_path(const std::string& path);

// The C runtime's differences, one file per platform (zip_files_win.cpp,
// zip_files_posix.cpp).
// 64-bit seek and tell on stdio streams; seek returns 0 on success.
int zip_seek(FILE* f, uint64_t offset);
int64_t zip_tell(FILE* f);

// Cuts an open file to size bytes (after fflush); 0 on success.
int zip_truncate(FILE* f, uint64_t size);

// The local time of t (seconds since 1970) into *out, without the shared
// buffer of localtime; false when the C runtime cannot give it.
bool zip_local_time(int64_t t, struct tm* out);

// zip_windows_names' switch; its starting value is the platform's (on in
// the Windows build, off elsewhere).
extern std::atomic<bool> zip_windows_names_on;
