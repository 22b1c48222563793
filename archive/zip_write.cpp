// Archive creation: the listed files under their bare names, deflated with
// libdeflate (archive/zip_deflate.h) on the worker threads the caller allows.
//
// Every file is cut into chunks of CHUNK_SIZE bytes (the boundaries depend
// on the file's size only).  A worker compresses one chunk on its own into a
// complete raw deflate stream and, unless it is the file's last chunk, opens
// that stream for its successor: the final block's BFINAL bit cleared, an
// empty stored block after it, so that it ends on a byte boundary.  The
// chunks of one file joined in order are then one valid deflate stream, which
// only the last chunk ends.  Nothing of a chunk is the next one's dictionary
// (libdeflate takes none), which costs little at 1 MiB a chunk.  The chunks'
// CRC-32s are joined with crc32_combine.  The writer (the calling thread)
// writes the chunks strictly in list and chunk order, so the archive's bytes
// are the same for any number of threads.  Workers run at most
// SLOTS_PER_THREAD chunks per thread ahead of the writer, which bounds memory
// (see zip_create in zip.h for the figures).
//
// Before a chunk is deflated, a quick scan (incompressible) estimates what
// deflate could save on it at most.  A chunk on which that is too little to
// matter (already compressed data) is not deflated but kept raw: the writer
// writes it as it is while every chunk of the file so far was raw (a file
// that is raw throughout becomes a stored member, at the cost of a copy),
// and otherwise as deflate stored blocks inside the member's deflate stream.
// Which chunks are raw depends on their bytes only, never on the threads.
#include "archive/zip.h"
#include "archive/zip_deflate.h"
#include "archive/zip_format.h"

#include <algorithm>
#include <condition_variable>
#include <math.h>
#include <mutex>
#include <thread>
#include <string.h>
#include <time.h>
#include <libdeflate.h>
#include <zlib.h>

#include "support/files.h"
#include "support/utf8.h"

