// Tests of the ZIP container and quorl_zip: round trips, the front end's
// edge cases, damaged and hostile archives, and (native tree) archives
// exchanged with Info-ZIP's zip and unzip.
#include "archive/zip.h"
#include "archive/zip_deflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"
#include "tests/zip_craft.h"

namespace fs = std::filesystem;

namespace {

const size_t MIB = 1u << 20;

std::string read_file(const fs::path& p) { return read_whole_file(p.string(), "<missing>"); }

// write_whole_file, with the folders on the way made first.
void put_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    write_whole_file(p.string(), data);
}

// Deterministic contents: text that compresses well, bytes that do not.
std::string text_bytes(size_t n, unsigned seed) {
    std::string s;
    std::mt19937 rng(seed);
    while (s.size() < n)
        s += "2026-12-22 02:58:" + std::to_string(rng() % 60) + " worker " + std::to_string(rng() % 16) +
             " step " + std::to_string(s.size()) + " residual 0." + std::to_string(rng() % 100000) + "\n";
    s.resize(n);
    return s;
}
std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

// A fresh directory per test, removed afterwards, as a path for the
// std::filesystem operators.
struct TempDir {
    TEMP_DIR made{"zip_test"};
    fs::path path{made.dir()};
    std::string str(const std::string& rel) const { return (path / rel).string(); }
};

// Every regular file under root, relative, with its bytes.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back({fs::relative(e.path(), root).generic_u8string(), read_whole_file(e.path().u8string(), "<missing>")});
    std::sort(out.begin(), out.end());
    return out;
}

// The names in dir, UTF-8.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> s;
    for (auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().u8string());
    return s;
}

RAW_ENTRY own(const std::string& name, const std::string& data) { return RAW_ENTRY{{name, data}, "", -1, -1}; }
RAW_ENTRY sharing(const std::string& name, const std::string& data, int k) { return RAW_ENTRY{{name, data}, "", k, -1}; }
RAW_ENTRY pointing_at(const std::string& name, const std::string& data, long long at) {
    return RAW_ENTRY{{name, data}, "", -1, at};
}
RAW_ENTRY named_locally(const std::string& name, const std::string& data, const std::string& local) {
    return RAW_ENTRY{{name, data}, local, -1, -1};
}
// A member whose name is flagged as UTF-8 when it is not plain ASCII, as a
// writer of this time stores it.
RAW_MEMBER flagged(const std::string& name, const std::string& data) {
    RAW_MEMBER m{name, data};
    for (char c : name)
        if ((unsigned char)c >= 0x80) m.flags = 0x800;
    return m;
}

// Files of every size class around the chunk boundaries: empty, tiny,
// several chunks that compress, several that do not (stored), exactly one
// chunk and one byte more, and a file whose chunks are incompressible,
// compressible and incompressible again (a deflate stream with stored
// blocks written before and after deflated ones).
std::vector<std::pair<std::string, std::string>> sample_files() {
    return {
        {"empty.dat", ""},
        {"tiny.txt", "hello\n"},
        {"log.txt", text_bytes(3 * MIB + 12345, 1)},
        {"noise.bin", random_bytes(2 * MIB + 77, 2)},
        {"one_chunk.txt", text_bytes(MIB, 3)},
        {"chunk_plus_one.txt", text_bytes(MIB + 1, 4)},
        {"small_noise.bin", random_bytes(5000, 5)},
        {"mixed.bin", random_bytes(2 * MIB + 5, 6) + text_bytes(MIB, 7) + random_bytes(MIB + 600000, 8)},
    };
}

std::vector<std::string> write_sample(const TempDir& t, const std::string& sub) {
    std::vector<std::string> paths;
    for (auto& f : sample_files()) {
        put_file(t.path / sub / f.first, f.second);
        paths.push_back(t.str(sub + "/" + f.first));
    }
    return paths;
}

// One entry of an archive's central directory (no ZIP64, no comment).
struct CD_ENTRY {
    std::string name;
    unsigned method;
    uint64_t csize;
    uint64_t usize;
    unsigned flags;    // general purpose bits
    unsigned made_by;  // "version made by": host in the high byte
    size_t offset;     // of the local header
};
uint64_t get(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | (unsigned char)b.at(at + i);
    return v;
}
std::vector<CD_ENTRY> central_directory(const std::string& zip) {
    std::vector<CD_ENTRY> out;
    if (zip.size() < 22) return out;
    size_t eocd = zip.size() - 22;
    size_t count = (size_t)get(zip, eocd + 10, 2);
    size_t p = (size_t)get(zip, eocd + 16, 4);
    for (size_t i = 0; i < count; i++) {
        size_t n = (size_t)get(zip, p + 28, 2), extra = (size_t)get(zip, p + 30, 2), comment = (size_t)get(zip, p + 32, 2);
        out.push_back({zip.substr(p + 46, n), (unsigned)get(zip, p + 10, 2), get(zip, p + 20, 4), get(zip, p + 24, 4),
                       (unsigned)get(zip, p + 8, 2), (unsigned)get(zip, p + 4, 2), (size_t)get(zip, p + 42, 4)});
        p += 46 + n + extra + comment;
    }
    return out;
}

// What one deflate stream of the container's engine and level makes of
// data: the size that decides whether a member may be stored.
size_t deflated_size(const std::string& data) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(ZIP_DEFLATE_LEVEL);
    EXPECT_NE(c, nullptr);
    if (!c) return 0;
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(c, data.size()));
    size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
    EXPECT_GT(n, 0u);
    libdeflate_free_compressor(c);
    return n;
}

// Archive bytes of the sample packed with the given options.
std::string pack_sample(const TempDir& t, const ZIP_OPTIONS& options, const std::string& name) {
    std::vector<std::string> paths = write_sample(t, "src");
    int r = zip_create(t.str(name), paths, options);
    EXPECT_EQ(r, 0) << name;
    return read_file(t.path / name);
}

}  // namespace

TEST(zip, round_trip_through_quorl_zip_into_a_listed_directory) {
    TempDir t;
    std::vector<std::string> paths = write_sample(t, "src");
    ASSERT_EQ(quorl_zip(ZIP_IT, t.str("a.zip"), &paths), 0);
    std::vector<std::string> dir = {t.str("out")};
    ASSERT_EQ(quorl_zip(UNZIP_IT, t.str("a.zip"), &dir), 0);
    auto want = sample_files();
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(tree_of(t.path / "out") == want) << "extracted tree differs from the packed files";
    // The incompressible files are stored: the archive is not much larger than them.
    uint64_t total = 0;
    for (auto& f : want) total += f.second.size();
    EXPECT_LT(fs::file_size(t.path / "a.zip"), total);
}

TEST(zip, archive_bytes_do_not_depend_on_thread_count) {
    TempDir t;
    std::string base;
    std::vector<std::string> paths = write_sample(t, "src");  // once: the times go into the archive
    for (int threads : {1, 2, 3, 4, 8, 0}) {  // 0: one per core
        ZIP_OPTIONS o = {};
        o.threads = threads;
        std::string name = "t" + std::to_string(threads) + ".zip";
        ASSERT_EQ(zip_create(t.str(name), paths, o), 0);
        std::string bytes = read_file(t.path / name);
        if (base.empty()) base = bytes;
        EXPECT_TRUE(bytes == base) << "threads=" << threads << " gave " << bytes.size() << " bytes, 1 thread "
                                   << base.size();
    }
}

TEST(zip, thread_count_follows_nthreads_then_ncpus_then_the_cores) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        int nthreads;
        double ncpus;
        int cores;
        int want;
    } cases[] = {
        {0, 0, 8, 8},      // nothing given: every core
        {2, 0, 8, 2},      // --nthreads
        {2, 6, 8, 2},      // --nthreads before the init data
        {12, 0, 8, 8},     // never more than the cores
        {0, 3, 8, 3},      // the init data's ncpus
        {0, 2.5, 8, 2},    // a fraction counts down
        {0, 0.25, 8, 1},   // but never to no thread
        {0, 12, 8, 8},
        {0, 1e300, 8, 8},  // a huge figure stays a figure of cores
        {0, inf, 8, 8},
        {0, nan, 8, 8},    // not a number: not set
        {0, -1, 8, 8},
        {-3, 4, 8, 4},     // an --nthreads that is no count: not given
        {0, 0, 1, 1},
        {4, 0, 1, 1},
        {0, 0, 0, 1},      // cores unknown: one
    };
    for (auto& c : cases)
        EXPECT_EQ(zip_thread_count(c.nthreads, c.ncpus, c.cores), c.want)
            << "nthreads " << c.nthreads << ", ncpus " << c.ncpus << ", cores " << c.cores;
    EXPECT_GE(zip_core_count(), 1);
}

