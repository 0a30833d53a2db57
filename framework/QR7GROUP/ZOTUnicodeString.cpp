// String keys. The text is always a valid, terminated string: when a copy cannot be made the
// key is empty rather than null.
#include <cstring>
#include <new>

#include "platform/QR7GROUP.h"

namespace {
char g_empty[1] = {'\0'};

char* Copy(const char* text, long length) {
    if (length == 0) return g_empty;
    char* copy = new (std::nothrow) char[static_cast<size_t>(length) + 1];
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, static_cast<size_t>(length) + 1);
    return copy;
}

void Free(char* text) {
    if (text != g_empty) delete[] text;
}
}  // namespace

ZOTUnicodeString::ZOTUnicodeString(const char* text) : _Text(g_empty), _Length(0) {
    if (text == nullptr) return;
    long length = static_cast<long>(std::strlen(text));
    char* copy = Copy(text, length);
    if (copy == nullptr) return;
    _Text = copy;
    _Length = length;
}

ZOTUnicodeString::ZOTUnicodeString(const ZOTUnicodeString& other) : _Text(g_empty), _Length(0) {
    char* copy = Copy(other._Text, other._Length);
    if (copy == nullptr) return;
    _Text = copy;
    _Length = other._Length;
}

ZOTUnicodeString& ZOTUnicodeString::operator=(const ZOTUnicodeString& other) {
    if (this == &other) return *this;
    char* copy = Copy(other._Text, other._Length);
    if (copy == nullptr) return *this;  // keeps its old text rather than losing it
    Free(_Text);
    _Text = copy;
    _Length = other._Length;
    return *this;
}

ZOTUnicodeString::~ZOTUnicodeString() { Free(_Text); }

bool ZOTUnicodeString::operator==(const ZOTUnicodeString& other) const {
    return _Length == other._Length &&
           std::memcmp(_Text, other._Text, static_cast<size_t>(_Length)) == 0;
}
