// Extracts arbitrary bytes as a ZIP archive into a scratch directory and
// checks that nothing appeared outside the extraction target.  Any result
// code is fine; a crash, a sanitizer report, a hang or a stray file is a
// finding.
#include "archive/zip.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path scratch = fs::absolute("fuzz_unzip_scratch." + std::to_string(getpid()));
    static const std::string archive = (scratch / "in.zip").string();
    static const std::string target = (scratch / "out").string();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    FILE* f = fopen(archive.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    ZIP_OPTIONS options = {};
    options.threads = 1;  // reproducible runs
    zip_extract(archive, target, options);

    for (const fs::directory_entry& e : fs::directory_iterator(scratch)) {
        std::string name = e.path().filename().string();
        if (name != "in.zip" && name != "out") {
            fprintf(stderr, "fuzz_unzip: extraction wrote %s outside its target\n", name.c_str());
            abort();
        }
    }
    fs::remove_all(scratch, ec);
    return 0;
}