// The threads that called the start hook: the workers.
std::mutex hook_lock;
std::set<std::thread::id> hook_threads;
void record_worker() {
    std::lock_guard<std::mutex> g(hook_lock);
    hook_threads.insert(std::this_thread::get_id());
}

TEST(zip, every_worker_calls_the_start_hook_and_the_caller_is_none_of_them) {
    TempDir t;
    std::vector<std::string> paths = write_sample(t, "src");  // more chunks and files than threads
    for (int threads : {1, 3}) {
        ZIP_OPTIONS o = {};
        o.threads = threads;
        o.worker_start = record_worker;
        hook_threads.clear();
        std::string name = "h" + std::to_string(threads) + ".zip";
        ASSERT_EQ(zip_create(t.str(name), paths, o), 0);
        EXPECT_EQ(hook_threads.size(), (size_t)threads) << "packing with " << threads;
        EXPECT_EQ(hook_threads.count(std::this_thread::get_id()), 0u) << "packing with " << threads;
        hook_threads.clear();
        ASSERT_EQ(zip_extract(t.str(name), t.str("out" + std::to_string(threads)), o), 0);
        EXPECT_EQ(hook_threads.size(), (size_t)threads) << "unpacking with " << threads;
        EXPECT_EQ(hook_threads.count(std::this_thread::get_id()), 0u) << "unpacking with " << threads;
    }
}

// The figures for the runner's log: members, bytes, the archive's size and
// the threads that really worked.  The container starts no more workers
// than there are chunks (packing) or files (unpacking), and a worker that
// found nothing left to take is not counted.
TEST(zip, stats_count_members_bytes_and_the_threads_that_worked) {
    TempDir t;
    put_file(t.path / "tiny/a.txt", "a tiny output, 29 bytes long\n");
    put_file(t.path / "empty/e1.dat", "");
    put_file(t.path / "empty/e2.dat", "");
    std::vector<std::string> sample = write_sample(t, "sample");  // 8 files, 17 chunks
    uint64_t sample_bytes = 0;
    for (auto& f : sample_files()) sample_bytes += f.second.size();
    struct {
        const char* name;
        std::vector<std::string> files;
        int threads;          // allowed
        uint64_t bytes;
        int pack_min, pack_max;      // threads that worked
        int unpack_min, unpack_max;
    } cases[] = {
        {"tiny", {t.str("tiny/a.txt")}, 8, 29, 1, 1, 1, 1},
        // Nothing to compress, but two files to create.
        {"only_empty_files", {t.str("empty/e1.dat"), t.str("empty/e2.dat")}, 8, 0, 0, 0, 1, 2},
        {"sample_one_thread", sample, 1, sample_bytes, 1, 1, 1, 1},
        {"sample_four_threads", sample, 4, sample_bytes, 2, 4, 2, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZIP_STATS st;
        memset(&st, 0xee, sizeof st);  // the call must set every field
        ZIP_OPTIONS o = {};
        o.threads = c.threads;
        o.stats = &st;
        std::string zip = t.str(std::string(c.name) + ".zip");
        ASSERT_EQ(zip_create(zip, c.files, o), 0);
        EXPECT_EQ(st.members, c.files.size());
        EXPECT_EQ(st.bytes, c.bytes);
        EXPECT_EQ(st.archive_bytes, fs::file_size(zip));
        EXPECT_GE(st.threads, c.pack_min) << "packing";
        EXPECT_LE(st.threads, c.pack_max) << "packing";

        memset(&st, 0xee, sizeof st);
        ASSERT_EQ(zip_extract(zip, t.str(std::string("out_") + c.name), o), 0);
        EXPECT_EQ(st.members, c.files.size());
        EXPECT_EQ(st.bytes, c.bytes);
        EXPECT_EQ(st.archive_bytes, fs::file_size(zip));
        EXPECT_GE(st.threads, c.unpack_min) << "unpacking";
        EXPECT_LE(st.threads, c.unpack_max) << "unpacking";
    }

    // Directory entries are members; only files are written.
    put_file(t.path / "dirs.zip", craft_zip({{"d/", ""}, {"d/f.txt", "four"}}));
    ZIP_STATS st = {};
    ZIP_OPTIONS o = {};
    o.threads = 8;
    o.stats = &st;
    std::vector<std::string> into = {t.str("out_dirs")};
    ASSERT_EQ(quorl_zip(UNZIP_IT, t.str("dirs.zip"), &into, o), 0);
    EXPECT_EQ(st.members, 2u);
    EXPECT_EQ(st.bytes, 4u);
    EXPECT_EQ(st.threads, 1);

    // A failed call leaves zeros, also where quorl_zip refuses by itself.
    for (int op : {ZIP_IT, UNZIP_IT}) {
        memset(&st, 0xee, sizeof st);
        std::vector<std::string> none;
        EXPECT_NE(quorl_zip(op, t.str("no_such.zip"), &none, o), 0);
        EXPECT_EQ(st.members, 0u) << op;
        EXPECT_EQ(st.bytes, 0u) << op;
        EXPECT_EQ(st.archive_bytes, 0u) << op;
        EXPECT_EQ(st.threads, 0) << op;
    }
    EXPECT_STREQ(zip_result_text(12), "no file to add");
    EXPECT_STREQ(zip_result_text(-7), "unknown result");
}

// Data that deflate cannot shrink is stored; data that it shrinks by more
// than 1 % never is, however close to incompressible it looks.
TEST(zip, only_members_deflate_cannot_shrink_are_stored) {
    std::mt19937 rng(40);
    // Bytes drawn from fewer than 256 values: only Huffman coding gains.
    auto few_values = [&rng](size_t n, unsigned values) {
        std::string s(n, '\0');
        for (char& c : s) c = (char)(rng() % values);
        return s;
    };
    // Random bytes where every `every` bytes a string of 1 KiB from 20 KiB
    // before comes again: only matches gain.
    auto sparse_repeats = [](size_t n, unsigned seed, size_t every) {
        std::string s = random_bytes(n, seed);
        for (size_t at = every; at + 1024 <= n; at += every) s.replace(at, 1024, s, at - 20480, 1024);
        return s;
    };
    // Deflated text: what an output that is already compressed looks like.
    auto compressed = [](size_t n) {
        std::string text = text_bytes(5 * n, 41);
        z_stream z = {};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&z, (uLong)text.size()), '\0');
        z.next_in = (Bytef*)text.data();
        z.avail_in = (uInt)text.size();
        z.next_out = (Bytef*)&out[0];
        z.avail_out = (uInt)out.size();
        deflate(&z, Z_FINISH);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        return out.substr(0, n);
    };
    struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"random.bin", random_bytes(3 * MIB + 9, 42)},
        {"random_small.bin", random_bytes(300000, 43)},
        {"deflated.gz", compressed(2 * MIB + 100)},   // libdeflate saves some 0.02 %: either way
        {"values230.bin", few_values(3 * MIB, 230)},  // deflate saves some 1.4 %
        {"values250.bin", few_values(2 * MIB, 250)},  // some 0.3 %: either way
        {"repeats.bin", sparse_repeats(3 * MIB, 44, 40960)},   // some 2.3 %
        {"repeats_far.bin", sparse_repeats(3 * MIB, 46, 81920)},  // some 1.2 %
        {"text.txt", text_bytes(2 * MIB, 45)},
    };
    TempDir t;
    std::vector<std::string> paths;
    for (auto& c : cases) {
        put_file(t.path / "src" / c.name, c.data);
        paths.push_back(t.str(std::string("src/") + c.name));
    }
    ZIP_OPTIONS o = {};
    ASSERT_EQ(zip_create(t.str("a.zip"), paths, o), 0);
    std::vector<CD_ENTRY> entries = central_directory(read_file(t.path / "a.zip"));
    ASSERT_EQ(entries.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string& data = cases[i].data;
        size_t deflated = deflated_size(data);
        const CD_ENTRY& e = entries[i];
        ASSERT_EQ(e.name, cases[i].name);
        std::string what = e.name + ": deflate makes " + std::to_string(data.size()) + " bytes " +
                           std::to_string(deflated) + ", the member holds " + std::to_string(e.csize) +
                           " with method " + std::to_string(e.method);
        if (deflated >= data.size()) {
            EXPECT_EQ(e.method, 0u) << what;
            EXPECT_EQ(e.csize, data.size()) << what;
        }
        if (deflated < data.size() * 0.99) {
            EXPECT_EQ(e.method, 8u) << what;
            EXPECT_LT(e.csize, data.size() * 0.99) << what;
        }
    }
    ASSERT_EQ(zip_extract(t.str("a.zip"), t.str("out"), o), 0);
    for (auto& c : cases) EXPECT_TRUE(read_file(t.path / "out" / c.name) == c.data) << c.name;
}

