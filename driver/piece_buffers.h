// The piece buffers of sending and receiving, kept by the connection object between calls so
// that a put or a get does not allocate and free its 50 KB every time. What MQ is given does
// not change: each call still has a buffer of its own, of the same size, for the whole call.
#pragma once

#include <atomic>
#include <cstddef>

namespace zotdrv {

// The largest piece that one put sends and one get accepts, on both sides.
inline constexpr long kPieceSize = 50000;

// A few spare buffers of one size. A buffer belongs to one call from Take to Give; calls on
// several threads at once (the caller's and the listener's receives) each get their own.
class PieceBuffers {
public:
    explicit PieceBuffers(std::size_t size) : _Size(size) {}
    ~PieceBuffers();
    PieceBuffers(const PieceBuffers&) = delete;
    PieceBuffers& operator=(const PieceBuffers&) = delete;

    std::size_t Size() const { return _Size; }
    // A buffer of Size() bytes, a spare one when there is one; null when none can be allocated.
    // It holds whatever the call before left in it.
    char* Take();
    // Hands back a buffer from Take, which keeps it for a later call or frees it.
    void Give(char* buffer);

private:
    // The caller's thread and the listener's: more would only hold memory that is not used.
    static constexpr int kSpares = 2;
    const std::size_t _Size;
    std::atomic<char*> _Spares[kSpares] = {};
};

}  // namespace zotdrv
