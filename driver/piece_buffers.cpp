/*
 * Keeps spare buffers in atomic slots, so Take and Give need no lock.
 */
#include "driver/piece_buffers.h"

#include <new>

namespace zotdrv {

PieceBuffers::~PieceBuffers() {
    for (std::atomic<char*>& spare : _Spares) {
        delete[] spare.exchange(nullptr, std::memory_order_acquire);
    }
}

char* PieceBuffers::Take() {
    for (std::atomic<char*>& spare : _Spares) {
        // A cheap look first; the exchange decides, since another thread may empty the slot in
        // between.
        if (spare.load(std::memory_order_relaxed) == nullptr) {
            continue;
        }
        char* buffer = spare.exchange(nullptr, std::memory_order_acquire);
        if (buffer != nullptr) {
            return buffer;
        }
    }
    return new (std::nothrow) char[_Size];
}

void PieceBuffers::Give(char* buffer) {
    if (buffer == nullptr) {
        return;
    }
    for (std::atomic<char*>& spare : _Spares) {
        char* empty = nullptr;
        // Release pairs with the acquire in Take, so the next holder sees this one's writes
        // finished.
        if (spare.compare_exchange_strong(empty, buffer, std::memory_order_release,
                                          std::memory_order_relaxed)) {
            return;
        }
    }
    delete[] buffer;
}

}  // namespace zotdrv