TEST(zip, forced_zip64_round_trip) {
    TempDir t;
    ZIP_OPTIONS o = {};
    o.force_zip64 = true;
    pack_sample(t, o, "z64.zip");
    ASSERT_EQ(zip_extract(t.str("z64.zip"), t.str("out"), o), 0);
    auto want = sample_files();
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(tree_of(t.path / "out") == want);
}

TEST(zip, creation_replaces_an_existing_archive) {
    TempDir t;
    put_file(t.path / "a.zip", "not an archive at all");
    put_file(t.path / "x.txt", "x");
    std::vector<std::string> one = {t.str("x.txt")};
    ASSERT_EQ(quorl_zip(ZIP_IT, t.str("a.zip"), &one), 0);
    ASSERT_EQ(zip_extract(t.str("a.zip"), t.str("out"), ZIP_OPTIONS{}), 0);
    EXPECT_EQ(names_in(t.path / "out"), std::set<std::string>{"x.txt"});
}

TEST(zip, creation_with_nothing_to_add_gives_12_and_no_archive) {
    TempDir t;
    fs::create_directories(t.path / "d");
    std::vector<std::string> empty;
    std::vector<std::string> only_dir = {t.str("d")};
    std::vector<std::string> only_itself = {t.str("a.zip")};
    const std::vector<std::string>* cases[] = {nullptr, &empty, &only_dir, &only_itself};
    for (const std::vector<std::string>* c : cases) {
        put_file(t.path / "a.zip", "old archive");
        EXPECT_EQ(quorl_zip(ZIP_IT, t.str("a.zip"), c), 12) << (c ? c->size() : 0) << " names";
        EXPECT_FALSE(fs::exists(t.path / "a.zip")) << "the old archive must be deleted first";
    }
}

TEST(zip, creation_failures_leave_no_archive) {
    TempDir t;
    put_file(t.path / "a" / "same.txt", "1");
    put_file(t.path / "b" / "same.txt", "2");
    put_file(t.path / "ok.txt", "ok");
    struct {
        std::vector<std::string> files;
        int want;
    } cases[] = {
        {{t.str("a/same.txt"), t.str("ok.txt"), t.str("b/same.txt")}, 16},  // same bare name twice
        {{t.str("ok.txt"), t.str("missing.txt")}, 18},                      // a listed file is gone
    };
    for (auto& c : cases) {
        EXPECT_EQ(quorl_zip(ZIP_IT, t.str("a.zip"), &c.files), c.want);
        EXPECT_FALSE(fs::exists(t.path / "a.zip"));
    }
    std::vector<std::string> ok = {t.str("ok.txt")};
    EXPECT_EQ(quorl_zip(ZIP_IT, t.str("no/such/dir/a.zip"), &ok), 15);
}

TEST(zip, the_archive_itself_and_directories_in_the_list_are_passed_over) {
    TempDir t;
    put_file(t.path / "keep.txt", "keep");
    fs::create_directories(t.path / "dir");
    put_file(t.path / "a.zip", "stale archive from an earlier attempt");
    fs::path old = fs::current_path();
    fs::current_path(t.path);
    // Relative names, as the runner passes them.
    std::vector<std::string> files = {"keep.txt", "dir", "./a.zip"};
    int r = quorl_zip(ZIP_IT, "a.zip", &files);
    fs::current_path(old);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(zip_extract(t.str("a.zip"), t.str("out"), ZIP_OPTIONS{}), 0);
    EXPECT_EQ(names_in(t.path / "out"), std::set<std::string>{"keep.txt"});
}

TEST(zip, extraction_of_a_missing_archive_gives_2_and_touches_nothing) {
    TempDir t;
    std::vector<std::string> dir = {t.str("out")};
    EXPECT_EQ(quorl_zip(UNZIP_IT, t.str("missing.zip"), &dir), 2);
    EXPECT_EQ(quorl_zip(7, t.str("missing.zip"), nullptr), 2);  // any op but ZIP_IT extracts
    EXPECT_FALSE(fs::exists(t.path / "out"));
}

TEST(zip, one_entry_list_out_extracts_into_out_relative_to_the_working_directory) {
    TempDir t;
    put_file(t.path / "src" / "a.txt", "alpha");
    std::vector<std::string> files = {t.str("src/a.txt")};
    ASSERT_EQ(quorl_zip(ZIP_IT, t.str("in.zip"), &files), 0);
    put_file(t.path / "a.txt", "must stay");
    fs::path old = fs::current_path();
    fs::current_path(t.path);
    std::vector<std::string> out = {"out"};
    int r = quorl_zip(UNZIP_IT, "in.zip", &out);
    fs::current_path(old);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(t.path / "out" / "a.txt"), "alpha");
    EXPECT_EQ(read_file(t.path / "a.txt"), "must stay");
}

TEST(zip, extraction_overwrites_files_and_creates_directories) {
    TempDir t;
    put_file(t.path / "in.zip",
               craft_zip({{"sub/", ""}, {"sub/deeper/f.txt", "new"}, {"top.txt", "top"}, {"x\\y\\z.txt", "z"}}));
    put_file(t.path / "out" / "sub" / "deeper" / "f.txt", "old, longer contents");
    ASSERT_EQ(zip_extract(t.str("in.zip"), t.str("out"), ZIP_OPTIONS{}), 0);
    EXPECT_EQ(read_file(t.path / "out/sub/deeper/f.txt"), "new");
    EXPECT_EQ(read_file(t.path / "out/top.txt"), "top");
    EXPECT_EQ(read_file(t.path / "out/x/y/z.txt"), "z");  // '\\' is a separator
}

// The stop hook is asked between members (the runner stops there for the
// client's quit): extraction asks before each member's directory and each
// file, creation before each member.  A stopped extraction leaves the target
// as it was (the next start unpacks the archive again), a stopped creation
// no archive.
static std::atomic<int> g_questions_left{0};
static bool stop_when_questions_run_out() { return g_questions_left.fetch_sub(1) <= 0; }

TEST(zip, the_stop_hook_ends_a_step_between_members) {
    TempDir t;
    std::vector<RAW_MEMBER> members;
    std::vector<std::string> files;
    for (int i = 0; i < 40; i++) {
        std::string name = "m" + std::to_string(i) + ".txt";
        members.push_back({name, "member " + std::to_string(i)});
        put_file(t.path / "src" / name, "file " + std::to_string(i));
        files.push_back(t.str("src/" + name));
    }
    put_file(t.path / "in.zip", craft_zip(members));
    const struct {
        int questions;  // answered "go on" before the first "stop"
        int result;
        size_t written;  // files in the target afterwards, the one there before included
    } cases[] = {
        {0, ZIP_RESULT_STOPPED, 1},    // stopped in the directory pass
        {45, ZIP_RESULT_STOPPED, 1},   // 40 directory questions, then five files, taken back
        {1000, ZIP_OK, 40},
    };
    for (const auto& c : cases) {
        std::string out = "out" + std::to_string(c.questions);
        put_file(t.path / out / "m3.txt", "before");
        ZIP_OPTIONS o = {};
        o.threads = 1;
        o.stopped = stop_when_questions_run_out;
        g_questions_left = c.questions;
        EXPECT_EQ(zip_extract(t.str("in.zip"), t.str(out), o), c.result) << c.questions;
        size_t n = fs::exists(t.path / out) ? names_in(t.path / out).size() : 0;
        EXPECT_EQ(n, c.written) << c.questions << " questions";
        EXPECT_EQ(read_file(t.path / out / "m3.txt"), c.result == ZIP_OK ? "member 3" : "before") << c.questions;

        // Creation asks once per member of one chunk: 40 questions for 40.
        int packing_questions = c.questions > 40 ? c.questions - 40 : c.questions;
        if (c.result == ZIP_OK) packing_questions = 1000;
        g_questions_left = packing_questions;
        std::string archive = t.str("made" + std::to_string(c.questions) + ".zip");
        EXPECT_EQ(zip_create(archive, files, o), c.result) << c.questions;
        EXPECT_EQ(fs::exists(archive), c.result == ZIP_OK) << "a stopped creation left " << archive;
    }
    EXPECT_STREQ(zip_result_text(ZIP_RESULT_STOPPED), "stopped on request before its end");
}

