// The client-alive rule: how the client is watched, fixed once at start-up
// by the open of its process, and the verdict of each once-a-second check.
// Pure decisions on plain values (no system call), so that every case can be
// tested in-process, also those that Wine cannot produce: it makes no access
// checks, so a client under another account (a service) never shows there.
#pragma once

// How the client is watched for the whole run.
enum CLIENT_WATCH {
    WATCH_HEARTBEAT = 0,   // no client_pid, or its process may not be opened (access denied): heartbeats
    WATCH_PROCESS = 1,     // the process handle kept from start-up; its being signalled is the loss
    WATCH_NO_PROCESS = 2,  // the process could not be opened for any other reason: it is gone
};

// What one check found.
enum CLIENT_VERDICT {
    CLIENT_ALIVE = 0,           // nothing to do
    CLIENT_PROCESS_GONE = 1,    // "QUORL client no longer exists"
    CLIENT_HEARTBEAT_LOST = 2,  // "No heartbeat from client for 30 sec"
};

// Timer ticks between two looks at the client's process (10 s).
enum { CLIENT_PROBE_TICKS = 100 };

// The watch that the start-up open decides: client_pid 0 watches the
// heartbeat; an open that gave a handle (opened true) watches the process;
// an open refused with ERROR_ACCESS_DENIED (open_error, as GetLastError gave
// it) means that the process exists but belongs to someone else, so the
// heartbeat rule applies; any other failure means there is no such process.
CLIENT_WATCH client_watch_for(int client_pid, bool opened, unsigned long open_error);

// The verdict of the check at timer tick ticks.  The process is looked at
// only every CLIENT_PROBE_TICKS ticks (process_ended: the kept handle is
// signalled); the heartbeat is lost once ticks passed heartbeat_deadline.
CLIENT_VERDICT client_verdict(CLIENT_WATCH watch, int ticks, int heartbeat_deadline, bool process_ended);
