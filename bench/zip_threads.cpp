// zip_threads: the ZIP container from the command line as the runner drives
// it, with the thread count that the runner would pass, for
// bench/zip_bench.sh.
//   zip_threads zip THREADS ARCHIVE FILE...     quorl_zip(ZIP_IT, ...) with THREADS workers
//   zip_threads unzip THREADS ARCHIVE [DIR]     quorl_zip(UNZIP_IT, ...) with THREADS workers
// THREADS 0 is one per core.  The exit code is quorl_zip's result; a wrong
// command line gives 10 after a usage line on standard error.
#include "archive/zip.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    ZIP_OPTIONS options = {};
    if (argc >= 4) options.threads = atoi(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "zip") == 0) {
        std::vector<std::string> files(argv + 4, argv + argc);
        return quorl_zip(ZIP_IT, argv[3], &files, options);
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "unzip") == 0) {
        std::vector<std::string> dir(argv + 4, argv + argc);
        return quorl_zip(UNZIP_IT, argv[3], &dir, options);
    }
    fprintf(stderr, "usage: zip_threads zip THREADS ARCHIVE FILE...\n       zip_threads unzip THREADS ARCHIVE [DIR]\n");
    return 10;
}
