// Windows clock, sleep and process id.
#include <windows.h>

#include "support/timeutil.h"

double dtime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // 100-ns units since 1601-01-01; 11644473600 s separate 1601 from 1970.
    return (double)(long long)u.QuadPart * 1e-7 - 11644473600.0;
}

void quorl_sleep(double seconds) {
    if (seconds < 0) return;
    Sleep((DWORD)(seconds * 1000));
}

unsigned long current_process_id() {
    return GetCurrentProcessId();
}
