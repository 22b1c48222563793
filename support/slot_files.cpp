// The predicate over the slot's own file names: see slot_files.h.
#include "support/slot_files.h"

#include "support/strings.h"

namespace {

// The names of the list that are no member of the runtime's family.
const char* const OWN_FILES[] = {
    INIT_DATA_FILE, JOB_FILE, CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE, INITIAL_FILE_LIST, INITIAL_FILE_LIST_TEMP,
    SLOT_LOG_FILE,
};

}  // namespace

const char* slot_own_file(const char* name) {
    if (!name) return nullptr;
    for (const char* own : OWN_FILES) {
        if (ascii_equal_ignoring_case(name, own)) return own;
    }
    if (ascii_starts_with_ignoring_case(name, SLOT_RUNTIME_PREFIX)) return SLOT_RUNTIME_PREFIX;
    return nullptr;
}
