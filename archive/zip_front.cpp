// quorl_zip: the runner's one entry point for archives, over the container
// of zip_write.cpp and zip_read.cpp.  It behaves as the Info-ZIP commands
// "zip -j9q ARCHIVE FILE..." and "unzip -oq ARCHIVE [-d DIR]" would, with
// their exit codes, and writes nothing to any stream.
#include "archive/zip.h"
#include "archive/zip_format.h"

#include <stdio.h>

int quorl_zip(int op, std::string archive, const std::vector<std::string>* names) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& list = names ? *names : none;
    ZIP_OPTIONS options = {};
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