TEST(zip, an_archive_naming_one_file_twice_keeps_the_last_copy) {
    TempDir t;
    put_file(t.path / "in.zip", craft_zip({{"f.txt", "first"}, {"big.bin", std::string(100000, 'b')}, {"f.txt", "last"}}));
    ASSERT_EQ(zip_extract(t.str("in.zip"), t.str("out"), ZIP_OPTIONS{}), 0);
    EXPECT_EQ(read_file(t.path / "out/f.txt"), "last");
}

// "d/./f.txt" and "d//f.txt" are the file d/f.txt too: written by two
// threads at once they would mix into a file that no member holds.
TEST(zip, names_of_one_file_spelt_differently_keep_the_last_copy) {
    TempDir t;
    std::string a = random_bytes(3 << 20, 1), b = random_bytes(3 << 20, 2);
    put_file(t.path / "in.zip", craft_zip({{"d/f.txt", a}, {"d/./f.txt", b}, {"d//f.txt", "last"}}));
    ZIP_OPTIONS options = {};
    options.threads = 4;
    ASSERT_EQ(zip_extract(t.str("in.zip"), t.str("out"), options), 0);
    std::string got = read_file(t.path / "out/d/f.txt");
    // Compared as a bool: a mixed file would print megabytes.
    EXPECT_TRUE(got == "last") << "got " << got.size() << " bytes instead of the last copy";
}

// Names that differ only in case (of any letter, not only the ASCII ones),
// by trailing dots and blanks of the file's name, or by a trailing dot of a
// directory's, are one file on Windows: the member that comes last in the archive must be the one that
// stays, under the first member's spelling (the file system keeps the name
// the file was created with).  A POSIX file system keeps such names apart,
// and both members are written as they are; "." components are one file
// everywhere.  The first member is the smaller one: extraction goes largest
// first when no two members share a file, so with one thread a pair that
// was not recognised as one file ends up holding the first member's bytes.
TEST(zip, names_windows_takes_for_one_file_keep_the_last_copy_there) {
    const std::string last = random_bytes(200000, 21);
    struct {
        const char* first;  // holds "first"
        const char* second;  // holds last
        const char* one_file;  // the file both land on (on Windows)
        bool posix_too = false;  // one file on a POSIX file system as well
    } cases[] = {
        {"Case.txt", "case.txt", "Case.txt"},
        {"data/RESULT.OUT", "data/result.out", "data/RESULT.OUT"},
        {"Sub/f.txt", "sub/F.txt", "Sub/f.txt"},
        {"f.txt.", "f.txt", "f.txt"},
        {"f.txt ", "f.txt", "f.txt"},
        {"f.txt. .", "F.TXT", "f.txt"},
        {"dir./f.txt", "dir/f.txt", "dir/f.txt"},
        {"a/./b.txt", "a/b.txt", "a/b.txt", true},
        {"Écrit.txt", "écrit.txt", "Écrit.txt"},
        {"Данные/x.txt", "данные/X.txt", "Данные/x.txt"},
    };
    for (auto& c : cases) {
        TempDir t;
        put_file(t.path / "in.zip", craft_zip({flagged(c.first, "first"), flagged(c.second, last)}));
        ZIP_OPTIONS options = {};
        options.threads = 1;
        ASSERT_EQ(zip_extract(t.str("in.zip"), t.str("out"), options), 0) << c.first << " + " << c.second;
#ifdef _WIN32
        const bool one = true;
#else
        const bool one = c.posix_too;
#endif
        std::vector<std::pair<std::string, std::string>> want = {{c.one_file, last}};
        if (!one) want = {{c.first, "first"}, {c.second, last}};
        std::sort(want.begin(), want.end());
        std::vector<std::pair<std::string, std::string>> got = tree_of(t.path / "out");
        std::string names;
        for (auto& f : got) names += " " + f.first + " (" + std::to_string(f.second.size()) + " bytes)";
        // Compared as a bool: the contents are too long to print.
        EXPECT_TRUE(got == want) << c.first << " + " << c.second << " gave" << names;
    }
}

TEST(zip, unsafe_names_encryption_and_unknown_methods_refuse_the_whole_archive) {
    // The names are refused on every system (the archives are unpacked on
    // Windows), with a line that names the archive, the member and why.
    struct {
        RAW_MEMBER bad;
        int want;
        const char* why;  // the end of the refusal; null: none (the method)
    } cases[] = {
        {{"../evil.txt", "x"}, 3, "climbs out of the target directory ('..')"},
        {{"a/../../evil.txt", "x"}, 3, "climbs out of the target directory ('..')"},
        {{"..", "x"}, 3, "climbs out of the target directory ('..')"},
        {{"/tmp/evil.txt", "x"}, 3, "is absolute"},
        {{"\\evil.txt", "x"}, 3, "is absolute"},
        {{"..\\evil.txt", "x"}, 3, "climbs out of the target directory ('..')"},
        {{"a\\..\\..\\evil.txt", "x"}, 3, "climbs out of the target directory ('..')"},
        {{"C:/evil.txt", "x"}, 3, "begins with a drive letter"},
        {{"C:evil.txt", "x"}, 3, "begins with a drive letter"},
        {{"ok.txt:stream", "x"}, 3, "holds a ':' (a stream of a file, on Windows)"},
        {{std::string("nul\0byte", 8), "x"}, 3, "holds a zero byte"},
        {{"", "x"}, 3, "is empty"},
        // Names that Windows folds to ".." or resolves to devices.
        {{".. /evil.txt", "x"}, 3, "holds '.. ', which Windows reads as '..'"},
        {{"a/.../evil.txt", "x"}, 3, "holds '...', which Windows reads as '..'"},
        {{"sub/NUL.txt", "x"}, 3, "holds NUL.txt, which Windows takes for the device NUL"},
        {{"con", "x"}, 3, "holds con, which Windows takes for the device CON"},
        {{"Com1 .log", "x"}, 3, "holds Com1 .log, which Windows takes for the device COM1"},
        {{"lpt0", "x"}, 3, "holds lpt0, which Windows takes for the device LPT0"},
        {{"conout$", "x"}, 3, "holds conout$, which Windows takes for the device CONOUT$"},
        {{"d/CONIN$.txt", "x"}, 3, "holds CONIN$.txt, which Windows takes for the device CONIN$"},
        // The superscript digits, which Windows reads as digits there.
        {{"COM\xC2\xB9.txt", "x", 0, 0x800}, 3, "holds COM\xC2\xB9.txt, which Windows takes for the device COM\xC2\xB9"},
        {{"d/lpt\xC2\xB3", "x", 0, 0x800}, 3, "holds lpt\xC2\xB3, which Windows takes for the device LPT\xC2\xB3"},
        {{"com\xC2\xB2 .log", "x", 0, 0x800}, 3, "which Windows takes for the device COM\xC2\xB2"},
        // What follows the '.' of a device name may be anything; it never
        // breaks the line.
        {{"aux.\nforged line", "x"}, 3, "holds aux.\\x0Aforged line, which Windows takes for the device AUX"},
        {{"enc.txt", "x", 0, 1}, 81, nullptr},   // traditional encryption
        {{"enc.txt", "x", 0, 0x41}, 81, nullptr},  // strong encryption
        {{"bz.txt", "x", 12}, 81, nullptr},      // bzip2
        {{"aes.txt", "x", 99, 1}, 81, nullptr},  // AES
    };
    for (auto& c : cases) {
        TempDir t;
        // A good member first: not even it may be written.
        put_file(t.path / "in.zip", craft_zip({{"good.txt", "good"}, c.bad}));
        char refusal[1024] = "";
        ZIP_OPTIONS options = {};
        options.refusal = refusal;
        options.refusal_size = sizeof refusal;
        EXPECT_EQ(zip_extract(t.str("in.zip"), t.str("box/out"), options), c.want) << c.bad.name;
        EXPECT_EQ(names_in(t.path), (std::set<std::string>{"in.zip"})) << c.bad.name;
        if (c.why) {
            std::string start = "member 2 of the archive " + t.str("in.zip") + ", ";
            EXPECT_EQ(std::string(refusal).rfind(start, 0), 0u) << refusal;
            std::string end = std::string(" is refused: its name ") + c.why;
            if (std::string(c.why).rfind("which", 0) == 0) end = c.why;
            EXPECT_NE(std::string(refusal).find(end), std::string::npos) << refusal << " / " << end;
        }
    }
    // The same judgment by name alone, and names that are no device.
    for (const char* fine : {"COM", "COM10", "com\xC2\xB9x", "LPT4x.txt/x", "nulls.txt", "aux_data/f", "CONIN$x",
                             "f...", "a/.b", "x\xC2\xB9"}) {
        EXPECT_EQ(zip_name_refusal(fine), "") << fine;
    }
}

