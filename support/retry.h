// The one retry schedule of the file helpers: a file in the slot may be held
// for a moment by the client, a virus scanner or an indexer, so an operation
// that failed is tried again after a short random pause, for a few seconds.
//
//   RETRY_SCHEDULE schedule;
//   while (!attempt()) {
//       if (!retry_pause(schedule)) break;   // gave up
//   }
//
// Portable (standard C plus the clock and sleep of timeutil.h).
#pragma once

struct RETRY_SCHEDULE {
    double first_failure = 0;  // dtime() of the first failed attempt; 0 before it
};

// Seconds after the first failure from which a failing attempt ends the retries.
constexpr double RETRY_GIVE_UP_SECONDS = 5.0;

// Call after every failed attempt.  Returns false when the schedule gives up
// (this failure came RETRY_GIVE_UP_SECONDS or more after the first one);
// otherwise sleeps a pseudo-random 0 to 2 seconds and returns true.  Blocks
// only the calling thread.
bool retry_pause(RETRY_SCHEDULE& schedule);
