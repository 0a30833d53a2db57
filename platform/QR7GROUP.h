// System services of the host framework (library QR7GROUP).
#pragma once

#define QR7GROUP_API __attribute__((visibility("default")))

// A string key, built from a zero-terminated text (null counts as empty). Copies the text.
class QR7GROUP_API ZOTUnicodeString {
public:
    ZOTUnicodeString(const char* text);
    ZOTUnicodeString(const ZOTUnicodeString& other);
    ZOTUnicodeString& operator=(const ZOTUnicodeString& other);
    ~ZOTUnicodeString();

    const char* c_str() const { return _Text; }
    long Length() const { return _Length; }
    bool operator==(const ZOTUnicodeString& other) const;

private:
    char* _Text;
    long _Length;
};

// A dictionary from string keys to untyped pointers. Not safe across threads by itself.
class QR7GROUP_API ZOTHashDico {
public:
    explicit ZOTHashDico(int size);
    ~ZOTHashDico();

    // The value under `key`, null when absent.
    void* Locate(const ZOTUnicodeString& key) const;
    // Stores `value` under `key`, replacing a value already there. 1 when added, 0 when
    // replaced, -1 when memory ran out (nothing changed).
    int Insert(const ZOTUnicodeString& key, void* value);
    // Removes `key`; the value it had, or null.
    void* Remove(const ZOTUnicodeString& key);
    // Removes every key; the dictionary itself stays usable (and at the same address).
    void Clear();
    long Count() const;

    ZOTHashDico(const ZOTHashDico&) = delete;
    ZOTHashDico& operator=(const ZOTHashDico&) = delete;

private:
    struct Impl;
    Impl* _Impl;
};

extern "C" {
// The value of an environment variable, null when unset. The string is the process's.
QR7GROUP_API char* ZOTGetEnv(const char* name);
// Non-zero when the process runs without interaction: ZOTCOM_BATCH set, non-empty, not "0".
QR7GROUP_API int ZOTGetBatchMode();
}