// An archive that fails while it is written leaves the target as it was:
// the files its members replaced come back as they were, and what it
// created goes, also the directories it made and what other threads wrote
// meanwhile.  A bad CRC used to leave the members before it, and the
// parents of every member.
TEST(zip, archive_that_fails_while_unpacking_leaves_the_target_as_it_was) {
    RAW_MEMBER bad_crc{"z/last.txt", "payload of the last member"};
    struct {
        const char* what;
        int threads;
        std::vector<RAW_MEMBER> members;
        size_t spoiled;  // the member whose data is spoiled
        const char* named;  // the failing member's name in the refusal
    } cases[] = {
        {"the last member fails, one thread", 1,
         {{"keep.txt", "new keep"}, {"a/b.txt", "new b"}, {"a/c/", ""}, {"z/last.txt", "the last"}}, 3, "z/last.txt"},
        {"the first member fails, four threads", 4,
         {{"a/b.txt", "new b"}, {"keep.txt", "new keep"}, {"d/e/f.txt", std::string(5000, 'f')}, {"g.txt", "g"}}, 0,
         "a/b.txt"},
        {"two members of one file, the second fails", 4,
         {{"keep.txt", "first copy"}, {"KEEP.TXT", "second copy"}, {"n/new.txt", "n"}}, 1, "KEEP.TXT"},
    };
    for (auto& c : cases) {
        TempDir t;
        put_file(t.path / "out" / "keep.txt", "kept as it was");
        put_file(t.path / "out" / "a" / "old.txt", "old");
        std::vector<RAW_ENTRY> entries;
        for (const RAW_MEMBER& m : c.members) entries.push_back(own(m.name, m.data));
        std::string bytes = craft_entries(entries);
        // Spoil the stored data of one member (its CRC then fails).
        size_t at = 0;
        for (size_t i = 0; i < c.spoiled; i++) at += 30 + c.members[i].name.size() + c.members[i].data.size();
        at += 30 + c.members[c.spoiled].name.size();
        ASSERT_FALSE(c.members[c.spoiled].data.empty()) << c.what;
        bytes[at] = (char)(bytes[at] ^ 0x20);
        put_file(t.path / "in.zip", bytes);
        auto before = tree_of(t.path / "out");
        char refusal[1024] = "";
        ZIP_OPTIONS options = {};
        options.threads = c.threads;
        options.refusal = refusal;
        options.refusal_size = sizeof refusal;
        EXPECT_EQ(zip_extract(t.str("in.zip"), t.str("out"), options), 2) << c.what;
        EXPECT_TRUE(tree_of(t.path / "out") == before) << c.what;
        EXPECT_EQ(names_in(t.path / "out"), (std::set<std::string>{"keep.txt", "a"})) << c.what;
        EXPECT_EQ(names_in(t.path / "out" / "a"), (std::set<std::string>{"old.txt"})) << c.what;
        std::string want = "member " + std::to_string(c.spoiled + 1) + " of the archive " + t.str("in.zip") + ", " +
                           c.named + ", could not be unpacked: its data fails its CRC-32 check";
        EXPECT_EQ(std::string(refusal), want) << c.what;
    }
    // The same archives unspoiled replace the files, and leave nothing aside.
    TempDir t;
    put_file(t.path / "out" / "keep.txt", "kept as it was");
    put_file(t.path / "in.zip", craft_zip({{"keep.txt", "new keep"}, {"a/b.txt", "new b"}}));
    ASSERT_EQ(zip_extract(t.str("in.zip"), t.str("out"), ZIP_OPTIONS{}), 0);
    EXPECT_EQ(read_file(t.path / "out" / "keep.txt"), "new keep");
    EXPECT_EQ(names_in(t.path / "out"), (std::set<std::string>{"keep.txt", "a"}));
}

// Entries that reuse another member's data multiply what a small archive
// unpacks to (each further entry of a 1 GiB member costs 46 bytes), and a
// local header that names another file than its central entry is a
// directory that lies: both refuse the whole archive before anything is
// written, and zip_list, which the runner asks first, says the same.
TEST(zip, overlapping_members_and_header_name_mismatches_refuse_the_whole_archive) {
    const std::string data = text_bytes(5000, 3);
    // A complete stored member hidden inside another member's data.
    const std::string inner = local_header("inner.txt", "hidden", 0, 0) + "hidden";
    struct {
        const char* what;
        std::vector<RAW_ENTRY> entries;
        int want;
    } cases[] = {
        {"four entries of one header",
         {own("a.txt", data), sharing("b.txt", data, 0), sharing("c.txt", data, 0), sharing("d.txt", data, 0)}, 3},
        {"one name four times on one header",
         {own("a.txt", data), sharing("a.txt", data, 0), sharing("a.txt", data, 0), sharing("a.txt", data, 0)}, 3},
        {"a member inside another member's data",
         {own("outer.bin", inner), pointing_at("inner.txt", "hidden", 30 + 9)}, 3},
        {"local header names another file", {own("good.txt", "x"), named_locally("data.txt", "y", "init_data.xml")}, 3},
        {"local name of another length", {named_locally("good.txt", "x", "good.txt2")}, 3},
        {"local name with backslashes", {named_locally("d/f.txt", "x", "d\\f.txt")}, 0},
        {"each member its own data", {own("a.txt", data), own("b.txt", data)}, 0},
    };
    for (auto& c : cases) {
        TempDir t;
        put_file(t.path / "in.zip", craft_entries(c.entries));
        std::vector<ZIP_ENTRY> entries = {{"stale", 1, false}};
        EXPECT_EQ(zip_list(t.str("in.zip"), entries), c.want) << c.what;
        EXPECT_EQ(entries.size(), c.want == 0 ? c.entries.size() : 0u) << c.what;
        EXPECT_EQ(zip_extract(t.str("in.zip"), t.str("out"), ZIP_OPTIONS{}), c.want) << c.what;
        if (c.want != 0) {
            EXPECT_EQ(names_in(t.path), (std::set<std::string>{"in.zip"})) << c.what;
        }
    }
}

TEST(zip, list_gives_names_declared_sizes_and_directories_in_archive_order) {
    TempDir t;
    put_file(t.path / "in.zip", craft_zip({{"sub/", ""}, {"sub\\deeper\\f.txt", "new"}, {"top.txt", std::string(70000, 't')}}));
    std::vector<ZIP_ENTRY> entries;
    ASSERT_EQ(zip_list(t.str("in.zip"), entries), 0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "sub/");
    EXPECT_TRUE(entries[0].is_dir);
    EXPECT_EQ(entries[1].name, "sub/deeper/f.txt");
    EXPECT_EQ(entries[1].size, 3u);
    EXPECT_FALSE(entries[1].is_dir);
    EXPECT_EQ(entries[2].size, 70000u);
    EXPECT_EQ(names_in(t.path), (std::set<std::string>{"in.zip"})) << "listing wrote something";
    // The same refusals as extraction, and the missing archive.
    put_file(t.path / "bad.zip", craft_zip({{"good.txt", "good"}, {"../evil.txt", "x"}}));
    EXPECT_EQ(zip_list(t.str("bad.zip"), entries), 3);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(zip_list(t.str("missing.zip"), entries), 9);
}