namespace {

const uint32_t CHUNK_SIZE = 1u << 20;
const uint32_t DICT_SIZE = 32768;  // deflate's window: how far back a repeat counts
const int SLOTS_PER_THREAD = 2;
const int MAX_THREADS = 64;
const uint32_t STORED_BLOCK_MAX = 65535;  // data bytes of one deflate stored block

// One file of the archive.
struct PACK_MEMBER {
    std::string path;        // as listed, to open it
    std::string name;        // bare name in the archive, UTF-8
    uint32_t name_flags;     // ZIP_FLAG_UTF8 for a name that is not plain ASCII, else 0
    uint64_t size;           // bytes, from stat before packing
    uint32_t dos_time;       // modification time, DOS format
    uint32_t dos_date;       // modification date, DOS format
    size_t first_job;        // its first chunk in PACKER::jobs
    size_t njobs;            // number of chunks (0 for an empty file)
    uint64_t header_offset;  // where its local header starts
    uint64_t csize;          // bytes of member data written
    uint32_t crc;            // CRC-32 of the file's bytes
    uint16_t method;         // ZIP_METHOD_STORED or ZIP_METHOD_DEFLATED
    bool zip64_local;        // the local header carries ZIP64 sizes
};

// One chunk of one file.
struct PACK_JOB {
    size_t member;     // index into the member list
    uint64_t offset;   // first byte of the chunk in the file
    uint32_t length;   // bytes in the chunk
    bool last;         // the file's last chunk: the deflate stream ends here
};

// The result of one job; job j uses slots[j % slots.size()].
struct PACK_SLOT {
    std::vector<unsigned char> out;  // the chunk's deflate stream, or its raw bytes when raw
    uint32_t crc;                    // CRC-32 of the chunk's raw bytes
    int result;                      // 0 or a ZIP_RESULT_ code
    bool raw;                        // out holds the chunk's bytes: deflate would not make them smaller
    bool done;                       // out, crc, result and raw are set (guarded by lock)
};

struct PACKER {
    void (*worker_start)() = nullptr;    // ZIP_OPTIONS::worker_start, or null
    int level = ZIP_DEFLATE_LEVEL;       // libdeflate's level
    std::vector<PACK_MEMBER> members;
    std::vector<PACK_JOB> jobs;
    std::vector<PACK_SLOT> slots;
    std::mutex lock;                     // guards next_job, consumed, stop and slot.done
    std::condition_variable job_done;    // a slot became done
    std::condition_variable space;       // consumed grew, or stop was set
    size_t next_job = 0;                 // first job not yet claimed
    size_t consumed = 0;                 // jobs written by the writer
    bool stop = false;                   // the writer gave up
    int threads_worked = 0;              // workers that compressed at least one chunk (guarded by lock)
    bool writer_worked = false;          // the writer compressed a chunk itself (no worker started); writer only
};

// The scan of incompressible: deflate's literals are coded per block (of
// 5000 symbols and more in libdeflate, which chooses where blocks end), so
// the byte histogram is taken per ENTROPY_WINDOW, which errs towards
// deflating: a histogram of fewer bytes underrates the entropy.  Its repeats are strings
// of 4 bytes up to the window's 32 KiB back and of 3 bytes up to 4 KiB back
// (a 3-byte match farther away costs about as many bits as its literals).
// One hash table of last positions, keyed by 3 bytes, serves both.  Positions
// are entered every INSERT_STEP bytes and looked up every LOOKUP_STEP bytes,
// two steps without a common factor: every repeat of 23 bytes or more is
// found at least once, a shorter one with a chance in proportion to its
// length, so that the count, weighted by the product of the steps, comes out
// as if every position had been looked up; and the table costs a fifth of
// what every position would.
const size_t ENTROPY_WINDOW = 16384;
const int HASH_BITS = 16;
const uint32_t NEAR3 = 4096;
const size_t INSERT_STEP = 4;
const size_t LOOKUP_STEP = 5;

// Last positions of 3-byte strings, kept by one thread across its chunks.
struct SCAN_TABLES {
    std::vector<uint32_t> seen;  // 1 << HASH_BITS entries
    uint32_t base = 0;           // entries at most base belong to earlier chunks
};

// One deflater, input buffer and scan table per compressing thread.
struct COMPRESSOR {
    ZIP_DEFLATER deflater;
    std::vector<unsigned char> in;  // the chunk's bytes
    SCAN_TABLES scan;               // incompressible's tables
};

void compressor_end(COMPRESSOR& c) {
    zip_deflater_end(c.deflater);
}

// Four bytes as one number, for hashing and comparing only: one load in
// the machine's byte order (on a big-endian machine the scan's 3-byte
// strings are the last three of the four, which serves as well).
inline uint32_t load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// What Huffman coding of the bytes of one window could save at most, in
// bytes: the window's length less its order-0 entropy.  A histogram of few
// bytes underrates the entropy, so the figure errs high.
double literal_savings(const uint32_t* counts, size_t n) {
    if (n == 0) return 0;
    double bits = 0;
    for (int c = 0; c < 256; c++)
        if (counts[c]) bits += counts[c] * log2((double)n / counts[c]);
    return (8.0 * (double)n - bits) / 8.0;
}

// True when deflate could not make data[0, n) smaller by even half a percent,
// by an estimate that errs towards deflating: the literal savings of each
// window, plus one byte for every position whose next 4 bytes occurred up to
// 32 KiB before and two for every other position whose next 3 bytes occurred
// up to 4 KiB before (deflate saves less: a match costs bits of its own, and
// its last positions extend past it), each found position standing for
// INSERT_STEP * LOOKUP_STEP positions.  The table misses some repeats; the
// weights and the margin to the 1 % below which a file may be stored make up
// for them.  The histograms come first and stop at the first window that puts
// the estimate over the bound, so that text and most binary data cost a look
// at 16 KiB; data that deflate cannot shrink is read twice, which is still
// far cheaper than deflating it.
bool incompressible(const unsigned char* data, size_t n, SCAN_TABLES& t) {
    double bound = (double)n / 200;
    double saved = 0;
    for (size_t start = 0; start < n; start += ENTROPY_WINDOW) {
        size_t end = std::min(n, start + ENTROPY_WINDOW);
        // Four histograms, so that runs of one byte value do not make each
        // count wait for the one before.
        uint32_t counts[4][256];
        memset(counts, 0, sizeof counts);
        size_t i = start;
        for (; i + 4 <= end; i += 4) {
            counts[0][data[i]]++;
            counts[1][data[i + 1]]++;
            counts[2][data[i + 2]]++;
            counts[3][data[i + 3]]++;
        }
        for (; i < end; i++) counts[0][data[i]]++;
        for (int c = 0; c < 256; c++) counts[0][c] += counts[1][c] + counts[2][c] + counts[3][c];
        saved += literal_savings(counts[0], end - start);
        if (saved > bound) return false;
    }

    // Entries hold base + position + 1, so that an entry of an earlier call
    // (at most base) is no candidate and the table needs no clearing per
    // chunk; only when base runs out of 32 bits is it cleared.  n is at
    // most CHUNK_SIZE.
    const size_t entries = (size_t)1 << HASH_BITS;
    if (t.seen.size() != entries || t.base > 0xf0000000u) {
        t.seen.assign(entries, 0);
        t.base = 0;
    }
    uint32_t* last = t.seen.data();
    const uint32_t base = t.base;
    t.base += (uint32_t)n + 1;
    auto slot_of = [](uint32_t v3) { return (v3 * 2654435761u) >> (32 - HASH_BITS); };
    auto insert = [&](size_t i) { last[slot_of(load32(data + i) & 0xffffff)] = base + (uint32_t)i + 1; };
    // 1 or 2 for a repeat at i, else 0.  Without branches on the outcome,
    // which is a coin toss on such data: a candidate that is none (an entry
    // of an earlier chunk, or too far back) is replaced by i itself, which
    // matches at distance 0 and so counts for nothing.
    auto lookup = [&](size_t i) -> uint32_t {
        uint32_t v = load32(data + i);
        uint32_t v3 = v & 0xffffff;
        uint32_t c = last[slot_of(v3)];
        size_t p = c > base ? c - base - 1 : i;
        size_t d = i - p;
        p = d <= DICT_SIZE ? p : i;
        d = i - p;
        uint32_t w = load32(data + p);
        uint32_t far4 = (uint32_t)(d - 1 < DICT_SIZE) & (uint32_t)(w == v);
        uint32_t near3 = (uint32_t)(d - 1 < NEAR3) & (uint32_t)((w & 0xffffff) == v3);
        return far4 | ((near3 & (far4 ^ 1)) << 1);
    };
    const size_t end4 = n >= 4 ? n - 3 : 0;  // positions with 4 bytes ahead
    // Periods of INSERT_STEP * LOOKUP_STEP = 20 from the chunk's start:
    // entries at +0, +4, ... +16, lookups at +0, +5, +10 and +15, each after
    // the entries before it and before the entry of its own position.
    static_assert(INSERT_STEP == 4 && LOOKUP_STEP == 5, "the unrolled steps below");
    const double weight = (double)(INSERT_STEP * LOOKUP_STEP);
    uint64_t repeats = 0;
    size_t i = 0;
    size_t check = ENTROPY_WINDOW;
    for (; i + 20 <= end4; i += 20) {
        repeats += lookup(i);
        insert(i);
        insert(i + 4);
        repeats += lookup(i + 5);
        insert(i + 8);
        repeats += lookup(i + 10);
        insert(i + 12);
        repeats += lookup(i + 15);
        insert(i + 16);
        if (i >= check) {
            check += ENTROPY_WINDOW;
            if (saved + (double)repeats * weight > bound) return false;
        }
    }
    for (; i < end4; i += LOOKUP_STEP) repeats += lookup(i);
    return saved + (double)repeats * weight <= bound;
}

// Reads the chunk and compresses it into the slot.
int compress_chunk(const PACK_MEMBER& m, const PACK_JOB& job, int level, COMPRESSOR& c, PACK_SLOT& slot) {
    if (c.in.size() < CHUNK_SIZE) c.in.resize(CHUNK_SIZE);
    FILE* f = open_path(m.path.c_str(), "rb");
    if (!f) return ZIP_RESULT_READ;
    bool read_ok = zip_seek(f, job.offset) == 0 && fread(c.in.data(), 1, job.length, f) == job.length;
    fclose(f);
    if (!read_ok) return ZIP_RESULT_READ;  // unreadable, or shorter than when it was listed
    const unsigned char* data = c.in.data();
    slot.crc = libdeflate_crc32(0, data, job.length);
    // libdeflate sees the chunk alone, and so does the estimate.
    if (incompressible(data, job.length, c.scan)) {
        slot.out.assign(data, data + job.length);
        slot.raw = true;
        return ZIP_OK;
    }

    // Deflate that does not make the chunk smaller is not kept: the raw
    // bytes cost no more (in stored blocks 5 bytes per 64 KiB, which
    // deflate spends as well).
    slot.out.resize(job.length - 1 + ZIP_JOIN_TAIL_MAX);
    size_t len = 0;
    int r = zip_deflate_chunk(c.deflater, level, data, job.length, !job.last, slot.out.data(), job.length, &len);
    if (r != ZIP_OK) return r;
    if (len == 0) {
        slot.out.assign(data, data + job.length);
        slot.raw = true;
    } else {
        slot.out.resize(len);
    }
    return ZIP_OK;
}

void run_job(PACKER& p, COMPRESSOR& c, size_t j) {
    PACK_SLOT& slot = p.slots[j % p.slots.size()];
    slot.raw = false;
    const PACK_JOB& job = p.jobs[j];
    slot.result = compress_chunk(p.members[job.member], job, p.level, c, slot);
    std::lock_guard<std::mutex> g(p.lock);
    slot.done = true;
    p.job_done.notify_all();
}

void worker_main(PACKER* p) {
    if (p->worker_start) p->worker_start();
    COMPRESSOR c;
    size_t ran = 0;
    for (;;) {
        size_t j;
        {
            std::unique_lock<std::mutex> g(p->lock);
            p->space.wait(g, [p] {
                return p->stop || p->next_job >= p->jobs.size() ||
                       p->next_job < p->consumed + p->slots.size();
            });
            if (p->stop || p->next_job >= p->jobs.size()) break;
            j = p->next_job++;
        }
        run_job(*p, c, j);
        ran++;
    }
    compressor_end(c);
    // Counted here, not at the start: a worker that found every chunk taken
    // did nothing, and the log must not name it.
    if (ran > 0) {
        std::lock_guard<std::mutex> g(p->lock);
        p->threads_worked++;
    }
}

// Waits until job j (always the oldest unwritten one) is done.  The writer
// compresses only without workers (none could be started): it is the
// caller's thread, which keeps the caller's priority, and the workers
// alone are the CPU the caller allowed.
PACK_SLOT& wait_job(PACKER& p, COMPRESSOR& c, size_t j, bool alone) {
    PACK_SLOT& slot = p.slots[j % p.slots.size()];
    bool mine = false;
    if (alone) {
        std::unique_lock<std::mutex> g(p.lock);
        if (p.next_job == j) {
            p.next_job++;
            mine = true;
        }
    }
    if (mine) {
        run_job(p, c, j);
        p.writer_worked = true;
    }
    std::unique_lock<std::mutex> g(p.lock);
    p.job_done.wait(g, [&slot] { return slot.done; });
    return slot;
}

void release_job(PACKER& p, size_t j) {
    std::lock_guard<std::mutex> g(p.lock);
    p.slots[j % p.slots.size()].done = false;
    p.consumed = j + 1;
    p.space.notify_all();
}

// DOS date and time (local time, 2-second steps) of a modification time;
// times before 1980 become 1980-01-01 00:00:00, after 2107 the last DOS time.
void dos_time_of(int64_t mtime, uint32_t* dos_time, uint32_t* dos_date) {
    struct tm tm;
    bool ok = zip_local_time(mtime, &tm);
    if (!ok || tm.tm_year < 80) {
        *dos_time = 0;
        *dos_date = (1 << 5) | 1;
        return;
    }
    if (tm.tm_year > 207) {
        *dos_time = (23 << 11) | (59 << 5) | 29;
        *dos_date = (127 << 9) | (12 << 5) | 31;
        return;
    }
    *dos_time = ((uint32_t)tm.tm_hour << 11) | ((uint32_t)tm.tm_min << 5) | ((uint32_t)tm.tm_sec / 2);
    *dos_date = ((uint32_t)(tm.tm_year - 80) << 9) | ((uint32_t)(tm.tm_mon + 1) << 5) | (uint32_t)tm.tm_mday;
}

std::string bare_name(const std::string& path) {
    bool windows = zip_windows_names();
    size_t cut = 0;
    for (size_t i = 0; i < path.size(); i++) {
        char ch = path[i];
        bool sep = ch == '/' || ch == '\\';
        // "C:name" names a file in drive C's current directory.
        if (windows && ch == ':') sep = true;
        if (sep) cut = i + 1;
    }
    return path.substr(cut);
}

uint32_t version_needed(const PACK_MEMBER& m, bool zip64) {
    if (zip64) return 45;
    return m.method == ZIP_METHOD_DEFLATED ? 20 : 10;
}

// The local header of m as it stands (sizes and CRC as far as known).
std::vector<unsigned char> local_header(const PACK_MEMBER& m) {
    size_t extra = m.zip64_local ? 20 : 0;
    std::vector<unsigned char> h(LFH_SIZE + m.name.size() + extra, 0);
    put32(&h[LFH_SIG], ZIP_SIG_LOCAL);
    put16(&h[LFH_VERSION], version_needed(m, m.zip64_local));
    put16(&h[LFH_FLAGS], (m.method == ZIP_METHOD_DEFLATED ? ZIP_FLAG_DEFLATE_MAX : 0) | m.name_flags);
    put16(&h[LFH_METHOD], m.method);
    put16(&h[LFH_TIME], m.dos_time);
    put16(&h[LFH_DATE], m.dos_date);
    put32(&h[LFH_CRC], m.crc);
    put32(&h[LFH_CSIZE], m.zip64_local ? ZIP_MAX32 : (uint32_t)m.csize);
    put32(&h[LFH_USIZE], m.zip64_local ? ZIP_MAX32 : (uint32_t)m.size);
    put16(&h[LFH_NAME_LEN], (uint32_t)m.name.size());
    put16(&h[LFH_EXTRA_LEN], (uint32_t)extra);
    memcpy(&h[LFH_SIZE], m.name.data(), m.name.size());
    if (extra) {
        unsigned char* x = &h[LFH_SIZE + m.name.size()];
        put16(x, ZIP_EXTRA_ZIP64);
        put16(x + 2, 16);
        put64(x + 4, m.size);
        put64(x + 12, m.csize);
    }
    return h;
}

void append_central_header(std::vector<unsigned char>& cd, const PACK_MEMBER& m, bool force64) {
    bool big_usize = force64 || m.size >= ZIP_MAX32;
    bool big_csize = force64 || m.csize >= ZIP_MAX32;
    bool big_offset = force64 || m.header_offset >= ZIP_MAX32;
    size_t extra_fields = (size_t)big_usize + big_csize + big_offset;
    size_t extra = extra_fields ? 4 + 8 * extra_fields : 0;
    size_t at = cd.size();
    cd.resize(at + CDH_SIZE + m.name.size() + extra, 0);
    unsigned char* h = &cd[at];
    bool zip64 = extra_fields > 0 || m.zip64_local;
    put32(h + CDH_SIG, ZIP_SIG_CENTRAL);
    put16(h + CDH_MADE_BY, ZIP_MADE_BY);  // NTFS (DOS attributes), format version 4.5
    put16(h + CDH_VERSION, version_needed(m, zip64));
    put16(h + CDH_FLAGS, (m.method == ZIP_METHOD_DEFLATED ? ZIP_FLAG_DEFLATE_MAX : 0) | m.name_flags);
    put16(h + CDH_METHOD, m.method);
    put16(h + CDH_TIME, m.dos_time);
    put16(h + CDH_DATE, m.dos_date);
    put32(h + CDH_CRC, m.crc);
    put32(h + CDH_CSIZE, big_csize ? ZIP_MAX32 : (uint32_t)m.csize);
    put32(h + CDH_USIZE, big_usize ? ZIP_MAX32 : (uint32_t)m.size);
    put16(h + CDH_NAME_LEN, (uint32_t)m.name.size());
    put16(h + CDH_EXTRA_LEN, (uint32_t)extra);
    put32(h + CDH_EXT_ATTR, 0x20);  // the DOS "archive" attribute of a plain file
    put32(h + CDH_OFFSET, big_offset ? ZIP_MAX32 : (uint32_t)m.header_offset);
    memcpy(h + CDH_SIZE, m.name.data(), m.name.size());
    if (extra) {
        unsigned char* x = h + CDH_SIZE + m.name.size();
        put16(x, ZIP_EXTRA_ZIP64);
        put16(x + 2, (uint32_t)(8 * extra_fields));
        x += 4;
        if (big_usize) { put64(x, m.size); x += 8; }
        if (big_csize) { put64(x, m.csize); x += 8; }
        if (big_offset) { put64(x, m.header_offset); }
    }
}

bool write_all(FILE* f, const void* p, size_t n) {
    return n == 0 || fwrite(p, 1, n, f) == n;
}

// Rewrites a multi-chunk member whose deflate output was not smaller as
// stored data at data_start, re-reading the file.  The CRC must come out as
// it did while compressing, or the file changed underneath.
int store_member(FILE* out, uint64_t data_start, PACK_MEMBER& m, std::vector<unsigned char>& buf) {
    if (zip_seek(out, data_start) != 0) return ZIP_RESULT_WRITE;
    FILE* in = open_path(m.path.c_str(), "rb");
    if (!in) return ZIP_RESULT_READ;
    int result = ZIP_OK;
    uint32_t crc = 0;
    uint64_t left = m.size;
    buf.resize(CHUNK_SIZE);
    while (left > 0) {
        size_t n = left < CHUNK_SIZE ? (size_t)left : CHUNK_SIZE;
        if (fread(buf.data(), 1, n, in) != n) { result = ZIP_RESULT_READ; break; }
        crc = (uint32_t)crc32(crc, buf.data(), (uInt)n);
        if (!write_all(out, buf.data(), n)) { result = ZIP_RESULT_WRITE; break; }
        left -= n;
    }
    fclose(in);
    if (result == ZIP_OK && crc != m.crc) result = ZIP_RESULT_READ;
    m.csize = m.size;
    m.method = ZIP_METHOD_STORED;
    return result;
}

// Writes n bytes (n > 0) as deflate stored blocks of at most
// STORED_BLOCK_MAX bytes each, starting on a byte boundary of the stream, as
// every chunk does; the last block is the stream's final one when `final`.
// Adds the bytes written to *csize.  False when writing fails.
bool write_stored_blocks(FILE* out, const unsigned char* data, size_t n, bool final, uint64_t* csize) {
    while (n > 0) {
        uint32_t len = n < STORED_BLOCK_MAX ? (uint32_t)n : STORED_BLOCK_MAX;
        // The three header bits (BFINAL, BTYPE 00) and the padding to the
        // byte boundary make one byte; LEN and its complement follow.
        unsigned char h[5];
        h[0] = final && len == n ? 1 : 0;
        put16(h + 1, len);
        put16(h + 3, ~len & 0xffff);
        if (!write_all(out, h, sizeof h) || !write_all(out, data, len)) return false;
        *csize += sizeof h + len;
        data += len;
        n -= len;
    }
    return true;
}

// A member whose chunks so far were raw went out as plain bytes; a deflated
// chunk follows, so those bytes are rewritten at data_start as stored blocks
// (non-final), re-read from the file chunk by chunk as their chunks framed
// them.  *csize becomes the framed length.  The CRC of what is read must be
// crc, or the file changed underneath.
int frame_raw_prefix(FILE* out, uint64_t data_start, const PACK_MEMBER& m, uint64_t length, uint32_t crc,
                     std::vector<unsigned char>& buf, uint64_t* csize) {
    if (zip_seek(out, data_start) != 0) return ZIP_RESULT_WRITE;
    FILE* in = open_path(m.path.c_str(), "rb");
    if (!in) return ZIP_RESULT_READ;
    int result = ZIP_OK;
    uint32_t got = 0;
    uint64_t left = length;
    *csize = 0;
    buf.resize(CHUNK_SIZE);
    while (left > 0) {
        size_t n = left < CHUNK_SIZE ? (size_t)left : CHUNK_SIZE;
        if (fread(buf.data(), 1, n, in) != n) { result = ZIP_RESULT_READ; break; }
        got = (uint32_t)crc32(got, buf.data(), (uInt)n);
        if (!write_stored_blocks(out, buf.data(), n, false, csize)) { result = ZIP_RESULT_WRITE; break; }
        left -= n;
    }
    fclose(in);
    if (result == ZIP_OK && got != crc) result = ZIP_RESULT_READ;
    return result;
}

// Collects the members from the list: see zip_create for what is passed over.
// A name that no member can hold is described in why.
int plan_members(const std::string& archive, const std::vector<std::string>& files, bool force64,
                 PACKER& p, std::string& why) {
    std::string archive_abs = zip_absolute_path(archive);
    for (const std::string& path : files) {
        if (zip_absolute_path(path) == archive_abs) continue;  // zip never adds its own archive
        ZIP_FILE_INFO info = zip_stat(path);
        if (!info.exists) return ZIP_RESULT_READ;
        if (info.is_dir) continue;  // bare names hold no directories
        if (!info.is_regular) return ZIP_RESULT_READ;
        PACK_MEMBER m = {};
        m.path = path;
        m.name = bare_name(path);
        if (m.name.empty() || m.name.size() > ZIP_MAX16) return ZIP_RESULT_PARAMETERS;
        if (zip_name_flags(m.name, &m.name_flags) != ZIP_OK) {
            why = "the name of " + utf8_printable(path) + " is not UTF-8: no ZIP entry can hold it";
            return ZIP_RESULT_PARAMETERS;
        }
        m.size = info.size;
        dos_time_of(info.mtime, &m.dos_time, &m.dos_date);
        m.zip64_local = force64 || m.size >= ZIP_MAX32;
        p.members.push_back(m);
    }
    if (p.members.empty()) return ZIP_RESULT_NOTHING;
    // Two files with one bare name cannot both be held (quadratic work is
    // avoided by sorting indices).
    std::vector<size_t> order(p.members.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&p](size_t a, size_t b) { return p.members[a].name < p.members[b].name; });
    for (size_t i = 1; i < order.size(); i++)
        if (p.members[order[i]].name == p.members[order[i - 1]].name) return ZIP_RESULT_PARAMETERS;

