// Threads on std::thread.
//
// What the running thread needs (body, data, name, result) lives in a block that the thread
// shares with the object, so a thread whose object was destroyed from the thread itself (and
// therefore detached) still runs on valid memory.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

#include "platform/ZOTSysMultiThreading.h"

namespace {

// Linux keeps at most 15 bytes of a thread's name.
constexpr size_t kOsNameMax = 15;

struct Shared {
    std::string Name;
    void* Data = nullptr;
    std::atomic<int> Result{0};
    std::atomic<bool> Returned{false};
    // Written first thing on the thread, so the thread itself always reads its own id here.
    std::atomic<std::thread::id> Id{};
};

void Run(std::shared_ptr<Shared> shared, ZOTThreadBody body) {
    shared->Id.store(std::this_thread::get_id(), std::memory_order_release);
    char osName[kOsNameMax + 1] = {};
    std::memcpy(osName, shared->Name.data(), std::min(shared->Name.size(), kOsNameMax));
    if (osName[0] != '\0') pthread_setname_np(pthread_self(), osName);
    shared->Result.store(body(shared->Data), std::memory_order_release);
    shared->Returned.store(true, std::memory_order_release);
}

// Callers now blocked in std::thread::join, process-wide.
std::atomic<int> g_joining{0};

// Joins `thread`, counted in g_joining while it waits.
void CountedJoin(std::thread& thread) {
    g_joining.fetch_add(1);
    try {
        thread.join();
    } catch (...) {
        g_joining.fetch_sub(1);
        throw;
    }
    g_joining.fetch_sub(1);
}

}  // namespace

struct ZOTThreads::Impl {
    std::shared_ptr<Shared> State;
    ZOTThreadBody Body = nullptr;   // guarded by Lock
    std::thread Thread;             // guarded by JoinLock
    std::atomic<bool> Started{false};
    std::atomic<bool> StopRequested{false};
    std::mutex Lock;                // serialises Start and SetBody
    std::mutex JoinLock;            // held while joining; the body never needs it

    bool OnOwnThread() const {
        return State->Id.load(std::memory_order_acquire) == std::this_thread::get_id();
    }
};

ZOTThreads::ZOTThreads(const char* name, void* data, int, int, int) : _Impl(nullptr) {
    try {
        std::unique_ptr<Impl> impl(new Impl);
        impl->State = std::make_shared<Shared>();
        impl->State->Name = name != nullptr ? name : "";
        impl->State->Data = data;
        _Impl = impl.release();
    } catch (const std::bad_alloc&) {
        // Without its state the object refuses every operation.
        _Impl = nullptr;
    }
}

int ZOTThreads::Start(int) {
    if (_Impl == nullptr) return -1;
    if (_Impl->Started.load()) return -1;
    std::lock_guard<std::mutex> guard(_Impl->Lock);
    if (_Impl->Body == nullptr || _Impl->Started.load()) return -1;
    std::lock_guard<std::mutex> joinGuard(_Impl->JoinLock);
    try {
        _Impl->Thread = std::thread(Run, _Impl->State, _Impl->Body);
    } catch (const std::system_error&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    _Impl->Started.store(true, std::memory_order_release);
    return 0;
}

int ZOTThreads::Join() {
    if (_Impl == nullptr) return -1;
    if (_Impl->OnOwnThread()) return -1;
    std::lock_guard<std::mutex> guard(_Impl->JoinLock);
    if (!_Impl->Thread.joinable()) return 0;
    try {
        CountedJoin(_Impl->Thread);
    } catch (const std::system_error&) {
        return -1;
    }
    return 0;
}

int ZOTThreads::SetBody(ZOTThreadBody body) {
    if (_Impl == nullptr || body == nullptr) return -1;
    std::lock_guard<std::mutex> guard(_Impl->Lock);
    if (_Impl->Started.load()) return -1;
    _Impl->Body = body;
    return 0;
}

int ZOTThreads::Stop() {
    if (_Impl == nullptr) return -1;
    _Impl->StopRequested.store(true, std::memory_order_release);
    return 0;
}

ZOTThreads::~ZOTThreads() {
    if (_Impl == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(_Impl->JoinLock);
        if (_Impl->Thread.joinable()) {
            try {
                if (_Impl->OnOwnThread())
                    _Impl->Thread.detach();  // the body is running this destructor
                else
                    CountedJoin(_Impl->Thread);
            } catch (const std::system_error&) {
                // Never leave a joinable std::thread behind: its destructor would terminate.
                try {
                    _Impl->Thread.detach();
                } catch (const std::system_error&) {
                }
            }
        }
    }
    delete _Impl;
}

const char* ZOTThreads::Name() const { return _Impl != nullptr ? _Impl->State->Name.c_str() : ""; }

bool ZOTThreads::Started() const {
    return _Impl != nullptr && _Impl->Started.load(std::memory_order_acquire);
}

bool ZOTThreads::StopRequested() const {
    return _Impl != nullptr && _Impl->StopRequested.load(std::memory_order_acquire);
}

int ZOTThreads::Result() const {
    return _Impl != nullptr ? _Impl->State->Result.load(std::memory_order_acquire) : 0;
}

int ZOTThreads::Joining() { return g_joining.load(); }