// Switches the Windows name rules for one test and puts them back after.
struct WINDOWS_NAMES {
    bool before = zip_windows_names();
    explicit WINDOWS_NAMES(bool on) { zip_set_windows_names(on); }
    ~WINDOWS_NAMES() { zip_set_windows_names(before); }
    WINDOWS_NAMES(const WINDOWS_NAMES&) = delete;
    WINDOWS_NAMES& operator=(const WINDOWS_NAMES&) = delete;
};

TEST(zip, windows_name_rules_are_on_in_the_windows_build_only) {
#ifdef _WIN32
    EXPECT_TRUE(zip_windows_names());
#else
    EXPECT_FALSE(zip_windows_names());
#endif
}

TEST(zip, member_key_is_the_file_a_name_lands_on) {
    struct {
        const char* name;
        const char* key_windows;  // with the Windows name rules
        const char* key_posix;    // without them
    } cases[] = {
        {"Init_Data.XML", "init_data.xml", "init_data.xml"},
        {"./stderr.txt", "stderr.txt", "stderr.txt"},
        {"d//F.txt", "d/f.txt", "d/f.txt"},
        {"a\\B\\c", "a/b/c", "a/b/c"},
        {"dir/", "dir", "dir"},
        {"job.xml. .", "job.xml", "job.xml. ."},
        {"quorl_lockfile ", "quorl_lockfile", "quorl_lockfile "},
        {"Dir. /f.", "dir/f", "dir. /f."},
    };
    for (bool windows : {true, false}) {
        WINDOWS_NAMES rules(windows);
        for (auto& c : cases)
            EXPECT_EQ(zip_member_key(c.name), windows ? c.key_windows : c.key_posix)
                << c.name << (windows ? " with" : " without") << " the Windows name rules";
    }
}

// The Windows name rules are a switch of the portable code, so that the
// sanitizer tree runs them too: with and without them a device or a name
// that Windows reads as ".." is refused (the archives are unpacked on
// Windows), and a name with trailing dots or blanks lands on the file the
// rules say (the file system itself keeps the name natively, and drops the
// dots and blanks under Wine).
TEST(zip, windows_name_rules_refuse_and_fold_the_same_names_in_every_tree) {
#ifdef _WIN32
    const bool system_drops_dots = true;
#else
    const bool system_drops_dots = false;
#endif
    struct {
        const char* name;
        const char* why;          // the end of the refusal; null: unpacked
        const char* key_windows;  // zip_member_key with the rules (of the names unpacked)
        const char* key_posix;    // and without them
        const char* on_windows;   // the file that Windows writes (of the names unpacked)
    } cases[] = {
        {"NUL.txt", "holds NUL.txt, which Windows takes for the device NUL", "", "", ""},
        {"...", "holds '...', which Windows reads as '..'", "", "", ""},
        {"COM1.log", "holds COM1.log, which Windows takes for the device COM1", "", "", ""},
        {"CONIN$", "holds CONIN$, which Windows takes for the device CONIN$", "", "", ""},
        {"a. ", nullptr, "a", "a. ", "a"},
        {"b.txt..", nullptr, "b.txt", "b.txt..", "b.txt"},
    };
    for (bool windows : {true, false}) {
        WINDOWS_NAMES rules(windows);
        const char* mode = windows ? " with the Windows name rules" : " without the Windows name rules";
        for (auto& c : cases) {
            TempDir t;
            put_file(t.path / "in.zip", craft_zip({{c.name, "x"}}));
            char why[1024] = "";
            ZIP_OPTIONS o = {};
            o.threads = 1;
            o.refusal = why;
            o.refusal_size = sizeof why;
            int rc = zip_extract(t.str("in.zip"), t.str("out"), o);
            if (c.why) {
                EXPECT_EQ(rc, 3) << c.name << mode;
                std::string said = why;
                EXPECT_TRUE(said.size() >= strlen(c.why) && said.compare(said.size() - strlen(c.why), std::string::npos,
                                                                         c.why) == 0)
                    << c.name << mode << ": " << said;
                EXPECT_FALSE(zip_name_refusal(c.name).empty()) << c.name << mode;
                EXPECT_EQ(names_in(t.path), (std::set<std::string>{"in.zip"})) << c.name << mode;
                continue;
            }
            ASSERT_EQ(rc, 0) << c.name << mode << ": " << why;
            EXPECT_EQ(zip_member_key(c.name), windows ? c.key_windows : c.key_posix) << c.name << mode;
            EXPECT_EQ(names_in(t.path / "out"), std::set<std::string>{system_drops_dots ? c.on_windows : c.name})
                << c.name << mode;
        }
    }
}

#ifndef _WIN32
// Packing under the Windows name rules, where a POSIX file system can show
// the difference: a ':' ends the folder part of a path ("x:f.txt" is
// packed as "f.txt"), and the archive's own file is known by any ASCII
// case of its path, so it is never packed into itself.
TEST(zip, windows_name_rules_decide_the_packed_names_and_the_archive_itself) {
    for (bool windows : {true, false}) {
        WINDOWS_NAMES rules(windows);
        const char* mode = windows ? " with the Windows name rules" : " without the Windows name rules";
        TempDir t;
        write_whole_file(t.str("x:f.txt"), "colon");
        write_whole_file(t.str("OUT.ZIP"), "another file natively");
        ASSERT_EQ(zip_create(t.str("out.zip"), {t.str("x:f.txt"), t.str("OUT.ZIP")}, ZIP_OPTIONS{}), 0) << mode;
        std::set<std::string> names;
        for (const CD_ENTRY& e : central_directory(read_file(t.path / "out.zip"))) names.insert(e.name);
        std::set<std::string> want = {"f.txt"};
        if (!windows) want = {"x:f.txt", "OUT.ZIP"};
        EXPECT_EQ(names, want) << mode;
    }
}
#endif
// Names beyond ASCII go in as UTF-8 with the UTF-8 flag (bit 11, in the
// local header as in the central one) and "version made by" NTFS, and come
// out under the same names; plain ASCII names carry no flag.
TEST(zip, names_beyond_ascii_are_stored_as_flagged_utf8_and_come_back) {
    TempDir t;
    const std::vector<std::string> names = {"plain.txt", "résumé.txt", "結果.out", "😀 smile.dat"};
    fs::create_directories(t.path / "src");
    std::vector<std::string> paths;
    for (const std::string& n : names) {
        paths.push_back(t.made.dir() + "/src/" + n);
        write_whole_file(paths.back(), "contents of " + n);
    }
    ASSERT_EQ(zip_create(t.str("u.zip"), paths, ZIP_OPTIONS{}), 0);
    std::string zip = read_file(t.path / "u.zip");
    std::vector<CD_ENTRY> cd = central_directory(zip);
    ASSERT_EQ(cd.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        bool ascii = i == 0;
        EXPECT_EQ(cd[i].name, names[i]);
        EXPECT_EQ((cd[i].flags & 0x800) != 0, !ascii) << names[i];
        EXPECT_EQ((get(zip, cd[i].offset + 6, 2) & 0x800) != 0, !ascii) << "local header of " << names[i];
        EXPECT_EQ(cd[i].made_by >> 8, 11u) << names[i];
    }
    ASSERT_EQ(zip_extract(t.str("u.zip"), t.str("out"), ZIP_OPTIONS{}), 0);
    EXPECT_EQ(names_in(t.path / "out"), std::set<std::string>(names.begin(), names.end()));
    for (const std::string& n : names) EXPECT_EQ(read_whole_file(t.made.dir() + "/out/" + n), "contents of " + n);
}

