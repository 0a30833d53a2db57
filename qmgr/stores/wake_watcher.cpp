#include "qmgr/stores/wake_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace zotmq::wake {

void Signal(int fd) {
    const uint64_t one = 1;
    // EAGAIN (counter saturated) still leaves the fd readable, which is all a waiter needs.
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void Drain(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

namespace {

// Open-file-description locks: owned by the session's own descriptor, so neither another
// session of this process nor a close() elsewhere disturbs them, and the kernel drops them
// when the process dies.
flock WaitingByte(short type) {
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

}  // namespace

void MarkWaiting(int wake_fd, bool on) {
    flock fl = WaitingByte(on ? F_RDLCK : F_UNLCK);
    // Failure: puts elsewhere cannot see this waiter and write the file anyway (AnyWaiting).
    [[maybe_unused]] int rc = fcntl(wake_fd, F_OFD_SETLK, &fl);
}

bool AnyWaiting(int wake_fd) {
    flock fl = WaitingByte(F_WRLCK);
    if (fcntl(wake_fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

namespace {

// The process's inotify watcher: one thread, running while any file session is open, that
// turns a change of a "<database>.wake" file into a write to the eventfd of each session of
// that database in this process.
class Watcher {
public:
    static Watcher& Instance() {
        // Never destroyed: sessions may outlive static destruction in a host that leaks them.
        static Watcher* watcher = [] {
            auto* w = new Watcher;
            pthread_atfork([] { Instance().BeforeFork(); }, [] { Instance().AfterForkParent(); },
                           [] { Instance().AfterForkChild(); });
            return w;
        }();
        return *watcher;
    }

    // Returns the registration's generation, for Unregister.
    uint64_t Register(const std::string& wake_path, int event_fd) {
        std::lock_guard life(life_mu_);
        bool start = false;
        {
            std::lock_guard lock(mu_);
            if (sessions_++ == 0) {
                start = true;
            }
        }
        if (start) {
            Start();
        }
        std::lock_guard lock(mu_);
        Db& db = dbs_[wake_path];
        if (db.fds.empty() && inotify_fd_ >= 0) {
            db.wd = inotify_add_watch(inotify_fd_, wake_path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        }
        db.fds.push_back(event_fd);
        return generation_;
    }

    void Unregister(const std::string& wake_path, int event_fd, uint64_t generation) {
        std::lock_guard life(life_mu_);
        bool stop = false;
        {
            std::lock_guard lock(mu_);
            if (generation != generation_) {
                return;  // made before a fork; this process's watcher never knew it
            }
            auto it = dbs_.find(wake_path);
            if (it != dbs_.end()) {
                auto& fds = it->second.fds;
                fds.erase(std::remove(fds.begin(), fds.end(), event_fd), fds.end());
                if (fds.empty()) {
                    const int wd = it->second.wd;
                    dbs_.erase(it);
                    // Two paths can name one file (and so one watch); keep it while any is used.
                    const bool shared = std::any_of(dbs_.begin(), dbs_.end(),
                                                    [wd](const auto& d) { return d.second.wd == wd; });
                    if (wd >= 0 && !shared && inotify_fd_ >= 0) {
                        inotify_rm_watch(inotify_fd_, wd);
                    }
                }
            }
            stop = --sessions_ == 0;
        }
        if (stop) {
            Stop();
        }
    }

    uint64_t Events() {
        std::lock_guard lock(mu_);
        return events_;
    }

    // Wakes the sessions of this process on `wake_path`, except `except_fd`.
    void NotifyLocal(const std::string& wake_path, int except_fd) {
        std::lock_guard lock(mu_);
        auto it = dbs_.find(wake_path);
        if (it == dbs_.end()) {
            return;
        }
        for (int fd : it->second.fds) {
            if (fd != except_fd) {
                Signal(fd);
            }
        }
    }

private:
    struct Db {
        int wd = -1;
        std::vector<int> fds;
    };

    // A child made by fork() has no watcher thread and shares the parent's inotify instance
    // (reading it would steal the parent's events): it starts afresh, and the sessions it
    // inherited (unusable in a child anyway) are forgotten.
    void BeforeFork() {
        life_mu_.lock();
        mu_.lock();
    }
    void AfterForkParent() {
        mu_.unlock();
        life_mu_.unlock();
    }
    void AfterForkChild() {
        if (inotify_fd_ >= 0) close(inotify_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        inotify_fd_ = stop_fd_ = -1;
        // The thread object names a thread that does not exist here: neither join nor
        // destroy it.
        new (&thread_) std::thread();
        dbs_.clear();
        sessions_ = 0;
        ++generation_;
        mu_.unlock();
        life_mu_.unlock();
    }

    // Called with life_mu_ held.
    void Start() {
        int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ino < 0 || stop < 0) {
            // Without inotify, waiters in other processes fall back to the slow poll.
            if (ino >= 0) close(ino);
            if (stop >= 0) close(stop);
            return;
        }
        {
            std::lock_guard lock(mu_);
            inotify_fd_ = ino;
        }
        stop_fd_ = stop;
        thread_ = std::thread([this] { Run(); });
    }

    // Called with life_mu_ held.
    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        Signal(stop_fd_);
        thread_.join();
        close(stop_fd_);
        stop_fd_ = -1;
        std::lock_guard lock(mu_);
        close(inotify_fd_);
        inotify_fd_ = -1;
    }

    void Run() {
        int ino;
        {
            std::lock_guard lock(mu_);
            ino = inotify_fd_;
        }
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{ino, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            const int n = poll(fds, 2, -1);
            if (n < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t len = read(ino, buf, sizeof buf);
            if (len <= 0) {
                continue;
            }
            std::vector<int> wds;
            for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(len);) {
                inotify_event ev;
                std::memcpy(&ev, buf + at, sizeof ev);
                wds.push_back(ev.wd);
                at += sizeof(inotify_event) + ev.len;
            }
            std::lock_guard lock(mu_);
            ++events_;
            for (const auto& [path, db] : dbs_) {
                if (std::find(wds.begin(), wds.end(), db.wd) != wds.end()) {
                    for (int fd : db.fds) {
                        Signal(fd);
                    }
                }
            }
        }
    }

    std::mutex life_mu_;  // serialises starting and stopping the thread
    std::thread thread_;  // guarded by life_mu_
    int stop_fd_ = -1;    // guarded by life_mu_; read by the thread it was made for

    std::mutex mu_;
    int inotify_fd_ = -1;                // guarded by mu_
    std::map<std::string, Db> dbs_;      // guarded by mu_, by wake-file path
    size_t sessions_ = 0;                // guarded by mu_
    uint64_t generation_ = 0;            // guarded by mu_; counts forks
    uint64_t events_ = 0;                // guarded by mu_; batches of inotify events
};

}  // namespace

uint64_t Register(const std::string& wake_path, int event_fd) {
    return Watcher::Instance().Register(wake_path, event_fd);
}

void Unregister(const std::string& wake_path, int event_fd, uint64_t generation) {
    Watcher::Instance().Unregister(wake_path, event_fd, generation);
}

void NotifyLocal(const std::string& wake_path, int except_fd) {
    Watcher::Instance().NotifyLocal(wake_path, except_fd);
}

uint64_t Events() { return Watcher::Instance().Events(); }

}  // namespace zotmq::wake
