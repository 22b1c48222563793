// Trickle and upload-file notices: the two option-driven steps of the timer
// thread that tell the client about new trickle-up messages and upload files
// (trickle_up channel) and take its notices (trickle_down channel), plus the
// upload results that the client leaves in "quorl_ufs_<name>" files.
#pragma once
#include <stdint.h>

#include <vector>

struct CLIENT_SHM;

enum { UPLOAD_NAME_MAX = 256 };

// One upload result reported by the client.
struct UPLOAD_STATUS {
    char name[UPLOAD_NAME_MAX];  // the upload's name (file name after "quorl_ufs_")
    int32_t status;              // the integer of its "<status>" element
};

// Announce a new trickle-up message / upload file at the next notice step.
void set_trickle_up_pending();
void set_upload_file_pending();
// The client has announced a trickle-down message (starts true).
bool trickle_down_available();
// A copy of the upload results gathered so far, in order of arrival.
std::vector<UPLOAD_STATUS> upload_statuses();

// Once per second with send_trickle_notices: sends "<have_new_trickle_up/>\n"
// and/or "<have_new_upload_file/>\n" on the trickle_up channel; the pending
// flags are cleared only when the send succeeded.  Sends nothing when neither
// is pending.  Timer thread only.
void trickle_up_notice_step(CLIENT_SHM* shm);
// Every tick with read_trickle_down: takes one message from trickle_down and
// handles "<have_trickle_down/>" and "<upload_file_status/>".  Timer thread only.
void trickle_down_step(CLIENT_SHM* shm);
// Reads every "quorl_ufs_*" file of the current directory and appends its
// result; unreadable or malformed files get one line on standard error.
void scan_upload_status_files();
