// The process logger: whole lines written with one write(2) each, so concurrent entries never mix.
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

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
  if (text.empty()) return;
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

// "HH:MM:SS\tLEVEL\t", the level coloured on a terminal.
std::string Head(Level level) {
  const bool terminal = state().terminal.load(std::memory_order_relaxed);
  std::string line = ClockText();
  line.push_back('\t');
  if (terminal) line.append(LevelColour(level));
  line.append(LevelWord(level));
  if (terminal) line.append("\x1b[0m");
  line.push_back('\t');
  return line;
}

// Repeats of an error entry. An outage makes every request fail the same way, and each failure
// used to cost a whole entry with its stack (870,000 lines in 10 s). Identity is the level, the
// message, the call site and the identity fields (the error and what the caller marked): what a
// reader acts on. The other fields (latency, query, client address, ids) are circumstances of one
// occurrence; the entry written whole shows one example of them.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  void SetWindow(std::chrono::milliseconds w) { window_.store(w.count(), std::memory_order_relaxed); }

  // Whether the entry is written; when not, it is counted. `summary`: the count that an expired
  // window still held, to be written right before this entry.
  bool Admit(Level level, std::string_view msg, std::span<const Field> fields, const void* caller,
             std::string* summary) {
    const std::chrono::milliseconds window(window_.load(std::memory_order_relaxed));
    if (window.count() <= 0) return true;
    Key key;
    key.identity = IdentityFields(fields);
    key.text.reserve(sizeof caller + 1 + msg.size() + 1 + key.identity.size());
    key.text.append(reinterpret_cast<const char*>(&caller), sizeof caller);
    key.text.push_back(static_cast<char>(level));
    key.text.append(msg);
    key.text.push_back('\0');
    key.text.append(key.identity);
    key.hash = std::hash<std::string>{}(key.text);
    const Clock::time_point now = Clock::now();

    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(key);
    if (it != open_.end()) {
      Open& o = it->second;
      if (now < o.until) {
        if (o.suppressed++ == 0) Wake(o.until);
        return false;
      }
      // Expired with nobody to write it yet: its count goes out first, this entry opens the next.
      if (o.suppressed > 0) *summary = Summary(it->first, o);
      o = Open{now + window, 0, ClockText(), level, std::string(msg)};
      return true;
    }
    if (open_.size() >= kMaxOpen) {
      std::erase_if(open_, [now](const auto& kv) {
        return kv.second.suppressed == 0 && kv.second.until <= now;
      });
      if (open_.size() >= kMaxOpen) return true;  // too many kinds at once: written, not counted
    }
    open_.emplace(std::move(key), Open{now + window, 0, ClockText(), level, std::string(msg)});
    return true;
  }

  // The counts pending, all of them (`all`) or those whose window has ended, as entries; ended
  // windows are forgotten.
  std::string Take(bool all) {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked(all, Clock::now());
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    open_.clear();
  }

 private:
  struct Key {
    size_t hash = 0;
    std::string text;      // call site, level, message, identity fields
    std::string identity;  // the identity fields as the entry writes them
    bool operator==(const Key& o) const { return text == o.text; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Open {
    Clock::time_point until;
    int64_t suppressed = 0;
    std::string since;  // clock of the entry written whole, or of the last count written
    Level level = Level::kError;
    std::string msg;
  };

  // Kinds of error open at once; past that an entry is written whole rather than tracked.
  static constexpr size_t kMaxOpen = 1024;

  static std::string IdentityFields(std::span<const Field> fields) {
    std::string out;
    for (const Field& f : fields) {
      if (!f.identity || f.skip) continue;
      std::string one;
      AppendFields(&one, std::span<const Field>(&f, 1));  // "\t{KEY: VALUE}"
      if (!out.empty()) out.append(", ");
      out.append(one, 2, one.size() - 3);
    }
    return out;
  }

  static std::string Summary(const Key& key, const Open& o) {
    std::string line = Head(o.level);
    line.append("repeated: ");
    line.append(o.msg);
    line.append("\t{");
    if (!key.identity.empty()) line.append(key.identity).append(", ");
    line.append("\"suppressed\": ").append(std::to_string(o.suppressed));
    line.append(", \"since\": \"").append(o.since).append("\"}\n");
    return line;
  }

  std::string TakeLocked(bool all, Clock::time_point now) {
    std::string out;
    for (auto it = open_.begin(); it != open_.end();) {
      Open& o = it->second;
      const bool ended = o.until <= now;
      if (o.suppressed > 0 && (all || ended)) {
        out += Summary(it->first, o);
        o.suppressed = 0;
        o.since = ClockText();
      }
      it = ended ? open_.erase(it) : std::next(it);
    }
    return out;
  }

  // A count has started in a window ending at `until`: the writer of counts must wake by then.
  void Wake(Clock::time_point until) {
    if (!writer_started_) {
      writer_started_ = true;
      std::thread([this] { WriteEndedWindows(); }).detach();
    }
    if (until < wake_at_) {
      wake_at_ = until;
      cv_.notify_one();
    }
  }

  // Writes each count when its window ends, so that an outage that stops leaves its count
  // behind without waiting for another entry.
  void WriteEndedWindows() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_at_ = Clock::time_point::max();
      for (const auto& [key, o] : open_) {
        if (o.suppressed > 0) wake_at_ = std::min(wake_at_, o.until);
      }
      if (wake_at_ == Clock::time_point::max()) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, wake_at_) == std::cv_status::no_timeout) continue;
      std::string out = TakeLocked(false, Clock::now());
      if (out.empty()) continue;
      lock.unlock();
      WriteAll(out);
      lock.lock();
    }
  }

  std::atomic<int64_t> window_{kRepeatWindow.count()};
  std::mutex mu_;  // held for a lookup and a count, never for a write
  std::condition_variable cv_;
  std::unordered_map<Key, Open, KeyHash> open_;
  bool writer_started_ = false;
  Clock::time_point wake_at_ = Clock::time_point::max();
};

