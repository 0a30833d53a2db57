// Replacement allocation functions with failures on demand (see background_alloc_hook.h).
// Kept in a file of their own so that the compiler never pairs them with inlined callers.
#include "tests/driver/background_alloc_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Serves plain and nothrow new from malloc, and makes one nothrow allocation of a chosen size
// return null. ArmFailure sets the shared atomics, the nothrow forms consult ShouldFail, and the
// failure disarms itself.
std::atomic<std::size_t> g_failSize{0};  // 0: no failure armed
std::atomic<bool> g_otherThreadOnly{false};
std::atomic<std::thread::id> g_armedBy{};
std::atomic<int> g_failed{0};
std::atomic<int> g_skip{0};  // matching allocations still to let through

bool ShouldFail(std::size_t size) {
    if (size == 0 || g_failSize.load() != size) return false;
    // Returns before g_skip is touched, so the arming thread's own allocations don't use up the
    // count.
    if (g_otherThreadOnly.load() && std::this_thread::get_id() == g_armedBy.load()) return false;
    // With skip 2 the counter reads 2, then 1, and both pass; the third match reads 0 and fails.
    if (g_skip.fetch_sub(1) > 0) return false;
    std::size_t expected = size;
    // If threads race here, only the one that swaps the size to 0 fails its allocation.
    if (!g_failSize.compare_exchange_strong(expected, 0)) return false;
    ++g_failed;
    return true;
}

// malloc(0) may return null, which would look like exhausted memory.
void* Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

namespace bgtest {

void ArmFailure(std::size_t size, bool otherThreadOnly, int skip) {
    g_failed = 0;
    g_skip = skip;
    g_otherThreadOnly = otherThreadOnly;
    g_armedBy = std::this_thread::get_id();
    // Stored last, because a nonzero size arms the hook and the settings above must already be in
    // place.
    g_failSize = size;
}

// Leaves g_failed alone, so the count can still be read afterwards.
void Disarm() { g_failSize = 0; }

int FailedAllocations() { return g_failed.load(); }

}  // namespace bgtest

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ShouldFail(size) ? nullptr : Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ShouldFail(size) ? nullptr : Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
