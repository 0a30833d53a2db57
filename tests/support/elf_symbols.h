// Reading what a built shared library exports, for the tests that hold its dynamic symbol
// table to what its headers promise.
#pragma once

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace zottest {

inline std::string Demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && out != nullptr ? out : name;
    std::free(out);
    return result;
}

// The defined global and weak (and unique) symbols of one ELF class's dynamic table.
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> DefinedDynamicSymbolsOf(const std::vector<char>& image) {
    std::set<std::string> names;
    if (image.size() < sizeof(Ehdr)) return names;
    Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto section = [&](size_t i) {
        Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM) continue;
        const Shdr strtab = section(sh.sh_link);
        for (size_t k = 1; k < sh.sh_size / sizeof(Sym); ++k) {
            Sym sym;
            std::memcpy(&sym, image.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
            const int bind = sym.st_info >> 4;  // ELF32_ST_BIND and ELF64_ST_BIND alike
            if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL) continue;
            names.insert(Demangle(image.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return names;
}

// The defined global and weak (and unique) symbols of an ELF shared object's dynamic table
// (32- or 64-bit), demangled; empty when the file cannot be read or is no ELF object.
inline std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return {};
    switch (image[EI_CLASS]) {
        case ELFCLASS32: return DefinedDynamicSymbolsOf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
        case ELFCLASS64: return DefinedDynamicSymbolsOf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
        default: return {};
    }
}

}  // namespace zottest
