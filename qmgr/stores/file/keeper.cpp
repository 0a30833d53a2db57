#include "qmgr/stores/file/keeper.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "qmgr/stores/file/connection.h"

namespace zotmq::filestore::keeper {

namespace {

class Keeper {
public:
    static Keeper& Instance() {
        // Never destroyed: connections may outlive static destruction in a host that leaks them.
        static Keeper* keeper = [] {
            auto* k = new Keeper;
            pthread_atfork([] { Instance().mu_.lock(); }, [] { Instance().mu_.unlock(); },
                           [] { Instance().AfterForkChild(); });
            return k;
        }();
        return *keeper;
    }

    void Watch(Connection* c) {
        std::lock_guard lock(mu_);
        watched_.insert(c);
        if (!thread_.joinable()) {
            const uint64_t mine = ++generation_;
            thread_ = std::thread([this, mine] { Run(mine); });
        }
        cv_.notify_one();
    }

    void Forget(Connection* c) {
        std::thread ending;
        {
            std::lock_guard lock(mu_);
            if (watched_.erase(c) == 0) return;
            if (watched_.empty() && thread_.joinable()) {
                ++generation_;  // the running thread's stop flag
                cv_.notify_all();
                ending = std::move(thread_);
            }
        }
        if (ending.joinable()) ending.join();
    }

private:
    // Runs until generation_ moves past `mine`.
    void Run(uint64_t mine) {
        std::unique_lock lock(mu_);
        while (generation_ == mine) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (Connection* c : watched_) next = std::min(next, c->EndKeptIfIdle(now));
            if (next == Clock::time_point::max()) {
                cv_.wait(lock);
            } else {
                cv_.wait_until(lock, next);
            }
        }
    }

    // The thread object names a thread that does not exist here: neither join nor destroy it.
    void AfterForkChild() {
        new (&thread_) std::thread();
        watched_.clear();
        ++generation_;
        mu_.unlock();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::set<Connection*> watched_;  // guarded by mu_
    std::thread thread_;             // guarded by mu_
    uint64_t generation_ = 0;        // guarded by mu_
};

}  // namespace

void Watch(Connection* c) { Keeper::Instance().Watch(c); }

void Forget(Connection* c) { Keeper::Instance().Forget(c); }

}  // namespace zotmq::filestore::keeper
