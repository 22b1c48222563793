// Host clock, sleep and process id for the native (sanitizer and fuzz) tree.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/timeutil.h"

double dtime() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void quorl_sleep(double seconds) {
    if (seconds < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds((long long)(seconds * 1000)));
}

unsigned long current_process_id() {
    return (unsigned long)getpid();
}
