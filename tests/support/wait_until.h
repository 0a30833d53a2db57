// Waiting for what another thread or process does: until a condition on its state holds, never
// for a fixed time, and with a deadline that fails the test and says what did not happen
// instead of hanging until CTest gives up on it.
//
//   ASSERT_TRUE(zottest::WaitUntil([&] { return PgWaitingGets() == 1; }, "the get waits"));
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace zottest {

// Generous: only a fault, or a machine stalled far beyond any load seen, takes this long.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Checks `done` until it holds or `limit` has passed; the failure names `what` and the limit.
template <class Done>
::testing::AssertionResult WaitUntil(Done&& done, const std::string& what,
                                     std::chrono::milliseconds limit = kWaitLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return ::testing::AssertionFailure()
                   << "waited " << limit.count() << " ms in vain until " << what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

// Waits until child process `pid` has ended, with `status` as waitpid gives it. Past `limit`
// the child is killed and reaped, so that nothing of it outlives the test, and the failure
// names `what`.
inline ::testing::AssertionResult WaitForExit(pid_t pid, int* status, const std::string& what,
                                              std::chrono::milliseconds limit = kWaitLimit) {
    pid_t reaped = 0;
    int error = 0;
    const ::testing::AssertionResult ended = WaitUntil(
        [&] {
            reaped = waitpid(pid, status, WNOHANG);
            error = errno;
            return reaped != 0 && !(reaped < 0 && error == EINTR);
        },
        what + " ends", limit);
    if (!ended) {
        kill(pid, SIGKILL);
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
        }
        return ended;
    }
    if (reaped != pid) {
        return ::testing::AssertionFailure()
               << "cannot wait for " << what << ": " << std::strerror(error);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zottest
