// Deflate of one chunk of a file with libdeflate, and the join that lets the
// chunks of a file, each compressed on its own, follow one another in one
// member's deflate stream.  Portable (libdeflate, zlib); internal to
// archive/zip_*.cpp, and used by its tests, its fuzz target and the
// benchmark.
//
// libdeflate compresses a whole buffer into one complete raw deflate stream:
// its last block is marked final (BFINAL), and nothing of an earlier chunk
// is its dictionary.  Such a stream is opened for a successor by clearing
// the final block's BFINAL bit and closing it with an empty stored block
// (3 header bits, padding to the byte, LEN 0 and NLEN 0xFFFF), so that it
// ends on a byte boundary, not final, where the next chunk's stream starts.
// Only the file's last chunk keeps its final block.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <vector>

struct libdeflate_compressor;

// The deflate level of packing, the one place it is chosen: the lowest
// level whose archives are no larger than Info-ZIP's zip -9's on both
// corpora of bench/zip_bench.sh (-L: whole archives as the container packs
// them, one thread, 15 cores, Debian's libdeflate 1.14; pigz -9 packs 15.7
// and 12.3 MB/s on one thread there):
//   level   mixed (290 MB)            large (426 MB)
//           MB/s   size / zip -9      MB/s   size / zip -9
//     4     118.4  1.0338             108.1  1.0334
//     5      99.6  1.0045              88.5  1.0014
//     6      84.7  0.9964              76.1  0.9941
//     7      58.5  0.9892              52.9  0.9875
//     8      32.1  0.9775              30.3  0.9775
//     9      25.1  0.9755              23.4  0.9757
// Level 5 is larger than zip -9 on both; 7 is 30 % slower for 0.7 %.
const int ZIP_DEFLATE_LEVEL = 6;

// The most bytes that opening a stream adds: the empty stored block's four
// bytes, and one more when the last byte has fewer than 3 bits free.
const size_t ZIP_JOIN_TAIL_MAX = 5;

// One thread's deflate state: a compressor of one level, and the inflate
// stream that finds a chunk's final block, each made on first use.
// zip_deflater_end, which its destructor calls, releases them.  Never
// shared between threads, never copied.
struct ZIP_DEFLATER;
void zip_deflater_end(ZIP_DEFLATER& d);
struct ZIP_DEFLATER {
    libdeflate_compressor* compressor = nullptr;  // allocated for `level` on first use
    int level = -1;                               // the compressor's level
    z_stream scan;                                // raw inflate, valid while scan_ready
    bool scan_ready = false;
    std::vector<unsigned char> junk;              // where the scan's inflated bytes go

    ZIP_DEFLATER() = default;
    ZIP_DEFLATER(const ZIP_DEFLATER&) = delete;
    ZIP_DEFLATER& operator=(const ZIP_DEFLATER&) = delete;
    ~ZIP_DEFLATER() { zip_deflater_end(*this); }
};

// Compresses data[0, n) at `level` (0 to 12; ZIP_DEFLATE_LEVEL for packing)
// into out, which has room for limit - 1 + ZIP_JOIN_TAIL_MAX bytes.  When
// `open`, the stream is opened for a successor (zip_deflate_open); otherwise
// it ends with its final block.  Returns ZIP_OK with *len the bytes written,
// which is less than limit; *len is 0 when the chunk does not come out
// smaller than limit bytes (or, which does not happen with a sound library,
// when its stream could not be opened): the caller then keeps the chunk's
// bytes as they are.  ZIP_RESULT_NO_MEMORY when no compressor could be had.
int zip_deflate_chunk(ZIP_DEFLATER& d, int level, const unsigned char* data, size_t n, bool open,
                      unsigned char* out, size_t limit, size_t* len);

// Opens a complete raw deflate stream, data[0, len), for a successor: finds
// its final block with zlib's inflate (Z_BLOCK stops at every block's end),
// clears that block's BFINAL bit and appends the empty stored block (4 or
// 5 bytes; data has room for cap bytes).  Returns the new length; 0 when
// data[0, len) is not exactly one complete deflate stream (bad data, bytes
// after its end, cut short), when cap is less than len + ZIP_JOIN_TAIL_MAX,
// or when the inflate stream cannot be had; data is then left as it was.
// *inflated, when not null, gets the bytes the stream inflates to.  Costs
// one inflate of the chunk, which the caller's benchmark measures.
size_t zip_deflate_open(ZIP_DEFLATER& d, unsigned char* data, size_t len, size_t cap, uint64_t* inflated);
