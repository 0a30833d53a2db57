// The shared libraries export what their headers export on purpose and nothing else: neither the
// standard library's template instantiations that default visibility lets out with our code
// (an application linking two of our libraries would bind to whichever copy came first), nor
// internal classes. The typeinfo of exported classes stays exported: the driver's dynamic_cast
// from the framework's thread message to its own needs it.
#include <cxxabi.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && out != nullptr ? out : name;
    std::free(out);
    return result;
}

// The defined global and weak (and unique) symbols of an ELF64 shared object's dynamic table.
std::set<std::string> Exported(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        return names;
    }
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr strtab = section(sh.sh_link);
        for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL) continue;
            names.insert(Demangle(image.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return names;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The name a vtable, typeinfo, VTT or guard variable belongs to; other names unchanged.
std::string Owner(const std::string& name) {
    for (const char* kind : {"vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ",
                             "guard variable for "}) {
        if (StartsWith(name, kind)) return name.substr(std::strlen(kind));
    }
    return name;
}

bool Instrumentation(const std::string& name) {
    for (const char* p : {"__asan", "__odr_asan", "__tsan", "__ubsan", "__sanitizer"}) {
        if (StartsWith(name, p)) return true;
    }
    return false;
}

struct Library {
    const char* path;
    std::vector<std::string> prefixes;  // of what may be exported
    std::vector<std::string> required;  // some of what must be
};

TEST(LibraryExports, OnlyTheirOwnInterfaces) {
    const Library libraries[] = {
        {ZOT_LIB_MQM,
         {"MQCONN", "MQCONNX", "MQOPEN", "MQPUT", "MQGET", "MQCLOSE", "MQDISC",
          "zotmq::testing::", "zotmq::admin::"},
         {"MQCONN", "MQDISC", "zotmq::testing::Reset()"}},
        {ZOT_LIB_QR7GROUP, {"ZOT"}, {"ZOTGetEnv"}},
        {ZOT_LIB_COMSERVICES, {"ZOT"}, {"typeinfo for ZOTComMessage", "vtable for ZOTComConnexion"}},
        {ZOT_LIB_MULTITHREADING, {"ZOT"}, {"typeinfo for ZOTThrMessage", "vtable for ZOTThreads"}},
        {ZOT_LIB_MAINTHREADMQ, {"ZOT"}, {"ZOTMTMQDispatch", "typeinfo for ZOTMTMQueue"}},
    };
    for (const Library& lib : libraries) {
        SCOPED_TRACE(lib.path);
        const std::set<std::string> names = Exported(lib.path);
        ASSERT_FALSE(names.empty());
        for (const std::string& name : lib.required) {
            EXPECT_EQ(names.count(name), 1u) << "not exported: " << name;
        }
        for (const std::string& name : names) {
            const std::string owner = Owner(name);
            bool allowed = Instrumentation(name);
            for (const std::string& p : lib.prefixes) allowed = allowed || StartsWith(owner, p);
            EXPECT_TRUE(allowed) << "exported, but not part of the library's interface: " << name;
        }
    }
}

}  // namespace
