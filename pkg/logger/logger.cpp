// The process logger: whole lines written with one write(2) each, so concurrent entries never mix.
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include <boost/stacktrace.hpp>
#include <cctz/time_zone.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/stack.h"
#include "pkg/text/text.h"
#include "pkg/timex/timex.h"

namespace pkg::logger {
namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> terminal{false};
};

State& state() {
  static State s;
  return s;
}

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

const char* LevelColour(Level level) {
  switch (level) {
    case Level::kDebug: return "\x1b[35m";
    case Level::kInfo: return "\x1b[34m";
    case Level::kWarn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// JSON string with invalid UTF-8 replaced rather than thrown on: a log line must never fail.
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Skipped fields leave no trace: with none left there are no braces either.
void AppendFields(std::string* line, std::span<const Field> fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (f.skip) continue;
    line->append(first ? "\t{" : ", ");
    first = false;
    line->append(Quote(f.key));
    line->append(": ");
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      line->append(Quote(*s));
    } else if (const auto* i = std::get_if<int64_t>(&f.value)) {
      line->append(std::to_string(*i));
    } else {
      line->append(Quote(FormatDuration(std::get<std::chrono::nanoseconds>(f.value))));
    }
  }
  if (!first) line->append("}");
}

void WriteAll(std::string_view text, int fd = STDOUT_FILENO) {
  std::lock_guard<std::mutex> lock(write_mutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (fd == STDOUT_FILENO) std::fprintf(stderr, "logger: write failed: %s\n", std::strerror(errno));
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string ClockText() {
  const auto now = std::chrono::system_clock::now();
  const cctz::civil_second cs = cctz::convert(
      std::chrono::time_point_cast<std::chrono::seconds>(now), timex::LocalZone());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", cs.hour(), cs.minute(), cs.second());
  return buf;
}

// The stack from the frame that returns to `caller` on. Found by address, not by a fixed
// count: an entry point whose last act is the call to Emit may be compiled into a jump and
// leave no frame of its own.
std::string StackFrom(const void* caller) {
  const boost::stacktrace::stacktrace probe(0, 8);
  std::size_t skip = 2;  // StackFrom and Emit, should the caller not be found
  for (std::size_t i = 0; i < probe.size(); ++i) {
    if (probe[i].address() == caller) {
      skip = i;
      break;
    }
  }
  return StackText(boost::stacktrace::stacktrace(skip, 64));
}

// `caller`: the entry point's return address, where a printed stack starts.
void Emit(Level level, std::string_view msg, std::span<const Field> fields, const void* caller) {
  if (static_cast<int>(level) < state().level.load(std::memory_order_relaxed)) return;
  const bool terminal = state().terminal.load(std::memory_order_relaxed);
  std::string line = ClockText();
  line.push_back('\t');
  if (terminal) line.append(LevelColour(level));
  line.append(LevelWord(level));
  if (terminal) line.append("\x1b[0m");
  line.push_back('\t');
  line.append(msg);
  AppendFields(&line, fields);
  line.push_back('\n');
  if (level >= Level::kError || (terminal && level == Level::kWarn)) {
    line.append(StackFrom(caller));
  }
  WriteAll(line);
}

}  // namespace

Field String(std::string key, std::string value) { return Field{std::move(key), std::move(value)}; }
Field Int(std::string key, int64_t value) { return Field{std::move(key), value}; }
Field Duration(std::string key, std::chrono::nanoseconds value) { return Field{std::move(key), value}; }

Field Err(const errors::Error& err) {
  Field f{"error", err.text()};
  f.skip = err.ok();
  return f;
}

Field Err(std::string_view text) { return Field{"error", std::string(text)}; }

Level ParseLevel(std::string_view name) {
  const std::string lower = text::Lower(name);
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

errors::Error Init(std::string_view level_name) {
  if (::fcntl(STDOUT_FILENO, F_GETFL) == -1) {
    return errors::Error::New(std::string("logger: standard output is not open: ") +
                              std::strerror(errno));
  }
  state().level.store(static_cast<int>(ParseLevel(level_name)));
  state().terminal.store(::isatty(STDOUT_FILENO) == 1);
  return {};
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

void Debug(std::string_view msg, std::initializer_list<Field> fields) {
  Emit(Level::kDebug, msg, fields, __builtin_return_address(0));
}
void Info(std::string_view msg, std::initializer_list<Field> fields) {
  Emit(Level::kInfo, msg, fields, __builtin_return_address(0));
}
void Warn(std::string_view msg, std::initializer_list<Field> fields) {
  Emit(Level::kWarn, msg, fields, __builtin_return_address(0));
}
void Error(std::string_view msg, std::initializer_list<Field> fields) {
  Emit(Level::kError, msg, fields, __builtin_return_address(0));
}
void Log(Level level, std::string_view msg, const std::vector<Field>& fields) {
  Emit(level, msg, fields, __builtin_return_address(0));
}

void Fatal(std::string_view msg, const errors::Error& err, std::initializer_list<Field> fields) {
  std::vector<Field> all;
  all.reserve(fields.size() + 1);
  all.push_back(Err(err));
  all.insert(all.end(), fields.begin(), fields.end());
  Emit(Level::kFatal, msg, all, __builtin_return_address(0));
  // No orderly shutdown: every line is already written.
  std::_Exit(1);
}

void Write(std::string_view text, Stream to) {
  WriteAll(text, to == Stream::kStderr ? STDERR_FILENO : STDOUT_FILENO);
}

void Sync() {
  // Pipes and terminals reject fsync; only a file has anything to flush.
  if (::fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
    std::fprintf(stderr, "logger: sync failed: %s\n", std::strerror(errno));
  }
}

// Go's duration notation: the largest unit first, trailing zeros of the fraction dropped.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int digits) {  // v split at `digits` decimal places
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) <= digits) s.insert(0, digits + 1 - s.size(), '0');
    std::string ip = s.substr(0, s.size() - digits), fp = s.substr(s.size() - digits);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "µs";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    const uint64_t sec_ns = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    const uint64_t hours = minutes / 60;
    minutes %= 60;
    std::string secs = frac(sec_ns, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + secs;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace pkg::logger