    for (size_t i = 0; i < p.members.size(); i++) {
        PACK_MEMBER& m = p.members[i];
        m.first_job = p.jobs.size();
        for (uint64_t off = 0; off < m.size; off += CHUNK_SIZE) {
            uint64_t left = m.size - off;
            PACK_JOB job = {i, off, left < CHUNK_SIZE ? (uint32_t)left : CHUNK_SIZE, left <= CHUNK_SIZE};
            p.jobs.push_back(job);
        }
        m.njobs = p.jobs.size() - m.first_job;
        m.method = m.njobs ? ZIP_METHOD_DEFLATED : ZIP_METHOD_STORED;
    }
    return ZIP_OK;
}

// Writes every member, the central directory and the end records; *size
// gets the archive's length.  alone: no worker runs, the writer compresses
// itself.
int write_archive(FILE* out, PACKER& p, COMPRESSOR& own, bool force64, bool alone, uint64_t* size,
                  bool (*stopped)()) {
    uint64_t pos = 0;
    uint64_t high_water = 0;  // the file's length so far
    std::vector<unsigned char> buf;
    for (PACK_MEMBER& m : p.members) {
        if (stopped && stopped()) return ZIP_RESULT_STOPPED;
        m.header_offset = pos;
        std::vector<unsigned char> h = local_header(m);
        uint64_t data_start = pos + h.size();
        bool patch = m.njobs > 1;
        if (m.njobs == 1) {
            // Header and data in one go: the whole result is at hand.
            PACK_SLOT& slot = wait_job(p, own, m.first_job, alone);
            if (slot.result != ZIP_OK) return slot.result;
            m.crc = slot.crc;
            m.csize = slot.out.size();
            if (slot.raw) m.method = ZIP_METHOD_STORED;
            h = local_header(m);
            if (!write_all(out, h.data(), h.size()) || !write_all(out, slot.out.data(), slot.out.size()))
                return ZIP_RESULT_WRITE;
            release_job(p, m.first_job);
        } else {
            if (!write_all(out, h.data(), h.size())) return ZIP_RESULT_WRITE;
        }
        // While every chunk so far was raw, the bytes go out plain: the
        // member may yet be stored.  The first deflated chunk frames them.
        bool all_raw = true;
        for (size_t k = 0; patch && k < m.njobs; k++) {
            if (stopped && stopped()) return ZIP_RESULT_STOPPED;
            size_t j = m.first_job + k;
            const PACK_JOB& job = p.jobs[j];
            PACK_SLOT& slot = wait_job(p, own, j, alone);
            if (slot.result != ZIP_OK) return slot.result;
            if (!slot.raw && all_raw && k > 0) {
                int r = frame_raw_prefix(out, data_start, m, job.offset, m.crc, buf, &m.csize);
                if (r != ZIP_OK) return r;
            }
            if (!slot.raw) all_raw = false;
            m.crc = k == 0 ? slot.crc : (uint32_t)crc32_combine(m.crc, slot.crc, job.length);
            if (slot.raw && !all_raw) {
                if (!write_stored_blocks(out, slot.out.data(), slot.out.size(), job.last, &m.csize))
                    return ZIP_RESULT_WRITE;
            } else {
                m.csize += slot.out.size();
                if (!write_all(out, slot.out.data(), slot.out.size())) return ZIP_RESULT_WRITE;
            }
            release_job(p, j);
        }
        if (patch && all_raw) {
            m.method = ZIP_METHOD_STORED;  // m.csize == m.size: written as it is
        } else if (patch && m.csize >= m.size) {
            high_water = std::max(high_water, data_start + m.csize);
            int r = store_member(out, data_start, m, buf);
            if (r != ZIP_OK) return r;
        }
        pos = data_start + m.csize;
        high_water = std::max(high_water, pos);
        if (patch) {
            h = local_header(m);
            if (zip_seek(out, m.header_offset) != 0 || !write_all(out, h.data(), h.size()) ||
                zip_seek(out, pos) != 0)
                return ZIP_RESULT_WRITE;
        }
    }

    std::vector<unsigned char> cd;
    for (const PACK_MEMBER& m : p.members) append_central_header(cd, m, force64);
    uint64_t cd_offset = pos;
    uint64_t cd_size = cd.size();
    uint64_t count = p.members.size();
    bool big_count = force64 || count >= ZIP_MAX16;
    bool big_size = force64 || cd_size >= ZIP_MAX32;
    bool big_offset = force64 || cd_offset >= ZIP_MAX32;
    if (big_count || big_size || big_offset) {
        unsigned char e[EOCD64_SIZE + LOC64_SIZE] = {};
        put32(e + EOCD64_SIG, ZIP_SIG_END64);
        put64(e + EOCD64_RECORD_SIZE, EOCD64_SIZE - 12);
        put16(e + EOCD64_MADE_BY, 45);
        put16(e + EOCD64_VERSION, 45);
        put64(e + EOCD64_DISK_ENTRIES, count);
        put64(e + EOCD64_ENTRIES, count);
        put64(e + EOCD64_CD_SIZE, cd_size);
        put64(e + EOCD64_CD_OFFSET, cd_offset);
        unsigned char* l = e + EOCD64_SIZE;
        put32(l + LOC64_SIG, ZIP_SIG_END64_LOC);
        put64(l + LOC64_OFFSET, cd_offset + cd_size);
        put32(l + LOC64_DISKS, 1);
        cd.insert(cd.end(), e, e + sizeof e);
    }
    unsigned char e[EOCD_SIZE] = {};
    put32(e + EOCD_SIG, ZIP_SIG_END);
    put16(e + EOCD_DISK_ENTRIES, big_count ? ZIP_MAX16 : (uint32_t)count);
    put16(e + EOCD_ENTRIES, big_count ? ZIP_MAX16 : (uint32_t)count);
    put32(e + EOCD_CD_SIZE, big_size ? ZIP_MAX32 : (uint32_t)cd_size);
    put32(e + EOCD_CD_OFFSET, big_offset ? ZIP_MAX32 : (uint32_t)cd_offset);
    cd.insert(cd.end(), e, e + sizeof e);
    if (!write_all(out, cd.data(), cd.size())) return ZIP_RESULT_WRITE;
    pos += cd.size();
    // A member rewritten as stored may have left longer data behind it.
    if (high_water > pos && zip_truncate(out, pos) != 0) return ZIP_RESULT_WRITE;
    *size = pos;
    return ZIP_OK;
}

}  // namespace

