// The client-alive rule (see client_watch.h).
#include "runtime/client_watch.h"

#include <windows.h>

CLIENT_WATCH client_watch_for(int client_pid, bool opened, unsigned long open_error) {
    if (client_pid == 0) return WATCH_HEARTBEAT;
    if (opened) return WATCH_PROCESS;
    // A client under another account (a service) cannot be opened by us
    // although it runs: treating that as its loss would end every run at
    // the first probe.  Its heartbeat tells instead.
    if (open_error == ERROR_ACCESS_DENIED) return WATCH_HEARTBEAT;
    return WATCH_NO_PROCESS;
}

CLIENT_VERDICT client_verdict(CLIENT_WATCH watch, int ticks, int heartbeat_deadline, bool process_ended) {
    if (watch == WATCH_HEARTBEAT) return ticks > heartbeat_deadline ? CLIENT_HEARTBEAT_LOST : CLIENT_ALIVE;
    if (ticks % CLIENT_PROBE_TICKS != 0) return CLIENT_ALIVE;
    if (watch == WATCH_NO_PROCESS || process_ended) return CLIENT_PROCESS_GONE;
    return CLIENT_ALIVE;
}
