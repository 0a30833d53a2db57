// This host's name as the framework knows it.
//
// ZOTCOM_HOSTNAME is read on every call, so a process (or a test) that changes it is answered
// with the new name at once. Each distinct name is kept once, in a list that is never freed:
// the returned pointer stays valid for the life of the process, on every thread, and the list
// grows only with the number of distinct names ever returned.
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

std::mutex g_namesLock;
InternedName* g_names = nullptr;  // guarded by g_namesLock; never freed
char g_emptyName[1] = {'\0'};

// The form a sender gives an address: the whole name upper-cased when it begins with a
// lower-case letter, otherwise unchanged.
void Canonicalise(char* name) {
    if (name[0] < 'a' || name[0] > 'z') return;
    for (char* p = name; *p != '\0'; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

char* Intern(const char* name) {
    size_t length = std::strlen(name);
    std::lock_guard<std::mutex> guard(g_namesLock);
    for (InternedName* n = g_names; n != nullptr; n = n->Next)
        if (std::strcmp(n->Text, name) == 0) return n->Text;
    InternedName* n = new (std::nothrow) InternedName;
    char* text = new (std::nothrow) char[length + 1];
    if (n == nullptr || text == nullptr) {
        delete n;
        delete[] text;
        return g_emptyName;
    }
    std::memcpy(text, name, length + 1);
    n->Text = text;
    n->Next = g_names;
    g_names = n;
    return n->Text;
}

}  // namespace

char* ZOTComDriver::GetComHostname() {
    const char* configured = std::getenv("ZOTCOM_HOSTNAME");
    if (configured != nullptr && *configured != '\0') {
        size_t length = std::strlen(configured);
        char* copy = new (std::nothrow) char[length + 1];
        if (copy == nullptr) return g_emptyName;
        std::memcpy(copy, configured, length + 1);
        Canonicalise(copy);
        char* result = Intern(copy);
        delete[] copy;
        return result;
    }
    char machine[HOST_NAME_MAX + 1];
    if (::gethostname(machine, sizeof machine) != 0) return g_emptyName;
    machine[sizeof machine - 1] = '\0';  // a cut name is not guaranteed a terminator
    Canonicalise(machine);
    return Intern(machine);
}
