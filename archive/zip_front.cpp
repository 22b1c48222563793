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

#include "support/files.h"

int quorl_zip(int op, std::string archive, const std::vector<std::string>* names,
              const ZIP_OPTIONS& options) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& list = names ? *names : none;
    // Zeros also for the refusals below, which reach neither zip_create
    // nor zip_extract.
    if (options.stats) *options.stats = ZIP_STATS();
    if (op == ZIP_IT) {
        // Always a new archive, never an update of an old one.  Only a file
        // (or a link) is deleted: a directory of that name stays and makes
        // the creation fail.
        ZIP_FILE_INFO info = zip_stat(archive);
        if (info.exists && !info.is_dir && remove_path(archive.c_str()) != 0) return ZIP_RESULT_CREATE;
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

const char* zip_result_text(int result) {
    switch (result) {
    case ZIP_OK: return "success";
    case ZIP_RESULT_DAMAGED: return "a member's data is damaged (CRC, size or deflate data), or the archive does not exist";
    case ZIP_RESULT_SEVERE:
        return "the archive's directory is inconsistent (members overlap, a local header names another file) or a "
               "member's name is unsafe";
    case ZIP_RESULT_NO_MEMORY: return "a buffer or decompressor could not be set up (no memory)";
    case ZIP_RESULT_NOT_ZIP: return "not a ZIP archive (no end-of-directory record), or it cannot be opened";
    case ZIP_RESULT_BAD_USE: return "more than one target directory given";
    case ZIP_RESULT_NOTHING: return "no file to add";
    case ZIP_RESULT_WRITE: return "writing the archive failed";
    case ZIP_RESULT_CREATE: return "the archive file cannot be created, or the old one cannot be deleted";
    case ZIP_RESULT_PARAMETERS: return "two files with the same bare name, or a name that no ZIP entry can hold";
    case ZIP_RESULT_READ: return "a listed file cannot be opened or read, or changed size while being read";
    case ZIP_RESULT_DISK: return "a file or directory cannot be created or written";
    case ZIP_RESULT_METHOD: return "an encrypted member or an unsupported compression method";
    case ZIP_RESULT_STOPPED: return "stopped on request before its end";
    default: return "unknown result";
    }
}
