// The clock of the listener's pauses after refused receives (background.cpp): the time it reads
// and the sleeping it does, in one place, so that a test can run the pauses on a timeline of its
// own and see how long each lasted and whether one went on after a stop request.
#pragma once

#include <chrono>

namespace zotdrv {

class PauseClock {
public:
    virtual ~PauseClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    // Sleeps for `length` (one slice of a pause).
    virtual void Sleep(std::chrono::steady_clock::duration length) = 0;
};

// Makes the pauses that begin from now on use `clock`; null: the steady clock and real sleeps
// (the default). For tests; the clock must outlive every listener that may use it.
void SetPauseClock(PauseClock* clock);

}  // namespace zotdrv
