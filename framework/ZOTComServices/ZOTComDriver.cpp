// This host's name as the framework knows it.
//
// ZOTCOM_HOSTNAME is read on every call, so a process (or a test) that changes it is answered
// with the new name at once. Each distinct name is kept once, in a list that is never freed:
// the returned pointer stays valid for the life of the process, on every thread, and the list
// grows only with the number of distinct names ever returned.
//
// A receive asks for the name every time, so the usual case costs one comparison: the text
// read last (the variable's value, or the machine's name) is remembered with the name it gave,
// and a call that reads the same text again is answered from there without a lock.
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>

#include "platform/ZOTComServices.h"

namespace {

struct InternedName {
    InternedName* Next;
    char* Text;
};

// A text read as this host's name (before its canonical form) and the name it gave.
struct ReadName {
    ReadName* Next;
    char* Text;
    char* Name;
};

std::mutex g_namesLock;
InternedName* g_names = nullptr;  // guarded by g_namesLock; never freed
ReadName* g_read = nullptr;       // guarded by g_namesLock; never freed
// The text read last; written under g_namesLock, read without it. Its record is never freed
// or changed once published.
std::atomic<ReadName*> g_lastRead{nullptr};
char g_emptyName[1] = {'\0'};

// The form a sender gives an address: the whole name upper-cased when it begins with a
// lower-case letter, otherwise unchanged.
void Canonicalise(char* name) {
    if (name[0] < 'a' || name[0] > 'z') return;
    for (char* p = name; *p != '\0'; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

char* Copy(const char* text) {
    size_t length = std::strlen(text);
    char* copy = new (std::nothrow) char[length + 1];
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// Caller holds g_namesLock. Null when memory ran out.
char* InternLocked(const char* name) {
    for (InternedName* n = g_names; n != nullptr; n = n->Next)
        if (std::strcmp(n->Text, name) == 0) return n->Text;
    InternedName* n = new (std::nothrow) InternedName;
    char* text = Copy(name);
    if (n == nullptr || text == nullptr) {
        delete n;
        delete[] text;
        return nullptr;
    }
    n->Text = text;
    n->Next = g_names;
    g_names = n;
    return n->Text;
}

// The name for a text not read last: found among the texts read before, or made canonical,
// interned and remembered.
char* Learn(const char* text) {
    std::lock_guard<std::mutex> guard(g_namesLock);
    ReadName* known = g_read;
    while (known != nullptr && std::strcmp(known->Text, text) != 0) known = known->Next;
    if (known == nullptr) {
        char* canonical = Copy(text);
        if (canonical == nullptr) return g_emptyName;
        Canonicalise(canonical);
        char* name = InternLocked(canonical);
        delete[] canonical;
        ReadName* read = new (std::nothrow) ReadName;
        char* kept = Copy(text);
        if (name == nullptr || read == nullptr || kept == nullptr) {
            delete read;
            delete[] kept;
            return name != nullptr ? name : g_emptyName;
        }
        read->Text = kept;
        read->Name = name;
        read->Next = g_read;
        g_read = read;
        known = read;
    }
    g_lastRead.store(known, std::memory_order_release);
    return known->Name;
}

char* NameFor(const char* text) {
    ReadName* last = g_lastRead.load(std::memory_order_acquire);
    if (last != nullptr && std::strcmp(last->Text, text) == 0) return last->Name;
    return Learn(text);
}

}  // namespace

char* ZOTComDriver::GetComHostname() {
    const char* configured = std::getenv("ZOTCOM_HOSTNAME");
    if (configured != nullptr && *configured != '\0') return NameFor(configured);
    char machine[HOST_NAME_MAX + 1];
    if (::gethostname(machine, sizeof machine) != 0) return g_emptyName;
    machine[sizeof machine - 1] = '\0';  // a cut name is not guaranteed a terminator
    return NameFor(machine);
}
