// The framework message base, its factory base, and the byte-payload message and factory.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ZOTComServices.h"

namespace {

// The payload block of a large received message is kept when the message goes, for the next
// one to grow into. Given back to the allocator, a block of that size sits at the top of the
// heap together with what the queue manager freed while the message was got, and the heap is
// trimmed and grown again, page by page, for every message once other work has run.
//
// One block is kept, the largest released, within these bounds: smaller ones are the
// allocator's ordinary business, larger ones would hold too much memory while nobody needs it.
constexpr long kKeptSmallest = 4 * ZOTComMessage::ChunkSize;
constexpr long kKeptLargest = 16L << 20;

struct KeptBlock {
    std::mutex Lock;  // guards the two below
    char* Data = nullptr;
    long Capacity = 0;
};

// Never destroyed: messages may still be deleted while the process exits. What it holds at
// the end stays reachable.
KeptBlock& Kept() {
    static KeptBlock* kept = new KeptBlock;
    return *kept;
}

// The kept block when it holds at least `needed` bytes (it is then the caller's, and
// *capacity its size); null otherwise.
char* TakeKept(long needed, long* capacity) {
    KeptBlock& k = Kept();
    std::lock_guard<std::mutex> guard(k.Lock);
    if (k.Data == nullptr || k.Capacity < needed) return nullptr;
    char* data = k.Data;
    *capacity = k.Capacity;
    k.Data = nullptr;
    k.Capacity = 0;
    return data;
}

// Keeps `data` if it is the largest block of a size worth keeping, else frees it (or the
// smaller block it replaces).
void Release(char* data, long capacity) {
    if (data != nullptr && capacity >= kKeptSmallest && capacity <= kKeptLargest) {
        KeptBlock& k = Kept();
        std::unique_lock<std::mutex> guard(k.Lock);
        if (k.Capacity < capacity) {
            char* smaller = k.Data;
            k.Data = data;
            k.Capacity = capacity;
            guard.unlock();
            std::free(smaller);
            return;
        }
    }
    std::free(data);
}

}  // namespace

ZOTComMessage::ZOTComMessage() = default;
ZOTComMessage::~ZOTComMessage() = default;

long ZOTComMessage::TotalLength() const { return 0; }

int ZOTComMessage::NextChunk(char*, long* length) {
    if (length != nullptr) *length = 0;
    return -1;
}

long ZOTComMessage::HandedOver() const { return 0; }

int ZOTComMessage::AppendSegment(char*, long) { return -1; }

int ZOTComMessage::Process() { return 0; }

ZOTComMessage* ZOTComMessageFactory::CreateMessage(char*, long) { return nullptr; }

ZOTComMessageFactory::~ZOTComMessageFactory() = default;

// ---------------------------------------------------------------------------------------------

ZOTComByteMessage::ZOTComByteMessage(const char* data, long length) {
    if (length < 0 || (length > 0 && data == nullptr)) {
        _Valid = false;
        return;
    }
    if (length > 0) {
        _Data = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
        if (_Data == nullptr) {
            _Valid = false;
            return;
        }
        std::memcpy(_Data, data, static_cast<size_t>(length));
        _Length = length;
        _Capacity = length;
    }
    _Splitted = _Length > ChunkSize ? 1 : 0;
}

// The payload is held with malloc, so that a received message can grow with realloc.
ZOTComByteMessage::~ZOTComByteMessage() { Release(_Data, _Capacity); }

long ZOTComByteMessage::TotalLength() const { return _Length; }

int ZOTComByteMessage::NextChunk(char* buffer, long* length) {
    if (length == nullptr) return -1;
    switch (_State) {
    case 0: {
        long piece = _Length - _Sent;
        if (piece > ChunkSize) piece = ChunkSize;
        if (piece > 0 && buffer == nullptr) {
            *length = 0;
            return -1;
        }
        if (piece > 0) std::memcpy(buffer, _Data + _Sent, static_cast<size_t>(piece));
        _Sent += piece;
        *length = piece;
        // A split payload ends with one empty piece, which marks the last segment.
        if (_Sent >= _Length) _State = _Splitted ? 1 : 2;
        return 0;
    }
    case 1:
        *length = 0;
        _State = 2;
        return 0;
    default:
        *length = 0;
        return -1;
    }
}

long ZOTComByteMessage::HandedOver() const { return _Sent; }

int ZOTComByteMessage::AppendSegment(char* buffer, long length) {
    if (length < 0 || (length > 0 && buffer == nullptr)) return -1;
    if (length == 0) return 0;
    if (_Length > LONG_MAX - length) {
        _Valid = false;
        return -1;
    }
    long needed = _Length + length;
    if (needed > _Capacity) {
        // Doubling keeps a message built from many segments linear in its size; realloc grows a
        // large block by remapping its pages instead of copying them into a fresh one, so the
        // bytes received so far are neither copied again nor faulted in twice. A failed
        // realloc leaves the block as it was.
        long capacity = _Capacity > 0 ? _Capacity : ChunkSize;
        while (capacity < needed) capacity = capacity > LONG_MAX / 2 ? needed : capacity * 2;
        // A large message grows into the block the last one left, whose pages are already
        // there, rather than into fresh ones.
        long keptCapacity = 0;
        char* kept = capacity >= kKeptSmallest ? TakeKept(needed, &keptCapacity) : nullptr;
        if (kept != nullptr) {
            if (_Length > 0) std::memcpy(kept, _Data, static_cast<size_t>(_Length));
            std::free(_Data);
            _Data = kept;
            _Capacity = keptCapacity;
        } else {
            char* grown = static_cast<char*>(std::realloc(_Data, static_cast<size_t>(capacity)));
            if (grown == nullptr) {
                _Valid = false;
                return -1;
            }
            _Data = grown;
            _Capacity = capacity;
        }
    }
    std::memcpy(_Data + _Length, buffer, static_cast<size_t>(length));
    _Length = needed;
    _Splitted = _Length > ChunkSize ? 1 : 0;
    return 0;
}

int ZOTComByteMessage::Process() {
    if (_Handler != nullptr) _Handler(*this, _Context);
    return 0;
}

void ZOTComByteMessage::SetHandler(ZOTComByteHandler handler, void* context) {
    _Handler = handler;
    _Context = context;
}

void ZOTComByteMessage::Rewind() {
    _Sent = 0;
    _State = 0;
}

// ---------------------------------------------------------------------------------------------

ZOTComByteMessageFactory::ZOTComByteMessageFactory() = default;

ZOTComByteMessageFactory::ZOTComByteMessageFactory(ZOTComByteHandler handler, void* context)
    : _Handler(handler), _Context(context) {}

ZOTComByteMessageFactory::~ZOTComByteMessageFactory() = default;

ZOTComMessage* ZOTComByteMessageFactory::CreateMessage(char* buffer, long length) {
    if (length < 0 || (length > 0 && buffer == nullptr)) return nullptr;
    ZOTComByteMessage* message = new (std::nothrow) ZOTComByteMessage(buffer, length);
    if (message == nullptr) return nullptr;
    if (!message->Valid()) {
        delete message;
        return nullptr;
    }
    message->SetHandler(_Handler, _Context);
    return message;
}

void ZOTComByteMessageFactory::SetHandler(ZOTComByteHandler handler, void* context) {
    _Handler = handler;
    _Context = context;
}
