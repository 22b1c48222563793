// The client's shared-memory segment: eight one-way mailboxes of 1024 bytes
// each, and the attach operation.  The layout is a wire format shared with
// the client process, so every size and offset is fixed and checked below.
#pragma once
#include <stddef.h>

enum {
    SHM_CHANNEL_SIZE = 1024,            // bytes per channel
    SHM_MESSAGE_MAX = 1022,             // characters of one message (terminator not counted)
    SHM_SEGMENT_SIZE = 8192,            // eight channels back to back
    SHM_BASE_NAME_MAX = 255,            // longest segment base name (comm_obj_name)
    // "Global\" + "shm_" + base name + terminator: room for the longest name, never cut.
    SHM_NAME_MAX = 7 + 4 + SHM_BASE_NAME_MAX + 1,
};

// One mailbox, written by one side and read by the other.  The flag is the
// hand-over: the writer stores the text first and sets the flag last (release),
// the reader tests the flag first (acquire), copies the text, then clears it.
// There is no lock between the processes; neither side ever waits.
struct SHM_CHANNEL {
    unsigned char full;                           // 0 empty; anything else: a message is waiting
    char message[SHM_CHANNEL_SIZE - 1];           // NUL-terminated text, at most 1022 characters

    // False, changing nothing, when a message is still waiting (the new text
    // is dropped).  Otherwise stores text cut to 1022 characters, sets the
    // flag and returns true.  A null text counts as empty.
    bool send(const char* text);
    // False, leaving dest untouched, when the channel is empty.  Otherwise
    // copies the message (at most 1022 characters, always terminated) into
    // dest, which holds at least 1024 bytes, clears the flag, returns true.
    bool receive(char* dest);
    // True when a message waits (acquire read of the flag).
    bool has_message() const;
};
static_assert(sizeof(SHM_CHANNEL) == SHM_CHANNEL_SIZE, "a channel is 1024 bytes");
static_assert(offsetof(SHM_CHANNEL, full) == 0, "flag first");
static_assert(offsetof(SHM_CHANNEL, message) == 1, "text follows the flag");

// The whole segment.  Channels 1 to 3 are part of the layout but belong to
// nobody in this system; their bytes are never touched.
struct CLIENT_SHM {
    SHM_CHANNEL control;       // client -> application: suspend, resume, quit, abort, ...
    SHM_CHANNEL reserved1;     // not used
    SHM_CHANNEL reserved2;     // not used
    SHM_CHANNEL reserved3;     // not used
    SHM_CHANNEL heartbeat;     // client -> application: heartbeat, wss, suspend_network
    SHM_CHANNEL status;        // application -> client: CPU time, fraction done
    SHM_CHANNEL trickle_up;    // application -> client: trickle-up / upload notices
    SHM_CHANNEL trickle_down;  // client -> application: trickle-down / upload status notices
};
static_assert(sizeof(CLIENT_SHM) == SHM_SEGMENT_SIZE, "the segment is 8192 bytes");
static_assert(offsetof(CLIENT_SHM, control) == 0, "channel 0");
static_assert(offsetof(CLIENT_SHM, reserved1) == 1024, "channel 1");
static_assert(offsetof(CLIENT_SHM, reserved2) == 2048, "channel 2");
static_assert(offsetof(CLIENT_SHM, reserved3) == 3072, "channel 3");
static_assert(offsetof(CLIENT_SHM, heartbeat) == 4096, "channel 4");
static_assert(offsetof(CLIENT_SHM, status) == 5120, "channel 5");
static_assert(offsetof(CLIENT_SHM, trickle_up) == 6144, "channel 6");
static_assert(offsetof(CLIENT_SHM, trickle_down) == 7168, "channel 7");

// Writes "shm_" + base_name into out (size bytes).  Returns 0, or -178 when
// base_name is longer than 255 characters or out is too small (out is then
// empty): a cut name would attach to somebody else's segment.
int make_shm_name(const char* base_name, char* out, size_t size);

// Opens the existing mapping "Global\" + name, else the plain name, with full
// mapping access (not inheritable), and maps all of it.  On success returns 0
// with the handle and the view; they are never released before the process
// ends.  On failure returns -1 and both outputs are null (a handle whose view
// failed is closed).
int attach_client_shm(const char* name, void*& mapping_out, CLIENT_SHM*& view_out);
