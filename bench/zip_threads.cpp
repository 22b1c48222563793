// zip_threads: the ZIP container from the command line as the runner drives
// it, with the thread count that the runner would pass, for
// bench/zip_bench.sh.
//   zip_threads [-l LEVEL] zip THREADS ARCHIVE FILE...   quorl_zip(ZIP_IT, ...) with THREADS workers
//   zip_threads unzip THREADS ARCHIVE [DIR]              quorl_zip(UNZIP_IT, ...) with THREADS workers
//   zip_threads [-l LEVEL] join FILE...                  the cost of the join, on this thread
// THREADS 0 is one per core; LEVEL is libdeflate's (ZIP_OPTIONS::level;
// default the container's own).  The exit code is quorl_zip's result; a
// wrong command line gives 10 after a usage line on standard error.
//
// join cuts every file into the container's 1 MiB chunks and deflates each
// as packing does, timing apart libdeflate's compression and the pass that
// opens each stream for its successor (zip_deflate_open, an inflate of the
// chunk), and prints one line: chunks, bytes, both times and their ratio.
#include "archive/zip.h"
#include "archive/zip_deflate.h"

#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

namespace {

const size_t CHUNK = 1u << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int join_cost(int level, char** files, int n) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) return 4;
    ZIP_DEFLATER d;
    std::vector<unsigned char> in(CHUNK), out(libdeflate_deflate_compress_bound(c, CHUNK) + ZIP_JOIN_TAIL_MAX);
    double t_deflate = 0, t_join = 0;
    unsigned long long chunks = 0, bytes = 0, deflated = 0, failed = 0;
    for (int i = 0; i < n; i++) {
        FILE* f = fopen(files[i], "rb");
        if (!f) {
            fprintf(stderr, "zip_threads: cannot open %s\n", files[i]);
            return 18;
        }
        size_t got;
        while ((got = fread(in.data(), 1, CHUNK, f)) > 0) {
            auto t0 = std::chrono::steady_clock::now();
            size_t len = libdeflate_deflate_compress(c, in.data(), got, out.data(), out.size() - ZIP_JOIN_TAIL_MAX);
            t_deflate += seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            uint64_t inflated = 0;
            size_t joined = zip_deflate_open(d, out.data(), len, out.size(), &inflated);
            t_join += seconds_since(t0);
            if (joined == 0 || inflated != got) failed++;
            chunks++;
            bytes += got;
            deflated += joined;
        }
        fclose(f);
    }
    libdeflate_free_compressor(c);
    zip_deflater_end(d);
    printf("join: level %d, %llu chunks, %llu bytes into %llu; deflate %.3f s (%.1f MB/s), join pass %.3f s "
           "(%.1f %% of deflate)%s\n",
           level, chunks, bytes, deflated, t_deflate, bytes / 1048576.0 / (t_deflate > 0 ? t_deflate : 1e-9),
           t_join, t_deflate > 0 ? 100 * t_join / t_deflate : 0, failed ? "; SOME CHUNKS FAILED THE JOIN" : "");
    return failed ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    ZIP_OPTIONS options = {};
    int a = 1;
    if (argc >= 3 && strcmp(argv[1], "-l") == 0) {
        options.level = atoi(argv[2]);
        a = 3;
    }
    char** v = argv + a;
    int c = argc - a;
    if (c >= 2 && strcmp(v[0], "join") == 0)
        return join_cost(options.level ? options.level : ZIP_DEFLATE_LEVEL, v + 1, c - 1);
    if (c >= 3) options.threads = atoi(v[1]);
    if (c >= 4 && strcmp(v[0], "zip") == 0) {
        std::vector<std::string> files(v + 3, v + c);
        return quorl_zip(ZIP_IT, v[2], &files, options);
    }
    if ((c == 3 || c == 4) && strcmp(v[0], "unzip") == 0) {
        std::vector<std::string> dir(v + 3, v + c);
        return quorl_zip(UNZIP_IT, v[2], &dir, options);
    }
    fprintf(stderr,
            "usage: zip_threads [-l LEVEL] zip THREADS ARCHIVE FILE...\n"
            "       zip_threads unzip THREADS ARCHIVE [DIR]\n"
            "       zip_threads [-l LEVEL] join FILE...\n");
    return 10;
}