int zip_create(const std::string& archive, const std::vector<std::string>& files,
               const ZIP_OPTIONS& options) {
    if (options.stats) *options.stats = ZIP_STATS();
    PACKER p;
    std::string why;
    int result = plan_members(archive, files, options.force_zip64, p, why);
    if (!why.empty()) zip_tell_refusal(options, why);
    if (result != ZIP_OK) return result;

    FILE* out = open_path(archive.c_str(), "wb");
    if (!out) return ZIP_RESULT_CREATE;
    setvbuf(out, nullptr, _IOFBF, 1 << 20);

    int threads = options.threads > 0 ? options.threads : zip_core_count();
    if (threads > MAX_THREADS) threads = MAX_THREADS;
    // No more workers than chunks: none when every file is empty.
    if ((size_t)threads > p.jobs.size()) threads = (int)p.jobs.size();
    p.slots.resize((size_t)threads * SLOTS_PER_THREAD + 2);
    p.worker_start = options.worker_start;
    if (options.level >= 1 && options.level <= 12) p.level = options.level;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        // std::thread reports a failed start only by throwing; with fewer
        // workers the rest share the work, and with none the writer
        // compresses everything itself.
        try {
            workers.emplace_back(worker_main, &p);
        } catch (...) {
            break;
        }
    }
    COMPRESSOR own;
    uint64_t archive_size = 0;
    result = write_archive(out, p, own, options.force_zip64, workers.empty(), &archive_size, options.stopped);
    {
        std::lock_guard<std::mutex> g(p.lock);
        p.stop = true;
        p.space.notify_all();
    }
    for (std::thread& t : workers) t.join();
    compressor_end(own);
    if (fclose(out) != 0 && result == ZIP_OK) result = ZIP_RESULT_WRITE;
    if (result != ZIP_OK) {
        remove_path(archive.c_str());
        return result;
    }
    if (options.stats) {
        // Read after the join: the workers' counts are final.
        ZIP_STATS& st = *options.stats;
        st.members = p.members.size();
        for (const PACK_MEMBER& m : p.members) st.bytes += m.size;
        st.archive_bytes = archive_size;
        st.threads = p.threads_worked + (p.writer_worked ? 1 : 0);
    }
    return ZIP_OK;
}
