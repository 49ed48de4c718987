// The loaded objects of this process, and the function symbols of an ELF file's symbol tables,
// local ones included, read from the file itself. Header-only and with no dependency, so that the
// tests' preloaded libraries can use it too.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace velqor::testing {

struct LoadedObject {
  const char* path = nullptr;  // null when there is none
  std::uintptr_t base = 0;     // where it is loaded: its symbols' values count from there
};

// The first loaded object whose path has `part` in it.
inline LoadedObject loaded_object(const char* part) {
  struct Search {
    const char* part;
    LoadedObject found;
  } search{part, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        auto* s = static_cast<Search*>(out);
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, s->part) == nullptr) return 0;
        s->found = {info->dlpi_name, info->dlpi_addr};
        return 1;
      },
      &search);
  return search.found;
}

// A file mapped for reading while it lives; empty when it cannot be read.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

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

struct FunctionSymbol {
  std::string_view name;    // as the table has it, mangled
  std::uint64_t value;      // its address, counted from where the file is loaded
  std::uint64_t size;
  bool local;
  std::string_view source;  // the source file that defined a local symbol; "" when not known
};

// Calls `visit(const FunctionSymbol&)` for each symbol of type `type` (STT_FUNC, STT_OBJECT) of
// the file until it returns true. False when the file has no symbol table that can be read (not a
// 64-bit ELF file, cut short, stripped).
template <class Visit>
bool each_symbol_of_type(const MappedFile& file, unsigned char type, Visit&& visit) {
  const auto* header = file.at<Elf64_Ehdr>(0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return false;
  }
  const auto* sections = file.at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
  if (!sections) return false;
  bool read = false;
  for (std::size_t s = 0; s < header->e_shnum; ++s) {
    const Elf64_Shdr& table = sections[s];
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    const auto* text = file.at<char>(strings.sh_offset, strings.sh_size);
    const auto* symbols = file.at<Elf64_Sym>(table.sh_offset, table.sh_size / sizeof(Elf64_Sym));
    if (!text || !symbols) return false;
    read = true;
    auto name_of = [&](const Elf64_Sym& sym) {
      return sym.st_name < strings.sh_size
                 ? std::string_view(text + sym.st_name,
                                    ::strnlen(text + sym.st_name, strings.sh_size - sym.st_name))
                 : std::string_view();
    };
    // The local symbols of each object follow the one that names its source file.
    std::string_view source;
    for (std::size_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
      const Elf64_Sym& sym = symbols[i];
      if (ELF64_ST_TYPE(sym.st_info) == STT_FILE) {
        source = name_of(sym);
        continue;
      }
      if (ELF64_ST_TYPE(sym.st_info) != type || sym.st_value == 0) continue;
      const bool local = ELF64_ST_BIND(sym.st_info) == STB_LOCAL;
      if (visit(FunctionSymbol{name_of(sym), sym.st_value, sym.st_size, local,
                               local ? source : std::string_view()})) {
        return true;
      }
    }
  }
  return read;
}

template <class Visit>
bool each_function_symbol(const MappedFile& file, Visit&& visit) {
  return each_symbol_of_type(file, STT_FUNC, std::forward<Visit>(visit));
}

// The same for the symbols of data objects (a static variable among them).
template <class Visit>
bool each_object_symbol(const MappedFile& file, Visit&& visit) {
  return each_symbol_of_type(file, STT_OBJECT, std::forward<Visit>(visit));
}

}  // namespace velqor::testing
