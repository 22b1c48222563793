// Trickle and upload-file notices (see notices.h).
#include "runtime/notices.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/shm.h"
#include "support/files.h"
#include "support/log.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/timeutil.h"

namespace {

// Raised by the setters below and lowered by trickle_up_notice_step; atomic, so raising a flag
// needs no lock against the timer thread.
std::atomic<bool> g_trickle_up_pending{false};
std::atomic<bool> g_upload_file_pending{false};
std::atomic<bool> g_trickle_down_available{true};
// Only the timer thread appends; the lock lets a test program read a copy.
std::mutex g_upload_lock;
std::vector<UPLOAD_STATUS> g_upload_statuses;

const char UFS_PREFIX[] = UPLOAD_FILE_PREFIX;
// sizeof counts the terminator as well, so the length is 10.
const size_t UFS_PREFIX_LEN = sizeof UFS_PREFIX - 1;

void strip_line_end(char* s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

// Parses the integer right after "<status>" the way strtol with base 0 reads
// it (0x.. hexadecimal, 0.. octal).  False when the tag is absent or nothing
// converts, or the value overflows.
bool parse_status_line(const char* line, int32_t& out) {
    // The tag may stand anywhere in the line, and text after the number is ignored:
    // "<status>0x10</status>" gives 16.
    const char* tag = strstr(line, "<status>");
    if (!tag) return false;
    const char* start = tag + strlen("<status>");
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long v = strtol(start, &end, 0);
    if (end == start || errno != 0) return false;
    out = (int32_t)v;
    return true;
}

}  // namespace

void set_trickle_up_pending() { g_trickle_up_pending.store(true); }
void set_upload_file_pending() { g_upload_file_pending.store(true); }
bool trickle_down_available() { return g_trickle_down_available.load(); }

std::vector<UPLOAD_STATUS> upload_statuses() {
    // The copy is complete before the lock is released, so an append cannot reallocate the vector
    // under it.
    std::lock_guard<std::mutex> hold(g_upload_lock);
    return g_upload_statuses;
}

void trickle_up_notice_step(CLIENT_SHM* shm) {
    if (!shm) return;  // standalone
    char text[128] = "";
    // Each flag is read once: a kind that is raised too late for this text keeps its flag for the
    // next step. Both notices together take 47 characters.
    bool trickle = g_trickle_up_pending.load();
    bool upload = g_upload_file_pending.load();
    if (trickle) strlcat(text, "<have_new_trickle_up/>\n", sizeof text);
    if (upload) strlcat(text, "<have_new_upload_file/>\n", sizeof text);
    if (text[0] == '\0') return;
    // A full channel keeps both flags, so the notice is tried again a second later.
    if (shm->trickle_up.send(text)) {
        if (trickle) g_trickle_up_pending.store(false);
        if (upload) g_upload_file_pending.store(false);
    }
}

void scan_upload_status_files() {
    char prefix[LOG_PREFIX_SIZE];
    char dir[FILE_PATH_MAX];
    make_absolute_path("", dir);
    DIRECTORY_LISTER lister(dir);
    std::string entry;
    while (lister.next(entry)) {
        if (entry.compare(0, UFS_PREFIX_LEN, UFS_PREFIX) != 0) continue;
        char entry_name[UPLOAD_NAME_MAX + UFS_PREFIX_LEN];
        strlcpy(entry_name, entry.c_str(), sizeof entry_name);
        FILE* f = quorl_open_file(entry_name, "r");
        if (!f) {
            log_printf("%s handle_file_upload_status: can't open %s\n",
                       log_prefix(prefix, sizeof prefix), entry_name);
            continue;
        }
        char line[256];
        bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        UPLOAD_STATUS item;
        if (got && parse_status_line(line, item.status)) {
            strlcpy(item.name, entry_name + UFS_PREFIX_LEN, sizeof item.name);
            std::lock_guard<std::mutex> hold(g_upload_lock);
            g_upload_statuses.push_back(item);
        } else {
            if (got) strip_line_end(line);
            log_printf("%s handle_upload_file_status: can't parse %s\n",
                       log_prefix(prefix, sizeof prefix), got ? line : entry_name);
        }
    }
}

void trickle_down_step(CLIENT_SHM* shm) {
    if (!shm) return;
    char buf[SHM_CHANNEL_SIZE];
    if (!shm->trickle_down.receive(buf)) return;
    // The tests are independent, as one message may carry both tags. receive has already freed the
    // channel, so the client can post again during a scan.
    if (strstr(buf, "<have_trickle_down/>")) g_trickle_down_available.store(true);
    if (strstr(buf, "<upload_file_status/>")) scan_upload_status_files();
}