// A name without the UTF-8 flag is read as Info-ZIP's unzip reads it: by a
// Unicode path field whose CRC matches the stored name; else, from an MS-DOS
// or Windows writer, in code page 437; else (a Unix writer, Info-ZIP's own
// zip among them) as UTF-8 when it is UTF-8, and in code page 437 when not.
TEST(zip, names_are_decoded_by_their_flag_a_unicode_path_field_or_their_writer) {
    const unsigned UNIX = (3 << 8) | 30, NTFS = (11 << 8) | 20;
    struct {
        const char* what;
        RAW_MEMBER member;
        const char* want;
    } cases[] = {
        {"flagged", {"r\xC3\xA9sum\xC3\xA9 \xE7\xB5\x90\xE6\x9E\x9C.txt", "x", 0, 0x800}, "résumé 結果.txt"},
        {"flagged, four-byte character", {"\xF0\x9F\x98\x80.txt", "x", 0, 0x800}, "😀.txt"},
        {"code page 437 from MS-DOS", {"r\x82sum\x82.txt", "x"}, "résumé.txt"},
        {"code page 437 letters and box drawing", {"\x8E\x99\x9A \xC9\xCD\xBB \xE1.txt", "x"}, "ÄÖÜ ╔═╗ ß.txt"},
        {"code page 437 from Windows", {"\x84.txt", "x", 0, 0, NTFS}, "ä.txt"},
        {"UTF-8 bytes from MS-DOS are code page 437", {"\xC3\xA9.txt", "x"}, "├⌐.txt"},
        {"UTF-8 bytes from Unix", {"\xC3\xA9\xE7\xB5\x90.txt", "x", 0, 0, UNIX}, "é結.txt"},
        {"other bytes from Unix are code page 437", {"\x82.txt", "x", 0, 0, UNIX}, "é.txt"},
        {"Unicode path field", {"r_sum_.txt", "x", 0, 0, 20, unicode_path_field("r_sum_.txt", "résumé.txt")},
         "résumé.txt"},
        {"Unicode path field of a Unix writer", {"\x82.txt", "x", 0, 0, UNIX, unicode_path_field("\x82.txt", "結.txt")},
         "結.txt"},
        {"Unicode path field with a wrong CRC",
         {"r\x82sum.txt", "x", 0, 0, 20, unicode_path_field("r\x82sum.txt", "other.txt", 1)}, "résum.txt"},
        {"Unicode path field that is no UTF-8",
         {"r\x82sum.txt", "x", 0, 0, 20, unicode_path_field("r\x82sum.txt", "\xFF.txt")}, "résum.txt"},
    };
    for (auto& c : cases) {
        TempDir t;
        put_file(t.path / "in.zip", craft_zip({c.member}));
        ASSERT_EQ(zip_extract(t.str("in.zip"), t.str("out"), ZIP_OPTIONS{}), 0) << c.what;
        EXPECT_EQ(names_in(t.path / "out"), std::set<std::string>{c.want}) << c.what;
    }
}

// A flagged name that is no UTF-8 spells no file name: the whole archive is
// refused before anything is written, and the refusal names the member.
TEST(zip, a_flagged_name_that_is_not_utf8_refuses_the_archive_and_says_which) {
    TempDir t;
    put_file(t.path / "in.zip", craft_zip({{"good.txt", "good"}, {"bad\xFF\xC3.txt", "x", 0, 0x800}}));
    char why[4096] = "";
    ZIP_OPTIONS o = {};
    o.refusal = why;
    o.refusal_size = sizeof why;
    EXPECT_EQ(zip_extract(t.str("in.zip"), t.str("out"), o), 3);
    EXPECT_EQ(std::string(why), "member 2 of the archive " + t.str("in.zip") +
                                    ", bad\\xFF\\xC3.txt, is marked as UTF-8 but its name is not UTF-8");
    EXPECT_EQ(names_in(t.path), (std::set<std::string>{"in.zip"}));
}

#ifndef _WIN32
// A POSIX file name is any bytes; one that is no UTF-8 cannot be stored as a
// member name anybody could read, so the archive is refused, not guessed at.
// (Windows names are UTF-16 and always have a UTF-8 form: see the file
// listings for the one exception.)
TEST(zip, a_file_name_that_is_not_utf8_refuses_the_archive_and_says_which) {
    TempDir t;
    std::string bad = t.made.dir() + "/bad\xE9.txt";
    write_whole_file(bad, "x");
    write_whole_file(t.str("good.txt"), "good");
    char why[512] = "";
    ZIP_OPTIONS o = {};
    o.refusal = why;
    o.refusal_size = sizeof why;
    EXPECT_EQ(zip_create(t.str("out.zip"), {t.str("good.txt"), bad}, o), 16);
    EXPECT_EQ(std::string(why), "the name of " + t.made.dir() + "/bad\\xE9.txt is not UTF-8: no ZIP entry can hold it");
    EXPECT_FALSE(fs::exists(t.path / "out.zip"));
}
#endif

TEST(zip, damaged_archives_fail_without_writing_outside_the_target) {
    TempDir t;
    std::vector<std::string> files;
    put_file(t.path / "src" / "log.txt", text_bytes(3000, 7));
    put_file(t.path / "src" / "noise.bin", random_bytes(600, 8));
    put_file(t.path / "src" / "b.txt", text_bytes(2000, 9));
    for (const char* n : {"log.txt", "noise.bin", "b.txt"}) files.push_back(t.str(std::string("src/") + n));
    ASSERT_EQ(zip_create(t.str("good.zip"), files, ZIP_OPTIONS{}), 0);
    const std::string good = read_file(t.path / "good.zip");
    // Central directory offset from the end record.
    size_t eocd = good.size() - 22;
    size_t cd = (unsigned char)good[eocd + 16] | (unsigned char)good[eocd + 17] << 8;

    auto attempt = [&](const std::string& bytes, const std::string& what) {
        put_file(t.path / "bad.zip", bytes);
        fs::remove_all(t.path / "box");
        fs::create_directories(t.path / "box");
        int r = zip_extract(t.str("bad.zip"), t.str("box/out"), ZIP_OPTIONS{});
        EXPECT_EQ(names_in(t.path), (std::set<std::string>{"src", "good.zip", "bad.zip", "box"})) << what;
        // A failure leaves nothing, not even the target it created.
        std::set<std::string> box = names_in(t.path / "box");
        if (r != 0) EXPECT_TRUE(box.empty()) << what;
        return r;
    };
    for (size_t len = 0; len < good.size(); len++)
        EXPECT_NE(attempt(good.substr(0, len), "truncated"), 0) << "truncated to " << len;
    // A flipped byte anywhere must not crash, hang or escape the target
    // (some fields, such as the date, may change unnoticed).
    for (size_t i = 0; i < good.size(); i++) {
        std::string bad = good;
        bad[i] = (char)(bad[i] ^ 0x5a);
        attempt(bad, "flipped byte " + std::to_string(i));
    }
    // Data bytes of the first member (stored after header and "log.txt").
    for (size_t i = 30 + 7; i < 30 + 7 + 50; i++) {
        std::string bad = good;
        bad[i] = (char)(bad[i] ^ 0x01);
        EXPECT_NE(attempt(bad, "flipped data"), 0) << "flipped data byte " << i;
    }
    // A central directory that lies about sizes, CRC or the entry count.
    struct {
        size_t offset;  // within the first central header, or within the end record when >= 1000
        int delta;
        const char* what;
    } lies[] = {
        {16, 1, "crc"}, {20, 1, "compressed size +1"}, {20, -1, "compressed size -1"},
        {24, 1, "uncompressed size +1"}, {24, -1, "uncompressed size -1"}, {42, 1, "local header offset"},
        {1000 + 10, 1, "entry count +1"}, {1000 + 10, -1, "entry count -1"}, {1000 + 12, 1, "directory size"},
        {1000 + 16, -1, "directory offset"},
    };
    for (auto& l : lies) {
        std::string bad = good;
        size_t at = l.offset >= 1000 ? eocd + l.offset - 1000 : cd + l.offset;
        bad[at] = (char)((unsigned char)bad[at] + l.delta);
        EXPECT_NE(attempt(bad, l.what), 0) << l.what;
    }
    EXPECT_EQ(attempt("", "empty file"), 9);
    EXPECT_EQ(attempt(std::string(5000, 'x'), "not a zip"), 9);
}

