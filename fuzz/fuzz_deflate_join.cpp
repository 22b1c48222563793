// The join of separately deflated chunks (archive/zip_deflate.h), two ways:
//  - the input chooses a level and cuts (its first bytes), its rest is cut
//    into chunks there (empty ones too), each deflated with libdeflate and
//    every one but the last opened for its successor: the chunks joined in
//    order must inflate, with zlib and with libdeflate, to the rest's bytes;
//  - the whole input taken as a raw deflate stream: zip_deflate_open must
//    accept it exactly when zlib finds it one complete stream that ends at
//    its last byte, and then the opened stream followed by an empty final
//    block must inflate to what the input does; a refusal leaves it as it
//    was.
// A crash, a sanitizer report or a broken property is a finding.
#include "archive/zip_deflate.h"

#include <libdeflate.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> BYTES;

// Inflated bytes of a raw stream; complete: it ended at the last byte of data.
std::string inflate_all(const unsigned char* data, size_t n, bool* complete) {
    *complete = false;
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK) abort();
    std::string out;
    unsigned char buf[16384];
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = (uInt)n;
    int ret;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append((const char*)buf, sizeof buf - z.avail_out);
    } while (ret == Z_OK);
    *complete = ret == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

void fail(const char* what) {
    fprintf(stderr, "fuzz_deflate_join: %s\n", what);
    abort();
}

void chunks_join(const uint8_t* data, size_t size, ZIP_DEFLATER& d) {
    if (size < 2) return;
    int level = data[0] % 13;
    size_t nchunks = 1 + data[1] % 6;
    if (size < 2 + nchunks) return;
    const uint8_t* weights = data + 2;
    const unsigned char* rest = data + 2 + nchunks;
    size_t len = size - 2 - nchunks;
    unsigned total = 0;
    for (size_t i = 0; i < nchunks; i++) total += weights[i];

    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) fail("no compressor");
    BYTES stream;
    size_t at = 0;
    for (size_t i = 0; i < nchunks; i++) {
        bool last = i + 1 == nchunks;
        size_t n = last ? len - at : (total ? len * weights[i] / total : len / nchunks);
        if (n > len - at) n = len - at;
        BYTES out(libdeflate_deflate_compress_bound(c, n) + ZIP_JOIN_TAIL_MAX);
        size_t got = libdeflate_deflate_compress(c, rest + at, n, out.data(), out.size() - ZIP_JOIN_TAIL_MAX);
        if (got == 0) fail("libdeflate did not fit its own bound");
        if (!last) {
            uint64_t inflated = 0;
            got = zip_deflate_open(d, out.data(), got, out.size(), &inflated);
            if (got == 0) fail("a stream of libdeflate was not opened");
            if (inflated != n) fail("the opened stream's inflated size is not the chunk's");
        }
        stream.insert(stream.end(), out.begin(), out.begin() + (long)got);
        at += n;
    }
    libdeflate_free_compressor(c);

    bool complete;
    std::string back = inflate_all(stream.data(), stream.size(), &complete);
    if (!complete || back.size() != len || memcmp(back.data(), rest, len) != 0) fail("zlib does not inflate the join to the chunks");
    libdeflate_decompressor* x = libdeflate_alloc_decompressor();
    std::string out(len, '\0');
    size_t in_used = 0, out_got = 0;
    libdeflate_result r = libdeflate_deflate_decompress_ex(x, stream.data(), stream.size(), &out[0], len, &in_used, &out_got);
    libdeflate_free_decompressor(x);
    if (r != LIBDEFLATE_SUCCESS || in_used != stream.size() || out_got != len || memcmp(out.data(), rest, len) != 0)
        fail("libdeflate does not inflate the join to the chunks");
}

void open_any(const uint8_t* data, size_t size, ZIP_DEFLATER& d) {
    bool complete;
    std::string want = inflate_all(data, size, &complete);
    BYTES b(data, data + size);
    b.resize(size + ZIP_JOIN_TAIL_MAX, 0x5a);
    BYTES before = b;
    uint64_t inflated = 0;
    size_t n = zip_deflate_open(d, b.data(), size, b.size(), &inflated);
    if (n == 0) {
        if (b != before) fail("a refused stream was changed");
        if (complete && size > 0) fail("a complete stream was refused");
        return;
    }
    if (!complete) fail("what is no complete stream was opened");
    if (n != size + 4 && n != size + 5) fail("the tail is not 4 or 5 bytes");
    if (inflated != want.size()) fail("the inflated size is not the stream's");
    b.resize(n);
    static const unsigned char final_empty[] = {0x01, 0x00, 0x00, 0xff, 0xff};
    b.insert(b.end(), final_empty, final_empty + sizeof final_empty);
    std::string back = inflate_all(b.data(), b.size(), &complete);
    if (!complete || back != want) fail("the opened stream does not inflate as it did");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ZIP_DEFLATER d;  // reused, as a packing thread reuses its own
    chunks_join(data, size, d);
    open_any(data, size, d);
    return 0;
}
