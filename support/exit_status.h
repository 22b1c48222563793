// What a process's exit code says about how it ended: the Windows status
// codes that a crash or a failed start leaves as the exit code, with their
// names, and the one line of text that the runner and slotsim write for
// it.  Portable: standard C++ only (the codes are plain numbers here).
#pragma once
#include <stddef.h>

// How an exit code is read.
enum EXIT_KIND {
    EXIT_NORMAL,       // an exit code the program chose itself (0, 3, 0x1234, ...)
    EXIT_CRASH,        // an exception ended it (access violation, stack overflow, ...)
    EXIT_START_FAILED  // the system could not start it (a DLL missing, a bad image)
};

struct EXIT_STATUS_INFO {
    EXIT_KIND kind;    // how the code is read
    const char* name;  // lower-case words ("access violation"); null for EXIT_NORMAL
};

// Looks code up among the status codes the system gives a process that
// crashed or could not start; every other code is EXIT_NORMAL with a null
// name.  A code is only a status when it is one of the listed ones: a
// program may exit with any 32-bit number itself.
EXIT_STATUS_INFO exit_status_info(unsigned long code);

// Writes how a process ended into buf (always terminated, cut to len-1):
// "exited with code 0", "exited with code 3", "exited with code -1
// (0xffffffff)", "crashed: access violation (0xc0000005)" or "could not
// start: a DLL it needs was not found (0xc0000135)".  Returns buf.
char* describe_exit_code(unsigned long code, char* buf, size_t len);
