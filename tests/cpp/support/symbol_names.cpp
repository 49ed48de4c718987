#include "symbol_names.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velqor::testing {
namespace {

// This program's file, mapped for reading while it lives.
class Mapped {
 public:
  Mapped() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const std::uint8_t*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  // `n` objects of T at `offset`, or null when the file is shorter.
  template <class T>
  const T* at(std::uint64_t offset, std::uint64_t n = 1) const {
    if (!data_ || offset > size_ || n > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where the program's file is loaded: its symbols' values are counted from there.
std::uintptr_t load_bias() {
  std::uintptr_t bias = 0;
  // The first object reported is the program itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &bias);
  return bias;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

CodeName code_name(const void* code) {
  const Mapped file;
  const auto* header = file.at<Elf64_Ehdr>(0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  const auto* sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
  if (!sections) return {};
  const std::uintptr_t wanted = reinterpret_cast<std::uintptr_t>(code) - load_bias();
  for (std::size_t s = 0; s < header->e_shnum; ++s) {
    const Elf64_Shdr& table = sections[s];
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    const auto* text = file.at<char>(strings.sh_offset, strings.sh_size);
    const auto* symbols = file.at<Elf64_Sym>(table.sh_offset, table.sh_size / sizeof(Elf64_Sym));
    if (!text || !symbols) return {};
    auto name_of = [&](const Elf64_Sym& sym) -> const char* {
      return sym.st_name < strings.sh_size ? text + sym.st_name : "";
    };
    // The local symbols of each object follow the one that names its source file.
    const char* source = "";
    for (std::size_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
      const Elf64_Sym& sym = symbols[i];
      if (ELF64_ST_TYPE(sym.st_info) == STT_FILE) {
        source = name_of(sym);
        continue;
      }
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || wanted < sym.st_value ||
          wanted >= sym.st_value + std::max<std::uint64_t>(sym.st_size, 1)) {
        continue;
      }
      return {ELF64_ST_BIND(sym.st_info) == STB_LOCAL ? source : "", demangled(name_of(sym))};
    }
  }
  return {};
}

}  // namespace velqor::testing
