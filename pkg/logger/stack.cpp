// Call stack text from the symbol tables: no debug information is read at run time.
#include "pkg/logger/stack.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

// File and line came from the DWARF line tables (libbacktrace), decoded into 65 MB that the
// process kept for good. Names now come from .symtab and .dynsym (under 1 MB, read at the first
// stack), and scripts/symbolize.py finds file:line offline from each frame's module offset.

namespace pkg::logger {
namespace {

// Every address an error path can return to fits many times over.
constexpr size_t kMaxCachedFrames = 8192;

std::string Hex(uintptr_t v) {
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A read-only mapping of a file section.
struct Mapped {
  void* base = nullptr;
  size_t length = 0;
  const char* data = nullptr;
};

Mapped MapSection(int fd, const Elf64_Shdr& sh) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = sh.sh_offset / page * page;
  Mapped m;
  m.length = sh.sh_size + (sh.sh_offset - start);
  void* p = ::mmap(nullptr, m.length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (p == MAP_FAILED) return {};
  m.base = p;
  m.data = static_cast<const char*>(p) + (sh.sh_offset - start);
  return m;
}

bool ReadAt(int fd, void* buf, size_t n, uint64_t at) {
  return ::pread(fd, buf, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// The executable's own functions, from its .symtab: .dynsym names none of them, as it is not
// linked with -rdynamic. Starts and sizes are kept sorted; the names stay in a mapping of .strtab,
// whose pages are read only when a name is printed.
class ExecutableSymbols {
 public:
  void Load(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Elf64_Ehdr eh{};
    std::vector<Elf64_Shdr> sections;
    if (ReadAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr)) {
      sections.resize(eh.e_shnum);
      if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) sections.clear();
    }
    for (const Elf64_Shdr& sh : sections) {
      if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= sections.size()) {
        continue;
      }
      const Elf64_Shdr& strings = sections[sh.sh_link];
      const Mapped table = MapSection(fd, sh);
      const Mapped names = MapSection(fd, strings);
      if (table.data != nullptr && names.data != nullptr && strings.sh_size > 0 &&
          names.data[strings.sh_size - 1] == '\0') {
        for (size_t i = 0; i < sh.sh_size / sizeof(Elf64_Sym); ++i) {
          Elf64_Sym s;
          std::memcpy(&s, table.data + i * sizeof s, sizeof s);
          const int type = ELF64_ST_TYPE(s.st_info);
          if ((type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0 &&
              s.st_name < strings.sh_size && s.st_name <= UINT32_MAX) {
            syms_.push_back({s.st_value, s.st_size, static_cast<uint32_t>(s.st_name)});
          }
        }
        names_ = names.data;
      } else if (names.base != nullptr) {
        ::munmap(names.base, names.length);
      }
      if (table.base != nullptr) ::munmap(table.base, table.length);
      break;
    }
    ::close(fd);  // the mapping of the names outlives the descriptor
    // Aliases share a start; the longest sorts last and is the one found.
    std::sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) {
      return a.start != b.start ? a.start < b.start : a.size < b.size;
    });
  }

  // The function holding `offset` (an address in the file's own numbering) and how far into it.
  const char* Find(uintptr_t offset, uintptr_t* into) const {
    auto it = std::upper_bound(syms_.begin(), syms_.end(), offset,
                               [](uintptr_t o, const Sym& s) { return o < s.start; });
    if (it == syms_.begin()) return nullptr;
    --it;
    if (offset - it->start >= std::max<uintptr_t>(it->size, 1)) return nullptr;
    *into = offset - it->start;
    return names_ + it->name;
  }

 private:
  struct Sym {
    uintptr_t start;
    uintptr_t size;
    uint32_t name;
  };
  std::vector<Sym> syms_;
  const char* names_ = nullptr;
};

struct Symbolizer {
  std::once_flag loaded;
  ExecutableSymbols executable;
  std::string executable_name;  // as frames print the executable's module
  std::mutex mu;
  std::unordered_map<uintptr_t, std::string> frames;  // address -> text after "N# "
};

// Never destroyed: a thread may still log while the process exits.
Symbolizer& symbolizer() {
  static Symbolizer* s = new Symbolizer;
  return *s;
}

std::string ExecutableName() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "executable";
  std::string_view name = BaseName(std::string_view(path, static_cast<size_t>(n)));
  if (name.ends_with(" (deleted)")) name.remove_suffix(10);  // replaced on disk since it started
  return std::string(name);
}

std::string Describe(Symbolizer& s, uintptr_t pc) {
  Dl_info info{};
  link_map* module = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&module),
                RTLD_DL_LINKMAP) == 0 ||
      module == nullptr) {
    return "?? [" + Hex(pc) + "]";
  }
  // The offset is what the module's file says the address is: the same in every run, whatever
  // address the loader chose, so addr2line can read it against the file.
  const uintptr_t offset = pc - module->l_addr;
  const bool executable = module->l_name == nullptr || module->l_name[0] == '\0';
  uintptr_t into = 0;
  const char* name = executable ? s.executable.Find(offset, &into) : nullptr;
  if (name == nullptr && info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    name = info.dli_sname;
    into = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  std::string out = name != nullptr ? boost::core::demangle(name) + "+" + Hex(into) : "??";
  out += " in ";
  out += executable ? std::string_view(s.executable_name) : BaseName(module->l_name);
  out += " [" + Hex(pc) + " / offset " + Hex(offset) + "]";
  return out;
}

// The executable's NT_GNU_BUILD_ID note, from its loaded program headers.
std::string ReadBuildId() {
  std::string hex;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const size_t align = ph.p_align == 8 ? 8 : 4;
          auto pad = [align](size_t n) { return (n + align - 1) / align * align; };
          const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          const char* end = p + ph.p_memsz;
          while (end - p >= static_cast<ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
            ElfW(Nhdr) nh;
            std::memcpy(&nh, p, sizeof nh);
            const char* name = p + sizeof nh;
            const char* desc = name + pad(nh.n_namesz);
            const char* next = desc + pad(nh.n_descsz);
            if (next > end) break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              auto* hex = static_cast<std::string*>(out);
              for (size_t k = 0; k < nh.n_descsz; ++k) {
                char byte[3];
                std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(desc[k]));
                hex->append(byte);
              }
              return 1;
            }
            p = next;
          }
        }
        return 1;  // the executable is listed first; its libraries are not asked
      },
      &hex);
  return hex;
}

}  // namespace

std::string StackText(const boost::stacktrace::stacktrace& stack) {
  Symbolizer& s = symbolizer();
  std::call_once(s.loaded, [&s] {
    s.executable.Load("/proc/self/exe");
    s.executable_name = ExecutableName();
  });
  std::string out;
  out.reserve(128 * stack.size());
  std::lock_guard<std::mutex> lock(s.mu);
  for (size_t i = 0; i < stack.size(); ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(stack[i].address());
    if (i < 10) out += ' ';
    out += std::to_string(i);
    out += "# ";
    if (auto it = s.frames.find(pc); it != s.frames.end()) {
      out += it->second;
    } else {
      std::string text = Describe(s, pc);
      out += text;
      if (s.frames.size() < kMaxCachedFrames) s.frames.emplace(pc, std::move(text));
    }
    out += '\n';
  }
  return out;
}

const std::string& BuildId() {
  static const std::string id = ReadBuildId();
  return id;
}

}  // namespace pkg::logger
