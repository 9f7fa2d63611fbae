// Whom a figure counts (players or everyone, one app version or all) and the one spelling of
// that as SQL conditions on a table's platform and app_version columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::derived {

// Platforms ending in "Editor" are the developers' own; "player" figures leave them out.
inline constexpr std::string_view kEditorPattern = "%Editor";

// "all" only when `source` is exactly "all"; anything else is "player".
std::string_view NormalizeSource(std::string_view source);

// Whom a dashboard counts: "player" leaves out platforms ending in "Editor"; a non-empty
// version keeps only that app version.
struct Scope {
  bool player = true;
  std::string version;
};
Scope MakeScope(std::string_view source, std::string_view version);

// Date-times are sent floored to the millisecond: the driver rounds to the nearest one, which
// would turn 23:59:59.999999999 into the next midnight.
pkg::mysql::Time Millis(pkg::timex::Instant t);

// The audience conditions on the columns of `prefix` (say "devices."), each starting with
// " AND ", their arguments appended to `args`.
std::string ScopeAnd(const Scope& s, std::string_view prefix, std::vector<pkg::mysql::Value>* args);

// The same as " WHERE ..." (empty when there is none).
std::string ScopeWhere(const Scope& s, std::string_view prefix, std::vector<pkg::mysql::Value>* args);

// The same audience on sealed rows, whose player column holds the platform test made when they
// were sealed.
std::string SealedScopeAnd(const Scope& s, std::string_view prefix, std::vector<pkg::mysql::Value>* args);

}  // namespace internal::derived