// A member small enough is inflated whole by libdeflate, a larger one
// streams through zlib (over 32 MiB it always does): both must refuse the
// same lies and damage, each with its reason, and leave no file behind.
// (The words may differ: a flipped byte can break one member's deflate
// data and only another's CRC.)
TEST(zip, whole_and_streamed_inflation_refuse_the_same_damage) {
    std::string line = "the same line of output, again and again\n";
    std::string big;
    while (big.size() < 33 * MIB) big += line;
    struct {
        const char* path;
        std::string data;
    } members[] = {
        {"inflated whole", text_bytes(200000, 21)},
        {"streamed", big},
    };
    struct {
        size_t offset;  // in the central header; 0: the member's first data byte
        int delta;
        const char* what;
    } lies[] = {
        {0, 0x01, "flipped data"},  {16, 1, "crc"},
        {20, -1, "compressed size -1"}, {24, 1, "uncompressed size +1"},
        {24, -1, "uncompressed size -1: inflates to more"},
    };
    for (auto& m : members) {
        SCOPED_TRACE(m.path);
        TempDir t;
        put_file(t.path / "src" / "out.txt", m.data);
        ASSERT_EQ(zip_create(t.str("good.zip"), {t.str("src/out.txt")}, ZIP_OPTIONS{}), 0);
        const std::string good = read_file(t.path / "good.zip");
        std::vector<CD_ENTRY> cd = central_directory(good);
        ASSERT_EQ(cd.size(), 1u);
        ASSERT_EQ(cd[0].method, 8u);
        size_t eocd = good.size() - 22;
        size_t cdh = (size_t)get(good, eocd + 16, 4);
        for (int threads : {1, 0}) {
            char refusal[512] = "";
            ZIP_OPTIONS o = {};
            o.threads = threads;
            o.refusal = refusal;
            o.refusal_size = sizeof refusal;
            ASSERT_EQ(zip_extract(t.str("good.zip"), t.str("ok"), o), 0);
            EXPECT_TRUE(read_file(t.path / "ok" / "out.txt") == m.data);
            for (auto& l : lies) {
                std::string bad = good;
                size_t at = l.offset ? cdh + l.offset : 30 + 7 + 100;
                bad[at] = (char)(l.offset ? (unsigned char)bad[at] + l.delta : (unsigned char)bad[at] ^ l.delta);
                put_file(t.path / "bad.zip", bad);
                fs::remove_all(t.path / "out");
                EXPECT_EQ(zip_extract(t.str("bad.zip"), t.str("out"), o), 2) << l.what << ", threads " << threads;
                EXPECT_FALSE(fs::exists(t.path / "out" / "out.txt")) << l.what << ", threads " << threads;
                std::string text = refusal;
                size_t said = text.find("could not be unpacked: its ");
                ASSERT_NE(said, std::string::npos) << l.what << ": " << text;
            }
        }
    }
}

// The interoperability tests need Info-ZIP's programs, which run natively.
#ifndef _WIN32
namespace {

// Why Info-ZIP's programs cannot be used here, naming each one that does
// not run; "" when both do.
std::string infozip_missing() {
    std::string failed;
    for (const char* program : {"zip", "unzip"}) {
        std::string probe = std::string(program) + " -v";
        if (system((probe + " >/dev/null 2>&1").c_str()) != 0) failed += (failed.empty() ? "`" : ", `") + probe + "`";
    }
    return failed.empty() ? "" : "Info-ZIP's programs cannot be run: " + failed + " failed (Debian packages zip, unzip)";
}

int run(const std::string& cmd) {
    int r = system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Python's zipfile reads every member of the archive and checks its CRC
// (testzip): 0 when all pass.
int python_zipfile_test(const std::string& zip) {
    return run("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' '" +
               zip + "'");
}

}  // namespace

TEST(zip_interop, our_archives_pass_unzip_t_and_extract_identically) {
    std::string missing = infozip_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (run("python3 -c 'import zipfile'") != 0) GTEST_SKIP() << "python3 with zipfile cannot be run (Debian package python3)";
    for (bool force64 : {false, true}) {
        TempDir t;
        ZIP_OPTIONS o = {};
        o.force_zip64 = force64;
        pack_sample(t, o, "ours.zip");
        std::string zip = t.str("ours.zip");
        EXPECT_EQ(run("unzip -tq '" + zip + "' >/dev/null"), 0) << "unzip -t, force_zip64=" << force64;
        EXPECT_EQ(python_zipfile_test(zip), 0) << "Python's zipfile, force_zip64=" << force64;
        EXPECT_EQ(run("unzip -oq '" + zip + "' -d '" + t.str("out") + "'"), 0);
        auto want = sample_files();
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(tree_of(t.path / "out") == want) << "force_zip64=" << force64;
    }
}

// Names beyond ASCII both ways: unzip lists and extracts ours under their
// names (it would garble them with "made by" MS-DOS, flag or no flag), and
// the archives of Info-ZIP's zip (UTF-8 bytes without the flag, made by
// Unix) extract under theirs.
TEST(zip_interop, names_beyond_ascii_read_right_both_ways) {
    std::string missing = infozip_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::vector<std::string> names = {"plain.txt", "résumé.txt", "結果.out", "😀.dat"};
    TempDir t;
    fs::create_directories(t.path / "src");
    std::vector<std::string> paths;
    for (const std::string& n : names) {
        paths.push_back(t.made.dir() + "/src/" + n);
        write_whole_file(paths.back(), "contents of " + n);
    }
    ASSERT_EQ(zip_create(t.str("ours.zip"), paths, ZIP_OPTIONS{}), 0);
    ASSERT_EQ(run("LC_ALL=C.UTF-8 unzip -l '" + t.str("ours.zip") + "' > '" + t.str("list.txt") + "'"), 0);
    std::string list = read_file(t.path / "list.txt");
    for (const std::string& n : names) EXPECT_NE(list.find("   " + n + "\n"), std::string::npos) << n << " in\n" << list;
    ASSERT_EQ(run("LC_ALL=C.UTF-8 unzip -oq '" + t.str("ours.zip") + "' -d '" + t.str("by_unzip") + "'"), 0);
    EXPECT_EQ(names_in(t.path / "by_unzip"), std::set<std::string>(names.begin(), names.end()));

    ASSERT_EQ(run("cd '" + t.str("src") + "' && LC_ALL=C.UTF-8 zip -q '" + t.str("theirs.zip") + "' *"), 0);
    ASSERT_EQ(zip_extract(t.str("theirs.zip"), t.str("by_us"), ZIP_OPTIONS{}), 0);
    EXPECT_TRUE(tree_of(t.path / "by_us") == tree_of(t.path / "src")) << "names: " << ::testing::PrintToString(names_in(t.path / "by_us"));
}

TEST(zip_interop, archives_written_by_infozip_zip_extract_correctly) {
    std::string missing = infozip_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    struct {
        const char* what;
        const char* command;  // run in the source tree, archive to $Z
    } cases[] = {
        {"tree with directories", "zip -qr \"$Z\" ."},
        {"stored members", "zip -qr0 \"$Z\" ."},
        {"from a stream (data descriptors)", "zip -qr - . > \"$Z\""},
        {"forced ZIP64", "zip -qr -fz \"$Z\" ."},
        {"forced ZIP64 from a stream", "zip -qr -fz - . > \"$Z\""},
    };
    for (auto& c : cases) {
        TempDir t;
        put_file(t.path / "src" / "log.txt", text_bytes(2 * MIB + 3, 11));
        put_file(t.path / "src" / "data" / "noise.bin", random_bytes(300000, 12));
        put_file(t.path / "src" / "data" / "deep" / "empty.txt", "");
        put_file(t.path / "src" / "data" / "deep" / "small.csv", "a,b\n1,2\n");
        fs::create_directories(t.path / "src" / "emptydir");
        std::string cmd = "cd '" + t.str("src") + "' && Z='" + t.str("x.zip") + "' && " + c.command;
        ASSERT_EQ(run(cmd), 0) << cmd;
        ASSERT_EQ(zip_extract(t.str("x.zip"), t.str("out"), ZIP_OPTIONS{}), 0) << c.what;
        EXPECT_TRUE(tree_of(t.path / "out") == tree_of(t.path / "src")) << c.what;
        EXPECT_TRUE(fs::is_directory(t.path / "out" / "emptydir")) << c.what;
    }
}
#endif
