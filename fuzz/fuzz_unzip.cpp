// Lists and extracts arbitrary bytes as a ZIP archive into a scratch
// directory and checks that nothing appeared outside the extraction target,
// that a failed extraction leaves nothing (not even the target), that no
// listed name is one the refusals stop (absolute, '..', streams, devices),
// that the listing refuses exactly what extraction refuses before writing,
// and that extraction never writes more than the listed members declare
// (the bound the runner checks against the job's disk allowance).  Any
// result code is fine; a crash, a sanitizer report, a hang, a stray file or
// a broken bound is a finding.  Every input runs twice, with the Windows
// name rules (zip_set_windows_names) and without them, so that the rules
// the Windows build follows are fuzzed here too; the member keys of both
// must be stable.
#include "archive/zip.h"
#include "support/utf8.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One pass over the archive with the Windows name rules on or off: the
// same checks hold either way.
void check_archive(const uint8_t* data, size_t size, const fs::path& scratch, const std::string& archive,
                   const std::string& target, bool windows) {
    zip_set_windows_names(windows);
    std::error_code ec;
    fs::remove_all(target, ec);
    std::vector<ZIP_ENTRY> entries;
    int listed = zip_list(archive, entries);
    uint64_t declared = 0;
    for (const ZIP_ENTRY& e : entries) {
        declared = e.size > UINT64_MAX - declared ? UINT64_MAX : declared + e.size;
        // A listing holds no name that the refusals would have stopped.
        if (!zip_name_refusal(e.name).empty()) {
            fprintf(stderr, "fuzz_unzip: listed a member that is refused: %s\n", zip_name_refusal(e.name).c_str());
            abort();
        }
    }
    // The refusals by name, on the bytes themselves as one name: whatever
    // they refuse for a component, they refuse below a folder too.
    std::string name((const char*)data, size < 300 ? size : 300);
    if (!name.empty() && !zip_name_refusal(name).empty() && name.find('\0') == std::string::npos &&
        zip_name_refusal("d/" + name).empty() && name[0] != '/' && name[0] != '\\' &&
        !(name.size() >= 2 && name[1] == ':')) {
        fprintf(stderr, "fuzz_unzip: a name refused alone passes below a folder\n");
        abort();
    }

    ZIP_OPTIONS options = {};
    options.threads = 1;  // reproducible runs
    int extracted = zip_extract(archive, target, options);
    // The directory checks are the same: a listing that fails fails the
    // extraction with the same result; the rest may still fail on data.
    if (listed != 0 && extracted != listed) {
        fprintf(stderr, "fuzz_unzip: zip_list gave %d but zip_extract %d\n", listed, extracted);
        abort();
    }
    // An archive that fails leaves nothing of itself, not even its target.
    if (extracted != 0 && fs::exists(target)) {
        fprintf(stderr, "fuzz_unzip: a failed extraction (%d) left its target behind\n", extracted);
        abort();
    }
    if (listed == 0 && fs::exists(target)) {
        uint64_t written = 0;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(target, ec)) {
            if (e.is_regular_file(ec)) written += e.file_size(ec);
            if (e.path().filename().string().rfind(ZIP_SAVED_PREFIX, 0) == 0) {
                fprintf(stderr, "fuzz_unzip: a file kept aside stayed: %s\n", e.path().string().c_str());
                abort();
            }
        }
        if (written > declared) {
            fprintf(stderr, "fuzz_unzip: %llu bytes written, %llu declared\n", (unsigned long long)written,
                    (unsigned long long)declared);
            abort();
        }
    }

    for (const fs::directory_entry& e : fs::directory_iterator(scratch)) {
        std::string name = e.path().filename().string();
        if (name != "in.zip" && name != "out") {
            fprintf(stderr, "fuzz_unzip: extraction wrote %s outside its target\n", name.c_str());
            abort();
        }
    }
    // The key of a member's name (UTF-8, as the reader decodes every name)
    // is its own key, and under the Windows rules no component of it ends
    // with a dot or a blank, which Windows would drop.
    if (!utf8_valid(name)) return;
    std::string key = zip_member_key(name);
    if (zip_member_key(key) != key) {
        fprintf(stderr, "fuzz_unzip: the key of a key is another one\n");
        abort();
    }
    if (windows) {
        size_t start = 0;
        while (start <= key.size()) {
            size_t end = key.find('/', start);
            if (end == std::string::npos) end = key.size();
            if (end > start && (key[end - 1] == '.' || key[end - 1] == ' ')) {
                fprintf(stderr, "fuzz_unzip: a key under the Windows rules keeps a trailing dot or blank\n");
                abort();
            }
            start = end + 1;
        }
    }
}

}  // namespace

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

    // Both modes on every input: the Windows build's rules and the POSIX ones.
    for (bool windows : {false, true}) check_archive(data, size, scratch, archive, target, windows);
    fs::remove_all(scratch, ec);
    return 0;
}
