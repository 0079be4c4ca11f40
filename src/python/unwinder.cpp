// Why the unwinder is promoted at import.
//
// CPython loads an extension module with RTLD_LOCAL, so libstdc++ (which
// this module brings into most Python processes) binds its unwinder calls
// (_Unwind_RaiseException and friends, used by every throw) inside this
// module's own dependency tree: the compiler's libgcc_s, a direct dependency.
// libgstreamer depends on libunwind, whose drop-in API defines the same
// _Unwind_* names. A plugin that GStreamer loads later (libsrt inside srtsrc,
// x265, libde265, anything a pipeline description names) gets a lookup scope
// of its own in which libgstreamer, and so libunwind, comes before libgcc_s:
// its cleanup code then calls libunwind's _Unwind_Resume on an exception that
// libgcc_s raised, and the process dies. Making the unwinder that libstdc++
// throws with part of the global scope, which the dynamic linker searches
// before any local one, makes every later library resolve to that same one.
//
// When libstdc++ was loaded before this module (a PyGObject program that ran
// a C++ plugin first), its throw may already be bound elsewhere, libunwind
// included: that binding is read from its relocation slot and promoted
// instead, so the libraries loaded from now on agree with it.

#include "python/unwinder.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <cstring>
#include <string>

namespace ov::py {
namespace {

constexpr const char* kThrowEntry = "_Unwind_RaiseException";

// Where a dynamic-section address points: glibc relocates most entries in
// place, a few architectures keep them relative to the load address.
ElfW(Addr) absolute(const link_map* map, ElfW(Addr) pointer) {
    return pointer < map->l_addr ? pointer + map->l_addr : pointer;
}

struct DynamicTables {
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    ElfW(Addr) plt_relocations = 0;
    ElfW(Xword) plt_size = 0;
    bool plt_is_rela = true;
    ElfW(Addr) relocations = 0;  // RELA or REL, for slots bound at load time
    ElfW(Xword) relocations_size = 0;
    bool relocations_are_rela = true;
};

DynamicTables read_tables(const link_map* map) {
    DynamicTables tables;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
            case DT_SYMTAB: tables.symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(map, entry->d_un.d_ptr)); break;
            case DT_STRTAB: tables.names = reinterpret_cast<const char*>(absolute(map, entry->d_un.d_ptr)); break;
            case DT_JMPREL: tables.plt_relocations = absolute(map, entry->d_un.d_ptr); break;
            case DT_PLTRELSZ: tables.plt_size = entry->d_un.d_val; break;
            case DT_PLTREL: tables.plt_is_rela = entry->d_un.d_val == DT_RELA; break;
            case DT_RELA: tables.relocations = absolute(map, entry->d_un.d_ptr); tables.relocations_are_rela = true; break;
            case DT_RELASZ: tables.relocations_size = entry->d_un.d_val; break;
            case DT_REL: tables.relocations = absolute(map, entry->d_un.d_ptr); tables.relocations_are_rela = false; break;
            case DT_RELSZ: tables.relocations_size = entry->d_un.d_val; break;
            default: break;
        }
    }
    return tables;
}

ElfW(Xword) symbol_index(ElfW(Xword) info) {
#if __WORDSIZE == 64
    return ELF64_R_SYM(info);
#else
    return ELF32_R_SYM(info);
#endif
}

// The address in the slot through which `map` calls `name`, or 0.
template <typename Relocation>
ElfW(Addr) slot_value(const link_map* map, const DynamicTables& tables, ElfW(Addr) start, ElfW(Xword) size,
                      const char* name) {
    const auto* first = reinterpret_cast<const Relocation*>(start);
    for (ElfW(Xword) i = 0; i < size / sizeof(Relocation); ++i) {
        const auto symbol = symbol_index(first[i].r_info);
        if (symbol == 0 || std::strcmp(tables.names + tables.symbols[symbol].st_name, name) != 0) continue;
        return *reinterpret_cast<const ElfW(Addr)*>(map->l_addr + first[i].r_offset);
    }
    return 0;
}

ElfW(Addr) bound_address(const link_map* map, const char* name) {
    const DynamicTables tables = read_tables(map);
    if (tables.symbols == nullptr || tables.names == nullptr) return 0;
    ElfW(Addr) value = 0;
    if (tables.plt_relocations != 0) {
        value = tables.plt_is_rela
                    ? slot_value<ElfW(Rela)>(map, tables, tables.plt_relocations, tables.plt_size, name)
                    : slot_value<ElfW(Rel)>(map, tables, tables.plt_relocations, tables.plt_size, name);
    }
    if (value == 0 && tables.relocations != 0) {
        value = tables.relocations_are_rela
                    ? slot_value<ElfW(Rela)>(map, tables, tables.relocations, tables.relocations_size, name)
                    : slot_value<ElfW(Rel)>(map, tables, tables.relocations, tables.relocations_size, name);
    }
    return value;
}

// The file of the unwinder that libstdc++'s throw is bound to, or empty when
// it is not bound yet (it binds on first use) or cannot be read.
std::string unwinder_of_cxx_runtime() {
    void* runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (runtime == nullptr) return {};
    link_map* map = nullptr;
    std::string file;
    if (dlinfo(runtime, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        const ElfW(Addr) target = bound_address(map, kThrowEntry);
        Dl_info info{};
        if (target != 0 && dladdr(reinterpret_cast<void*>(target), &info) != 0 && info.dli_fname != nullptr &&
            info.dli_fbase != reinterpret_cast<void*>(map->l_addr)) {
            file = info.dli_fname;
        }
    }
    dlclose(runtime);
    return file;
}

// The unwinder as this module's own references resolve it: the scope that
// libstdc++ is bound in whenever this module is what loaded it.
std::string own_unwinder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&_Unwind_RaiseException), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace

bool share_unwinder() {
    std::string file = unwinder_of_cxx_runtime();
    if (file.empty()) file = own_unwinder();
    if (file.empty()) return false;
    // RTLD_NOLOAD only changes the flags of the library already loaded; the
    // handle is kept for the life of the process, as the library is anyway.
    return dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD) != nullptr;
}

}  // namespace ov::py
