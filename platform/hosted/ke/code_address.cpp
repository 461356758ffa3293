// Names addresses for the verifier's reports: a code address by the routine
// it lies in and the offset into it, from the executable's dynamic symbol
// table (every executable that links the hosted kernel exports its symbols
// for this), or by the module and offset when the routine has no exported
// name (file-local routines; addr2line turns that into a source line); an
// object by the pool block or the global variable it lives in.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include "hosted/ke.h"
#include "internal.h"

namespace {

// Drops the parameter list of a demangled name ("A::B(int, char*)" -> "A::B").
std::string WithoutParameters(std::string Name) {
    if (Name.empty() || Name.back() != ')') {
        return Name;
    }
    int depth = 0;
    for (size_t i = Name.size(); i-- > 0;) {
        if (Name[i] == ')') {
            depth++;
        } else if (Name[i] == '(' && --depth == 0) {
            Name.resize(i);
            break;
        }
    }
    return Name;
}

std::string Demangled(const char* Symbol) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(Symbol, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : Symbol;
    std::free(demangled);
    return WithoutParameters(name);
}

} // namespace

namespace hosted::ke::internal {

std::string DescribeObject(const char* Kind, const void* Address) {
    std::string where;
    if (DescribeLivePool(Address, &where)) {
        return std::string(Kind) + " (in " + where + ")";
    }
    // A global: only when the address lies inside the symbol found, which
    // for a file-local variable would be a neighbour.
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(Address, &info, &entry, RTLD_DL_SYMENT) != 0 && info.dli_sname != nullptr &&
        info.dli_saddr != nullptr && entry != nullptr) {
        const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
        auto offset =
            reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
        if (offset < symbol->st_size) {
            return std::string(Kind) + " (in " + Demangled(info.dli_sname) +
                   (offset != 0 ? "+" + Hex(offset) : "") + ")";
        }
    }
    return Kind;
}

namespace {

// The routine Lookup lies in, with the offset of Address from its start.
std::string Name(uintptr_t Lookup, uintptr_t Address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(Lookup), &info) == 0) {
        return Hex(Address);
    }
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        uintptr_t offset = Address - reinterpret_cast<uintptr_t>(info.dli_saddr);
        return Demangled(info.dli_sname) + (offset != 0 ? "+" + Hex(offset) : std::string());
    }
    if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        return std::string(slash != nullptr ? slash + 1 : info.dli_fname) + "+" +
               Hex(Address - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    return Hex(Address);
}

} // namespace

std::string DescribeCode(const void* Address) {
    if (Address == nullptr) {
        return "an unknown caller";
    }
    auto address = reinterpret_cast<uintptr_t>(Address);
    // A return address points just after the call: look up the byte before
    // it, which still lies in the calling routine.
    return Name(address - 1, address);
}

std::string DescribeRoutine(const void* Routine) {
    if (Routine == nullptr) {
        return "no routine";
    }
    auto address = reinterpret_cast<uintptr_t>(Routine);
    return Name(address, address);
}

} // namespace hosted::ke::internal

std::string hosted::ke::RoutineName(const void* Routine) {
    return hosted::ke::internal::DescribeRoutine(Routine);
}
