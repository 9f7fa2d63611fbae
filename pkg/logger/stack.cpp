// Call stack symbolisation through one libbacktrace state shared by the whole process.
#include "pkg/logger/stack.h"

#include <backtrace.h>
#include <dlfcn.h>
#include <link.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

// boost::stacktrace's backtrace backend gives every thread that prints a stack a libbacktrace
// state of its own: tens of MB of decoded debug information each, which libbacktrace never frees.

namespace pkg::logger {
namespace {

// Every address an error path can return to fits many times over.
constexpr size_t kMaxCachedFrames = 8192;

struct Symbolizer {
  std::mutex mu;  // libbacktrace misbehaves with concurrent callers; the cache needs one anyway
  backtrace_state* state = nullptr;
  bool created = false;
  std::unordered_map<uintptr_t, std::string> frames;  // address -> "function at file:line"
};

// Never destroyed: a thread may still log while the process exits.
Symbolizer& symbolizer() {
  static Symbolizer* s = new Symbolizer;
  return *s;
}

struct PcData {
  std::string function;
  std::string file;
  int line = 0;
};

// Inlined calls come innermost first, so the last call leaves the real function's call site.
int OnLine(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* d = static_cast<PcData*>(data);
  if (file != nullptr) d->file = file;
  if (function != nullptr) d->function = function;
  d->line = line;
  return 0;
}

// The symbol table's name wins over the debug information's, as in boost.
void OnSymbol(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
  if (name != nullptr) static_cast<PcData*>(data)->function = name;
}

void OnError(void*, const char*, int) {}

backtrace_state* State(Symbolizer& s) {
  if (!s.created) {
    s.created = true;
    s.state = backtrace_create_state(nullptr, 1, OnError, nullptr);
  }
  return s.state;
}

// boost::stacktrace's text of one frame, without the index.
std::string Describe(backtrace_state* state, uintptr_t pc) {
  PcData d;
  if (state != nullptr) {
    backtrace_pcinfo(state, pc, OnLine, OnError, &d);
    backtrace_syminfo(state, pc, OnSymbol, OnError, &d);
  }
  std::string out;
  if (!d.function.empty()) {
    out = boost::core::demangle(d.function.c_str());
  } else {
    char hex[2 + 16 + 1];
    std::snprintf(hex, sizeof hex, "0x%016" PRIXPTR, pc);
    out = hex;
  }
  if (!d.file.empty() && d.line != 0) {
    out += " at " + d.file + ":" + std::to_string(d.line);
    return out;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
    out += " in ";
    out += info.dli_fname;
  }
  return out;
}

// The executable's code segments, as [from, to) addresses.
std::vector<std::pair<uintptr_t, uintptr_t>> ExecutableCode() {
  std::vector<std::pair<uintptr_t, uintptr_t>> code;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto* ranges = static_cast<std::vector<std::pair<uintptr_t, uintptr_t>>*>(out);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            ranges->emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
        }
        return 1;  // the executable is listed first
      },
      &code);
  return code;
}

}  // namespace

std::string StackText(const boost::stacktrace::stacktrace& stack) {
  std::string out;
  out.reserve(96 * stack.size());
  Symbolizer& s = symbolizer();
  std::lock_guard<std::mutex> lock(s.mu);
  for (size_t i = 0; i < stack.size(); ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(stack[i].address());
    if (i < 10) out += ' ';
    out += std::to_string(i);
    out += "# ";
    if (auto it = s.frames.find(pc); it != s.frames.end()) {
      out += it->second;
    } else {
      std::string text = Describe(State(s), pc);
      out += text;
      if (s.frames.size() < kMaxCachedFrames) s.frames.emplace(pc, std::move(text));
    }
    out += '\n';
  }
  return out;
}

void WarmUpStacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      Symbolizer& s = symbolizer();
      // Every compile unit of the executable, so that no later entry decodes anything.
      for (const auto& [from, to] : ExecutableCode()) {
        for (uintptr_t pc = from; pc < to; pc += 64) {
          std::lock_guard<std::mutex> lock(s.mu);
          backtrace_state* state = State(s);
          if (state == nullptr) return;
          PcData d;
          backtrace_pcinfo(state, pc, OnLine, OnError, &d);
        }
      }
    }).detach();
  });
}

}  // namespace pkg::logger