// Never destroyed: its writer thread and other threads may still log while the process exits.
Repeats& repeats() {
  static Repeats* r = new Repeats;
  return *r;
}

// `caller`: the entry point's return address, where a printed stack starts and, for repeats,
// the call site.
void Emit(Level level, std::string_view msg, std::span<const Field> fields, const void* caller) {
  if (static_cast<int>(level) < state().level.load(std::memory_order_relaxed)) return;
  // Errors only: warnings are one line, and the places that can warn in a flood count their
  // refusals themselves; a fatal entry ends the process.
  std::string summary;
  if (level == Level::kError && !repeats().Admit(level, msg, fields, caller, &summary)) return;
  std::string line = std::move(summary);
  line.append(Head(level));
  line.append(msg);
  AppendFields(&line, fields);
  line.push_back('\n');
  if (level >= Level::kError ||
      (state().terminal.load(std::memory_order_relaxed) && level == Level::kWarn)) {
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
  f.identity = true;
  return f;
}

Field Err(std::string_view text) {
  Field f{"error", std::string(text)};
  f.identity = true;
  return f;
}

Field Identity(Field field) {
  field.identity = true;
  return field;
}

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
  WriteAll(repeats().Take(true));
  repeats().Forget();
  repeats().SetWindow(kRepeatWindow);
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
  WriteAll(repeats().Take(true));
  Emit(Level::kFatal, msg, all, __builtin_return_address(0));
  // No orderly shutdown: every line is already written.
  std::_Exit(1);
}

void Write(std::string_view text, Stream to) {
  WriteAll(text, to == Stream::kStderr ? STDERR_FILENO : STDOUT_FILENO);
}

void SetRepeatWindow(std::chrono::milliseconds window) { repeats().SetWindow(window); }

void Sync() {
  WriteAll(repeats().Take(true));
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
