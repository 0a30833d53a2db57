// A dictionary from string keys to untyped pointers.
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/QR7GROUP.h"

namespace {
// Lets lookups use the key's text in place, without building a std::string (which could throw).
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};
// Both this and KeyHash must declare is_transparent, or find would not accept a string_view.
struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// The view borrows the key's text, so it must not outlive the key or a change to it.
std::string_view View(const ZOTUnicodeString& key) {
    return std::string_view(key.c_str(), static_cast<size_t>(key.Length()));
}
}  // namespace

// If this cannot be allocated, the dictionary acts as empty and Insert returns -1.
struct ZOTHashDico::Impl {
    std::unordered_map<std::string, void*, KeyHash, KeyEqual> Map;
};

ZOTHashDico::ZOTHashDico(int size) : _Impl(new (std::nothrow) Impl) {
    // A negative size cast to size_t would become an enormous reservation.
    if (_Impl == nullptr || size <= 0) return;
    try {
        _Impl->Map.reserve(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        // Only a hint: the table grows as needed.
    } catch (const std::length_error&) {
    }
}

// Frees the table and its key copies; the pointers stored as values are left alone, as in Clear.
ZOTHashDico::~ZOTHashDico() { delete _Impl; }

// Null means either an absent key or one stored with a null value.
void* ZOTHashDico::Locate(const ZOTUnicodeString& key) const {
    if (_Impl == nullptr) return nullptr;
    auto it = _Impl->Map.find(View(key));
    return it != _Impl->Map.end() ? it->second : nullptr;
}

// Returns 1 for a new key, 0 when an existing key's value was replaced, -1 on failure. The
// replaced pointer is neither freed nor handed back.
int ZOTHashDico::Insert(const ZOTUnicodeString& key, void* value) {
    if (_Impl == nullptr) return -1;
    auto it = _Impl->Map.find(View(key));
    if (it != _Impl->Map.end()) {
        it->second = value;
        return 0;
    }
    try {
        _Impl->Map.emplace(std::string(View(key)), value);
    } catch (const std::bad_alloc&) {
        return -1;  // emplace leaves the table as it was
    } catch (const std::length_error&) {
        return -1;
    }
    return 1;
}

void* ZOTHashDico::Remove(const ZOTUnicodeString& key) {
    if (_Impl == nullptr) return nullptr;
    auto it = _Impl->Map.find(View(key));
    if (it == _Impl->Map.end()) return nullptr;
    // Read before the erase, which invalidates the iterator.
    void* value = it->second;
    _Impl->Map.erase(it);
    return value;
}

void ZOTHashDico::Clear() {
    if (_Impl != nullptr) _Impl->Map.clear();
}

long ZOTHashDico::Count() const {
    return _Impl != nullptr ? static_cast<long>(_Impl->Map.size()) : 0;
}
