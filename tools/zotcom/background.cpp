/*
 * Runs a listening connection on one owner thread, which opens it, drains it if asked, declares
 * the wait and destroys it, while other threads steer it through a state guarded by a mutex and
 * one condition variable. Start launches Run and blocks until the state leaves Starting. Run then
 * sleeps until RequestStop sets the stop flag, drops the connection and publishes Finished. The
 * request and the end both wake the main thread's dispatch, so that its loop looks at the state
 * again.
 */
#include "tools/zotcom/background.h"

#include "platform/QR7GROUP.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/trace_tap.h"

namespace zotcom {

bool BackgroundListener::Start(const Module& module, const Common& common,
                               ZOTComMessageFactory* factory, const Setup& setup,
                               int* exit_code, int* discarded) {
    *discarded = 0;
    if (ZOTGetBatchMode() != 0) {
        // The driver accepts DeclareWait in batch mode but starts no listener: nothing would
        // ever arrive.
        Fail("cannot listen on queue " + Shown(setup.queue) +
             ": batch mode (ZOTCOM_BATCH) starts no listener; unset ZOTCOM_BATCH, or take messages "
             "with zotcom receive");
        *exit_code = kExitUsage;
        return false;
    }
    // The thread holds a reference to module and a copied factory pointer, so both objects must
    // outlive it; common and setup are copies and may go once Start returns.
    owner_ = std::thread([this, &module, common, factory, setup] {
        Run(module, common, factory, setup);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Starting; });
    *discarded = discarded_;
    if (state_ == State::Failed) {
        *exit_code = exit_code_;
        lock.unlock();
        // After a failure Run returns without waiting for stop_, so this join ends by itself.
        owner_.join();
        return false;
    }
    return true;
}

void BackgroundListener::Run(const Module& module, const Common& common,
                             ZOTComMessageFactory* factory, Setup setup) {
    int exit_code = kExitOk;
    ConnexionPtr connexion = OpenConnexion(module, common, factory, &exit_code);
    int discarded = 0;
    if (connexion && setup.drain) {
        for (;;) {
            // Marked before each receive, so that the reason looked up afterwards belongs to this
            // call. The wait is 0: null with an empty reason is simply the end of the queue, and
            // any other reason gives up the connection.
            uint64_t mark = Tap().Mark();
            ZOTComMessage* old = connexion->GetComMessage(setup.queue.data(), 0, nullptr);
            if (old == nullptr) {
                std::string why = ReasonSuffix(mark, kReasonNoMessage);
                if (!why.empty()) {
                    Fail("cannot receive from queue " + Shown(setup.queue) + " (queue manager " +
                         QmLabel(common.qm) + ")" + why);
                    exit_code = kExitQueue;
                    connexion.reset();
                }
                break;
            }
            delete old;
            ++discarded;
        }
    }
    if (connexion) {
        uint64_t mark = Tap().Mark();
        if (connexion->DeclareWait(setup.queue.data()) != 0) {
            std::string why = ReasonSuffix(mark);
            Fail("cannot listen on queue " + Shown(setup.queue) + " (queue manager " +
                 QmLabel(common.qm) + ")" + (why.empty() ? ": the driver refused" : why));
            exit_code = kExitQueue;
            connexion.reset();
        }
    }
    {
        // The results and the state change under one lock, so Start wakes to a matching set.
        std::lock_guard<std::mutex> lock(mutex_);
        discarded_ = discarded;
        exit_code_ = exit_code;
        state_ = connexion ? State::Listening : State::Failed;
    }
    changed_.notify_all();
    if (!connexion) return;

    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_; });
    }
    // Destroyed with the mutex free, so RequestStop and Finished do not block meanwhile.
    connexion.reset();  // ends the listener: up to one receive wait
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::Finished;
    }
    changed_.notify_all();
    ZOTMTMQWakeDispatch();
}

void BackgroundListener::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    changed_.notify_all();
    ZOTMTMQWakeDispatch();
}

bool BackgroundListener::StopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool BackgroundListener::Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Finished || state_ == State::Failed;
}

void BackgroundListener::Join() {
    // Without this request Run would keep waiting for stop_ and the join would not return.
    RequestStop();
    if (owner_.joinable()) owner_.join();
}

BackgroundListener::~BackgroundListener() { Join(); }

bool StopOnSignal(SignalWatcher& watcher, BackgroundListener& listener, std::atomic<int>* seen,
                  std::function<void()> also) {
    const bool started = watcher.Start([&listener, seen, also = std::move(also)](int signo) {
        // Stored before the stop is requested, so whoever sees the stop can already read the
        // signal number.
        seen->store(signo);
        listener.RequestStop();
        if (also) also();
    });
    if (!started) Fail("cannot watch for signals");
    return started;
}

}  // namespace zotcom
