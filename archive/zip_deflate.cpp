// libdeflate's deflate for the container's chunks, and the join of
// complete deflate streams (see zip_deflate.h).
#include "archive/zip_deflate.h"

#include <libdeflate.h>
#include <string.h>

#include "archive/zip.h"

namespace {

// Inflated bytes are thrown away: only the block boundaries count.  A
// buffer beyond the 32 KiB window saves calls, not work.
const size_t JUNK_SIZE = 64 * 1024;

}  // namespace

void zip_deflater_end(ZIP_DEFLATER& d) {
    if (d.compressor) libdeflate_free_compressor(d.compressor);
    d.compressor = nullptr;
    d.level = -1;
    if (d.scan_ready) inflateEnd(&d.scan);
    d.scan_ready = false;
    std::vector<unsigned char>().swap(d.junk);
}

size_t zip_deflate_open(ZIP_DEFLATER& d, unsigned char* data, size_t len, size_t cap, uint64_t* inflated) {
    if (inflated) *inflated = 0;
    if (len == 0 || cap < len || cap - len < ZIP_JOIN_TAIL_MAX) return 0;
    // zlib counts in uInt; a chunk of the container is far below 4 GiB, and
    // anything longer is not a stream this opens.
    if (len > 0xffffffffu) return 0;
    if (!d.scan_ready) {
        memset(&d.scan, 0, sizeof d.scan);
        if (inflateInit2(&d.scan, -15) != Z_OK) return 0;
        d.scan_ready = true;
    } else if (inflateReset(&d.scan) != Z_OK) {
        return 0;
    }
    if (d.junk.size() != JUNK_SIZE) d.junk.resize(JUNK_SIZE);
    z_stream& s = d.scan;
    s.next_in = data;
    s.avail_in = (uInt)len;

    // Where the header of the block being inflated starts: byte and bit
    // (deflate fills bytes from the least significant bit up).
    size_t header_byte = 0;
    unsigned header_bit = 0;
    uint64_t out = 0;
    unsigned free_bits = 0;
    for (;;) {
        s.next_out = d.junk.data();
        s.avail_out = (uInt)d.junk.size();
        int ret = inflate(&s, Z_BLOCK);
        out += d.junk.size() - s.avail_out;
        // The final block's end comes back as a block boundary (below)
        // before Z_STREAM_END; an error, or input that ran out, is no
        // complete stream.
        if (ret != Z_OK) return 0;
        // data_type: the unused bits of the last byte taken (0 to 7 at a
        // boundary), +64 once the final block's header is read, +128 right
        // after a block's end code.
        int type = s.data_type;
        if (!(type & 128)) continue;  // the output was full: more of the same block
        size_t used = (size_t)(s.next_in - data);
        unsigned bits = (unsigned)type & 7;
        if (type & 64) {
            // The final block ended; read its free bits now: once the
            // stream is ended zlib drops them and reports 0.
            if (used != len) return 0;  // bytes after the stream
            free_bits = bits;
            break;
        }
        // Another block follows; its header starts at the first unused bit.
        if (bits) {
            header_byte = used - 1;
            header_bit = 8 - bits;
        } else {
            header_byte = used;
            header_bit = 0;
        }
        if (header_byte >= len) return 0;  // a boundary at the very end, but no final block before it
    }
    // The final block's header is the last one found; its first bit is BFINAL.
    if (!(data[header_byte] >> header_bit & 1)) return 0;
    data[header_byte] &= (unsigned char)~(1u << header_bit);
    // The empty stored block: its 3 header bits (not final, type 00) go into
    // the last byte's free bits when they fit, else into a byte of their own,
    // and the padding to the byte boundary is zeros.
    size_t n = len;
    if (free_bits) data[n - 1] &= (unsigned char)((1u << (8 - free_bits)) - 1);
    if (free_bits < 3) data[n++] = 0;
    data[n++] = 0x00;
    data[n++] = 0x00;
    data[n++] = 0xff;
    data[n++] = 0xff;
    if (inflated) *inflated = out;
    return n;
}

int zip_deflate_chunk(ZIP_DEFLATER& d, int level, const unsigned char* data, size_t n, bool open,
                      unsigned char* out, size_t limit, size_t* len) {
    *len = 0;
    if (!d.compressor || d.level != level) {
        if (d.compressor) libdeflate_free_compressor(d.compressor);
        d.compressor = libdeflate_alloc_compressor(level);
        d.level = d.compressor ? level : -1;
        if (!d.compressor) return ZIP_RESULT_NO_MEMORY;
    }
    if (limit < 2) return ZIP_OK;  // nothing is smaller than one byte
    // Less than limit bytes, before the join's tail: libdeflate gives 0
    // when the stream does not fit.
    size_t c = libdeflate_deflate_compress(d.compressor, data, n, out, limit - 1);
    if (c == 0) return ZIP_OK;
    if (open) {
        uint64_t inflated = 0;
        size_t joined = zip_deflate_open(d, out, c, limit - 1 + ZIP_JOIN_TAIL_MAX, &inflated);
        // A stream that does not inflate to the chunk is never written:
        // the chunk's own bytes always are right.
        if (joined == 0 || inflated != n || joined >= limit) return ZIP_OK;
        c = joined;
    }
    *len = c;
    return ZIP_OK;
}
