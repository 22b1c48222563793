// Names of the Windows status codes that end a process which crashed or
// could not start, and the line that says how a process ended.
#include "support/exit_status.h"

#include <stdio.h>

namespace {

struct STATUS_NAME {
    unsigned long code;
    EXIT_KIND kind;
    const char* name;
};

// The exceptions that reach a process's end when nothing handles them, and
// the loader's failures that end a process before its first instruction.
// The exception monitor's crash report has its own capitalised table; these
// are the words of a log line.
const STATUS_NAME STATUS_NAMES[] = {
    {0x80000001UL, EXIT_CRASH, "guard page violation"},
    {0x80000002UL, EXIT_CRASH, "data type misalignment"},
    {0x80000003UL, EXIT_CRASH, "breakpoint"},
    {0x80000004UL, EXIT_CRASH, "single step"},
    {0xC0000005UL, EXIT_CRASH, "access violation"},
    {0xC0000006UL, EXIT_CRASH, "in-page error"},
    {0xC0000008UL, EXIT_CRASH, "invalid handle"},
    {0xC0000017UL, EXIT_CRASH, "out of memory"},
    {0xC000001DUL, EXIT_CRASH, "illegal instruction"},
    {0xC0000025UL, EXIT_CRASH, "noncontinuable exception"},
    {0xC0000026UL, EXIT_CRASH, "invalid disposition"},
    {0xC000008CUL, EXIT_CRASH, "array bounds exceeded"},
    {0xC000008DUL, EXIT_CRASH, "floating-point denormal operand"},
    {0xC000008EUL, EXIT_CRASH, "floating-point division by zero"},
    {0xC000008FUL, EXIT_CRASH, "floating-point inexact result"},
    {0xC0000090UL, EXIT_CRASH, "floating-point invalid operation"},
    {0xC0000091UL, EXIT_CRASH, "floating-point overflow"},
    {0xC0000092UL, EXIT_CRASH, "floating-point stack check"},
    {0xC0000093UL, EXIT_CRASH, "floating-point underflow"},
    {0xC0000094UL, EXIT_CRASH, "integer division by zero"},
    {0xC0000095UL, EXIT_CRASH, "integer overflow"},
    {0xC0000096UL, EXIT_CRASH, "privileged instruction"},
    {0xC00000FDUL, EXIT_CRASH, "stack overflow"},
    {0xC000013AUL, EXIT_CRASH, "ended by Ctrl+C"},
    {0xC0000374UL, EXIT_CRASH, "heap corruption"},
    {0xC0000409UL, EXIT_CRASH, "stack buffer overrun or fail-fast exit"},
    {0xE06D7363UL, EXIT_CRASH, "uncaught C++ exception"},
    {0xC000007BUL, EXIT_START_FAILED, "the program or a DLL it needs is no valid 64-bit image"},
    {0xC0000135UL, EXIT_START_FAILED, "a DLL it needs was not found"},
    {0xC0000139UL, EXIT_START_FAILED, "a function it needs is missing from a DLL"},
    {0xC0000142UL, EXIT_START_FAILED, "a DLL it needs failed to initialise"},
};

}  // namespace

EXIT_STATUS_INFO exit_status_info(unsigned long code) {
    code &= 0xFFFFFFFFUL;
    for (const STATUS_NAME& s : STATUS_NAMES) {
        if (s.code == code) return EXIT_STATUS_INFO{s.kind, s.name};
    }
    return EXIT_STATUS_INFO{EXIT_NORMAL, nullptr};
}

char* describe_exit_code(unsigned long code, char* buf, size_t len) {
    if (!buf || len == 0) return buf;
    code &= 0xFFFFFFFFUL;
    EXIT_STATUS_INFO info = exit_status_info(code);
    switch (info.kind) {
    case EXIT_CRASH:
        snprintf(buf, len, "crashed: %s (0x%08lx)", info.name, code);
        break;
    case EXIT_START_FAILED:
        snprintf(buf, len, "could not start: %s (0x%08lx)", info.name, code);
        break;
    default:
        // Decimal as the program's own int (-1, not 4294967295); small
        // codes need no second spelling.
        long long as_int = code >= 0x80000000UL ? (long long)code - 0x100000000LL : (long long)code;
        if (as_int >= 0 && as_int < 10)
            snprintf(buf, len, "exited with code %lld", as_int);
        else
            snprintf(buf, len, "exited with code %lld (0x%lx)", as_int, code);
        break;
    }
    return buf;
}
