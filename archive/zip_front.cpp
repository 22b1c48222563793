// quorl_zip: the runner's one entry point for archives, over the container
// of zip_write.cpp and zip_read.cpp.  It behaves as the Info-ZIP commands
// "zip -j9q ARCHIVE FILE..." and "unzip -oq ARCHIVE [-d DIR]" would, with
// their exit codes, and writes nothing to any stream.  Also the choice of
// the thread count an archive step of a job may use.
#include "archive/zip.h"
#include "archive/zip_format.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <thread>

int quorl_zip(int op, std::string archive, const std::vector<std::string>* names,
              const ZIP_OPTIONS& options) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& list = names ? *names : none;
    if (op == ZIP_IT) {
        // Always a new archive, never an update of an old one.  Only a file
        // (or a link) is deleted: a directory of that name stays and makes
        // the creation fail.
        ZIP_FILE_INFO info = zip_stat(archive);
        if (info.exists && !info.is_dir && remove(archive.c_str()) != 0) return ZIP_RESULT_CREATE;
        return zip_create(archive, list, options);
    }
    if (!zip_stat(archive).exists) return 2;
    if (list.size() > 1) return ZIP_RESULT_BAD_USE;
    return zip_extract(archive, list.empty() ? std::string() : list[0], options);
}

int quorl_zip(int op, std::string archive, const std::vector<std::string>* names) {
    ZIP_OPTIONS options = {};
    return quorl_zip(op, archive, names, options);
}

int zip_thread_count(int nthreads, double ncpus, int cores) {
    if (cores < 1) cores = 1;
    int n = cores;
    if (nthreads > 0) {
        n = nthreads;
    } else if (ncpus > 0) {
        // Compared as a double first: a huge or infinite ncpus must not
        // reach the conversion to int.
        n = ncpus >= cores ? cores : (int)floor(ncpus);
        if (n < 1) n = 1;
    }
    return n < cores ? n : cores;
}

int zip_core_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n >= 1 ? (int)std::min<unsigned>(n, 1u << 16) : 1;
}
