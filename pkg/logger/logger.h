// The process logger: one line per entry on standard output, typed fields as a JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace pkg::logger {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

struct Field {
  std::string key;
  std::variant<std::string, int64_t, std::chrono::nanoseconds> value;
  bool skip = false;      // an absent error: left out of the entry
  bool identity = false;  // tells which failure this is, not the circumstances of one occurrence
};

Field String(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Duration(std::string key, std::chrono::nanoseconds value);
// The field "error" with the error's text, an identity field; left out when `err` is ok.
Field Err(const errors::Error& err);
Field Err(std::string_view text);
// Marks a field as telling which failure an entry reports (a route, a job), so that entries
// differing in it are never taken for repeats of each other.
Field Identity(Field field);

// "debug", "info", "warn"/"warning", "error" (any case); anything else is info.
Level ParseLevel(std::string_view name);

// Replaces the shared logger's settings (the repeat window back to kRepeatWindow, pending repeat
// counts written first). Fails only when standard output cannot be written.
errors::Error Init(std::string_view level_name);
bool Enabled(Level level);

void Debug(std::string_view msg, std::initializer_list<Field> fields = {});
void Info(std::string_view msg, std::initializer_list<Field> fields = {});
void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
void Error(std::string_view msg, std::initializer_list<Field> fields = {});
void Log(Level level, std::string_view msg, const std::vector<Field>& fields);
// Writes the entry (fields: `error` when present, then `fields`) and exits with code 1.
[[noreturn]] void Fatal(std::string_view msg, const errors::Error& err,
                        std::initializer_list<Field> fields = {});
// Writes the counts of repeats still pending, then flushes standard output when it is a file.
void Sync();

// Repeated error entries: within `window` of an error entry written whole, the identical ones
// (same message, call site and identity fields) are only counted, and one entry
// "repeated: MESSAGE" with {identity fields, "suppressed": N, "since": "HH:MM:SS"} follows at the
// window's end, or before the next identical entry written after it, or at Sync. Init sets
// kRepeatWindow; zero writes every entry whole.
inline constexpr std::chrono::milliseconds kRepeatWindow{10000};
void SetRepeatWindow(std::chrono::milliseconds window);

enum class Stream { kStdout, kStderr };
// The one writer of the process's log output: entries, the statement log, the failure guard's
// reports. Each text goes out whole under one lock, interrupted and short writes retried, so
// texts from different threads and sources never interleave.
void Write(std::string_view text, Stream to = Stream::kStdout);

// Compact duration text: 1.5ms, 250µs, 2.01s, 1m5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pkg::logger
