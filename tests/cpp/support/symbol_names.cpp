/*
 * Finds the symbol of the running program that covers an address and gives its source file and
 * demangled name. The address less the load bias is comparable with the values in the symbol table
 * of /proc/self/exe, which is walked until a symbol's range holds it. The lookups for code and for
 * data share that walk and differ in the kind of symbol visited.
 */
#include "symbol_names.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "elf_symbols.hpp"

namespace velqor::testing {
namespace {

// Where the program's file is loaded: its symbols' values are counted from there.
std::uintptr_t load_bias() {
  std::uintptr_t bias = 0;
  // The first object reported is the program itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
        // A nonzero return ends the walk, so the shared libraries that follow cannot overwrite the
        // bias.
        return 1;
      },
      &bias);
  return bias;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // A name that is not a mangled one makes the demangling fail and is returned unchanged.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

namespace {

template <class Each>
CodeName name_of(const void* at, Each each) {
  const MappedFile file("/proc/self/exe");
  const std::uintptr_t wanted = reinterpret_cast<std::uintptr_t>(at) - load_bias();
  CodeName found;
  each(file, [&](const FunctionSymbol& sym) {
    // The end is exclusive, and a symbol of size 0 counts as one byte, so it still matches its
    // exact address.
    if (wanted < sym.value || wanted >= sym.value + std::max<std::uint64_t>(sym.size, 1)) {
      return false;
    }
    found = {std::string(sym.source), demangled(std::string(sym.name).c_str())};
    return true;
  });
  return found;
}

}  // namespace

bool in_this_program(const void* code) {
  // load_bias serves as an address known to lie in the program; an address that dladdr finds in no
  // loaded object gives false.
  Dl_info mine{};
  Dl_info theirs{};
  return dladdr(reinterpret_cast<const void*>(&load_bias), &mine) != 0 &&
         dladdr(code, &theirs) != 0 && mine.dli_fbase == theirs.dli_fbase;
}

CodeName code_name(const void* code) {
  return name_of(code,
                 [](const MappedFile& f, auto&& visit) { return each_function_symbol(f, visit); });
}

CodeName data_name(const void* data) {
  return name_of(data,
                 [](const MappedFile& f, auto&& visit) { return each_object_symbol(f, visit); });
}

}  // namespace velqor::testing
