// A connection that listens in the background while the main thread dispatches.
//
// The connection lives on a thread of its own (its owner, as the framework's calling thread
// would be): it is made, connected and declared there, and destroyed there when asked to stop.
// The main thread meanwhile runs ZOTMTMQDispatch, so every message that the listener posts
// until the connection is gone is processed, also during the destruction's wait for the
// listener to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/zotcom/host.h"
#include "tools/zotcom/signals.h"

namespace zotcom {

class BackgroundListener {
public:
    struct Setup {
        std::string queue;
        bool drain = false;  // take (and drop) what is already waiting before listening
    };

    // Starts the owner thread and waits until it listens or has failed. False (error printed,
    // *exit_code set) on failure; the thread has ended then. *discarded gets the number of
    // messages dropped by `drain`.
    bool Start(const Module& module, const Common& common, ZOTComMessageFactory* factory,
               const Setup& setup, int* exit_code, int* discarded);

    // Asks the owner to destroy the connection; any thread, any number of times.
    void RequestStop();
    bool StopRequested();
    // True once the connection is destroyed (the listener has ended).
    bool Finished();
    // Joins the owner thread (after Finished, or it waits for it).
    void Join();
    ~BackgroundListener();

private:
    void Run(const Module& module, const Common& common, ZOTComMessageFactory* factory,
             Setup setup);

    std::thread owner_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    enum class State { Starting, Listening, Failed, Finished } state_ = State::Starting;
    bool stop_ = false;
    int exit_code_ = 0;
    int discarded_ = 0;
};

// Starts `watcher` so that a stop signal is kept in *seen and asks `listener` to stop, then
// runs `also` (if given) on the watcher's thread. False, with the error printed, when the
// signals cannot be watched.
bool StopOnSignal(SignalWatcher& watcher, BackgroundListener& listener, std::atomic<int>* seen,
                  std::function<void()> also = nullptr);

// Dispatches on the main thread until `listener` has finished. Every `tick_ms` (and after each
// dispatch) `poll` is called; when it returns true the listener is asked to stop.
template <typename Poll>
void DispatchUntilFinished(BackgroundListener& listener, int tick_ms, Poll poll);

}  // namespace zotcom

#include "platform/ZOTSysMainThreadMQ.h"

namespace zotcom {

template <typename Poll>
void DispatchUntilFinished(BackgroundListener& listener, int tick_ms, Poll poll) {
    while (!listener.Finished()) {
        ZOTMTMQDispatch(tick_ms);
        if (poll()) listener.RequestStop();
    }
    // What was posted before the subscription went has been dispatched or released by now.
    ZOTMTMQDispatch(0);
}

}  // namespace zotcom
