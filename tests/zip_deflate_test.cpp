// Tests of the chunk join (archive/zip_deflate.h): complete deflate streams
// of every kind of ending, opened for a successor and followed by others,
// must inflate as one stream to the chunks' bytes in order, with zlib and
// with libdeflate; what is not exactly one complete stream is refused and
// left as it was.
#include "archive/zip_deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "archive/zip.h"

namespace {

typedef std::vector<unsigned char> BYTES;

// Bits in deflate's order: from the least significant bit of each byte up.
struct BIT_WRITER {
    BYTES out;
    unsigned used = 8;  // bits used of the last byte
    void bit(unsigned b) {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        out.back() |= (unsigned char)((b & 1) << used++);
    }
    void bits(uint32_t v, int n) {  // header fields and extra bits: least significant first
        for (int i = 0; i < n; i++) bit(v >> i);
    }
    void code(uint32_t c, int n) {  // Huffman codes: most significant first
        for (int i = n - 1; i >= 0; i--) bit(c >> i);
    }
};

// One final block of the fixed codes holding `text`: literals 0-143 take 8
// bits, 144-255 take 9, so the count of the latter sets the bits left free
// in the last byte: (8 - (2 + high) % 8) % 8, with 3 header and 7 end bits.
// Those bits are padding, which a reader ignores: zeros, or ones when
// `ones_after`.
BYTES fixed_block(const std::string& text, bool ones_after = false) {
    BIT_WRITER w;
    w.bits(1, 1);  // BFINAL
    w.bits(1, 2);  // BTYPE 01: fixed codes
    for (unsigned char c : text) {
        if (c < 144) w.code(0x30 + c, 8);
        else w.code(0x190 + (c - 144), 9);
    }
    w.code(0, 7);  // end of block
    while (ones_after && w.used < 8) w.bit(1);
    return w.out;
}

// A final stored block of `text` (at most 65535 bytes), which ends on a byte.
BYTES stored_block(const std::string& text) {
    BYTES b = {1, (unsigned char)text.size(), (unsigned char)(text.size() >> 8), (unsigned char)~text.size(),
               (unsigned char)(~text.size() >> 8)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

BYTES libdeflate_stream(const std::string& text, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    EXPECT_NE(c, nullptr);
    BYTES out(libdeflate_deflate_compress_bound(c, text.size()));
    out.resize(libdeflate_deflate_compress(c, text.data(), text.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    EXPECT_GT(out.size(), 0u);
    return out;
}

// zlib's raw stream of text in two flushed halves and a final empty block:
// its final block holds nothing and follows others.
BYTES zlib_stream_with_empty_final_block(const std::string& text) {
    z_stream z = {};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    BYTES out(deflateBound(&z, (uLong)text.size()) + 64);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    size_t half = text.size() / 2;
    z.next_in = (Bytef*)text.data();
    z.avail_in = (uInt)half;
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    z.avail_in = (uInt)(text.size() - half);
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string text_of(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "step " + std::to_string(rng() % 1000) + " residual 0." + std::to_string(rng() % 99991) + "\n";
    s.resize(n);
    return s;
}
std::string noise_of(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

// What zlib's raw inflate makes of one stream that must end exactly at the
// end of data; "<bad>" when it fails or does not.
std::string zlib_inflate(const BYTES& data) {
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK) return "<bad>";
    std::string out;
    unsigned char buf[65536];
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    int ret;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append((const char*)buf, sizeof buf - z.avail_out);
    } while (ret == Z_OK);
    bool whole = ret == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : "<bad>";
}

// The same with libdeflate's decompressor, which must take all of data.
std::string libdeflate_inflate(const BYTES& data, size_t size) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::string out(size, '\0');
    size_t in_used = 0, out_got = 0;
    libdeflate_result r =
        libdeflate_deflate_decompress_ex(d, data.data(), data.size(), &out[0], out.size(), &in_used, &out_got);
    libdeflate_free_decompressor(d);
    return r == LIBDEFLATE_SUCCESS && in_used == data.size() && out_got == size ? out : "<bad>";
}

// One complete stream with what it inflates to, and how many bits its last
// byte has free (-1: not known to the test).
struct CHUNK_CASE {
    const char* name;
    BYTES stream;
    std::string text;
    int free_bits;
};

std::vector<CHUNK_CASE> chunk_cases() {
    std::string high;  // bytes of 9-bit codes
    for (int i = 0; i < 8; i++) high += (char)(200 + i);
    std::string big_text = text_of((1u << 20) + 333, 1);
    std::string noise = noise_of(70000, 2);
    return {
        {"an empty chunk (libdeflate)", libdeflate_stream("", 6), "", -1},
        {"one byte (libdeflate)", libdeflate_stream("x", 6), "x", -1},
        {"one byte, 6 bits free", fixed_block("x"), "x", 6},
        {"a chunk ending on a byte", fixed_block("abc" + high.substr(0, 6)), "abc" + high.substr(0, 6), 0},
        {"1 bit free", fixed_block("abc" + high.substr(0, 5)), "abc" + high.substr(0, 5), 1},
        {"2 bits free", fixed_block("abc" + high.substr(0, 4)), "abc" + high.substr(0, 4), 2},
        {"3 bits free: the header just fits", fixed_block("abc" + high.substr(0, 3)), "abc" + high.substr(0, 3), 3},
        {"7 bits free", fixed_block(high.substr(0, 7)), high.substr(0, 7), 7},
        {"7 bits free, padded with ones", fixed_block(high.substr(0, 7), true), high.substr(0, 7), 7},
        {"2 bits free, padded with ones", fixed_block("abc" + high.substr(0, 4), true), "abc" + high.substr(0, 4), 2},
        {"an empty fixed block", fixed_block(""), "", 6},
        {"a stored chunk", stored_block("stored bytes"), "stored bytes", 0},
        {"an empty stored chunk", stored_block(""), "", 0},
        {"noise, which libdeflate stores", libdeflate_stream(noise, 6), noise, 0},
        {"libdeflate level 0: stored blocks only", libdeflate_stream(big_text.substr(0, 100000), 0),
         big_text.substr(0, 100000), 0},
        {"a MiB of text in several blocks, level 6", libdeflate_stream(big_text, 6), big_text, -1},
        {"a MiB of text in several blocks, level 12", libdeflate_stream(big_text, 12), big_text, -1},
        {"an empty final block after others (zlib)", zlib_stream_with_empty_final_block(big_text.substr(0, 50000)),
         big_text.substr(0, 50000), -1},
    };
}

// The stream opened for a successor; fails the test when it is refused.
BYTES opened(ZIP_DEFLATER& d, const BYTES& stream, uint64_t* inflated) {
    BYTES b = stream;
    b.resize(stream.size() + ZIP_JOIN_TAIL_MAX);
    size_t n = zip_deflate_open(d, b.data(), stream.size(), b.size(), inflated);
    EXPECT_GT(n, 0u);
    b.resize(n);
    return b;
}

}  // namespace

TEST(zip_deflate, every_kind_of_chunk_end_joins_into_one_stream) {
    ZIP_DEFLATER d;
    std::vector<CHUNK_CASE> cases = chunk_cases();
    ASSERT_EQ(zlib_inflate(fixed_block("abc" + std::string(6, (char)200))), "abc" + std::string(6, (char)200))
        << "the test's own fixed block";
    for (const CHUNK_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zlib_inflate(c.stream), c.text) << "the case itself";
        uint64_t inflated = 0;
        BYTES open = opened(d, c.stream, &inflated);
        EXPECT_EQ(inflated, c.text.size());
        // Four bytes of LEN and NLEN, and one more when the 3 header bits
        // do not fit into the last byte.
        if (c.free_bits >= 0) {
            EXPECT_EQ(open.size(), c.stream.size() + (c.free_bits < 3 ? 5 : 4));
        }
        EXPECT_TRUE(open.size() == c.stream.size() + 4 || open.size() == c.stream.size() + 5);
        EXPECT_EQ(std::vector<unsigned char>(open.end() - 4, open.end()), (BYTES{0, 0, 0xff, 0xff}));

        // Before every other case, after every other case, and before itself.
        for (const CHUNK_CASE& other : cases) {
            SCOPED_TRACE(std::string("with ") + other.name);
            BYTES joined = open;
            joined.insert(joined.end(), other.stream.begin(), other.stream.end());
            std::string want = c.text + other.text;
            EXPECT_TRUE(zlib_inflate(joined) == want) << "zlib, this chunk first";
            EXPECT_TRUE(libdeflate_inflate(joined, want.size()) == want) << "libdeflate, this chunk first";
            BYTES before = opened(d, other.stream, nullptr);
            before.insert(before.end(), c.stream.begin(), c.stream.end());
            EXPECT_TRUE(zlib_inflate(before) == other.text + c.text) << "zlib, this chunk last";
        }
        BYTES twice = open;
        twice.insert(twice.end(), open.begin(), open.end());
        twice.insert(twice.end(), c.stream.begin(), c.stream.end());
        EXPECT_TRUE(zlib_inflate(twice) == c.text + c.text + c.text) << "three in a row";
    }
}

TEST(zip_deflate, what_is_not_one_complete_stream_is_refused_and_left_alone) {
    ZIP_DEFLATER d;
    BYTES whole = libdeflate_stream(text_of(200000, 3), 6);
    BYTES open_one = opened(d, whole, nullptr);
    BYTES stored = stored_block("abc");
    struct {
        const char* name;
        BYTES data;
        size_t extra_room;  // beyond the data
    } cases[] = {
        {"nothing", {}, ZIP_JOIN_TAIL_MAX},
        {"cut short by a byte", BYTES(whole.begin(), whole.end() - 1), ZIP_JOIN_TAIL_MAX},
        {"cut in half", BYTES(whole.begin(), whole.begin() + whole.size() / 2), ZIP_JOIN_TAIL_MAX},
        {"a byte after the end", [&] { BYTES b = whole; b.push_back(0); return b; }(), ZIP_JOIN_TAIL_MAX},
        {"a stream already opened (no final block)", open_one, ZIP_JOIN_TAIL_MAX},
        {"a stored block whose NLEN lies", [&] { BYTES b = stored; b[3] ^= 1; return b; }(), ZIP_JOIN_TAIL_MAX},
        {"reserved block type 11", {0x07, 0x00}, ZIP_JOIN_TAIL_MAX},
        {"no room for the tail", whole, ZIP_JOIN_TAIL_MAX - 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        BYTES b = c.data;
        b.resize(c.data.size() + c.extra_room, 0xa5);
        BYTES before = b;
        uint64_t inflated = 12345;
        EXPECT_EQ(zip_deflate_open(d, b.data(), c.data.size(), b.size(), &inflated), 0u);
        EXPECT_TRUE(b == before) << "the data was changed";
        EXPECT_EQ(inflated, 0u);
    }
    // The deflater is still good after the refusals.
    EXPECT_GT(opened(d, whole, nullptr).size(), whole.size());
}

// The chunk compression as packing calls it: open streams join, the last one
// ends the stream, and what does not come out smaller than the limit is
// left to the caller (0).
TEST(zip_deflate, chunks_compressed_for_packing_join_and_fall_back_when_deflate_does_not_help) {
    ZIP_DEFLATER d;
    std::string text = text_of(3 * 1000003, 4);
    std::vector<std::string> parts = {"", "x", text.substr(0, 1000003), text.substr(1000003, 1000003),
                                      text.substr(2000006)};
    BYTES stream;
    std::string want;
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string& p = parts[i];
        bool last = i + 1 == parts.size();
        // A limit above the chunk's size, so that even the empty and the
        // one-byte chunk come out deflated.
        size_t limit = p.size() + 16;
        BYTES out(limit - 1 + ZIP_JOIN_TAIL_MAX);
        size_t len = 99;
        ASSERT_EQ(zip_deflate_chunk(d, ZIP_DEFLATE_LEVEL, (const unsigned char*)p.data(), p.size(), !last, out.data(),
                                    limit, &len),
                  ZIP_OK);
        ASSERT_GT(len, 0u) << "part " << i;
        ASSERT_LT(len, limit) << "part " << i;
        stream.insert(stream.end(), out.begin(), out.begin() + (long)len);
        want += p;
    }
    EXPECT_TRUE(zlib_inflate(stream) == want);

    // Noise does not come out smaller than itself, nor does anything under a
    // limit of one byte.
    std::string noise = noise_of(100000, 5);
    BYTES out(noise.size() - 1 + ZIP_JOIN_TAIL_MAX);
    size_t len = 99;
    ASSERT_EQ(zip_deflate_chunk(d, ZIP_DEFLATE_LEVEL, (const unsigned char*)noise.data(), noise.size(), true,
                                out.data(), noise.size(), &len),
              ZIP_OK);
    EXPECT_EQ(len, 0u);
    len = 99;
    ASSERT_EQ(zip_deflate_chunk(d, ZIP_DEFLATE_LEVEL, (const unsigned char*)"aaaa", 4, false, out.data(), 1, &len),
              ZIP_OK);
    EXPECT_EQ(len, 0u);
    // A level libdeflate does not have is no memory to be had.
    EXPECT_EQ(zip_deflate_chunk(d, 13, (const unsigned char*)"aaaa", 4, false, out.data(), 4, &len),
              ZIP_RESULT_NO_MEMORY);
    zip_deflater_end(d);
}
