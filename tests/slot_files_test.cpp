// The slot's own file names and the predicate over them.  Native sanitizer
// tree and Wine.
#include <gtest/gtest.h>

#include <string>

#include "support/slot_files.h"

// Every name of the list, in any ASCII case, is the list's; every name of
// the runtime's family is SLOT_RUNTIME_PREFIX; a name that only looks like
// one (a longer name, a component of another, a letter beyond ASCII) is
// none of them.
TEST(SlotFiles, OwnFilesAndTheRuntimesFamilyAreKnownInAnyCase) {
    struct {
        const char* name;
        const char* want;  // null: not the slot's own
    } cases[] = {
        {"init_data.xml", INIT_DATA_FILE},
        {"INIT_DATA.XML", INIT_DATA_FILE},
        {"Job.Xml", JOB_FILE},
        {"vorrin_checkpoint.txt", CHECKPOINT_FILE},
        {"vorrin_checkpoint_temp.txt", CHECKPOINT_TEMP_FILE},
        {"initial_file_list", INITIAL_FILE_LIST},
        {"initial_file_list_temp", INITIAL_FILE_LIST_TEMP},
        {"STDERR.txt", SLOT_LOG_FILE},
        {"quorl_lockfile", SLOT_RUNTIME_PREFIX},
        {"QUORL_finish_called", SLOT_RUNTIME_PREFIX},
        {"quorl_", SLOT_RUNTIME_PREFIX},
        {OUTPUT_TEMP_ZIP, SLOT_RUNTIME_PREFIX},
        {UPLOAD_FILE_PREFIX "result", SLOT_RUNTIME_PREFIX},
        {"quorl", nullptr},
        {"xquorl_lockfile", nullptr},
        {"init_data.xml.bak", nullptr},
        {"init_data.xm", nullptr},
        {"job.xml/", nullptr},
        {"stderr.txt\xC2\xA0", nullptr},
        {"\xC3\x89tat.txt", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = slot_own_file(c.name);
        EXPECT_STREQ(c.want, got) << c.name;
    }
    EXPECT_EQ(nullptr, slot_own_file(nullptr));
    // The markers and temporary files are of the runtime's family.
    for (const char* name : {LOCKFILE_NAME, FINISH_MARKER_NAME, TEMPORARY_EXIT_NAME, OUTPUT_TEMP_ZIP})
        EXPECT_STREQ(SLOT_RUNTIME_PREFIX, slot_own_file(name)) << name;
}
