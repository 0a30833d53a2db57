// Waiting for what another thread or process does: until a condition on its state holds, never
// for a fixed time, and with a deadline that fails the test and says what did not happen
// instead of hanging until CTest gives up on it.
//
//   ASSERT_TRUE(zottest::WaitUntil([&] { return PgWaitingGets() == 1; }, "the get waits"));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace zottest
