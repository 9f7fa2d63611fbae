// The audience conditions of every figure, raw rows and sealed rows alike.
#include "internal/derived/audience.h"

#include <chrono>

namespace internal::derived {

// Case-sensitive: "All" or an empty source also become "player".
std::string_view NormalizeSource(std::string_view source) { return source == "all" ? "all" : "player"; }

Scope MakeScope(std::string_view source, std::string_view version) {
  return Scope{NormalizeSource(source) == "player", std::string(version)};
}

pkg::mysql::Time Millis(pkg::timex::Instant t) { return {std::chrono::floor<std::chrono::milliseconds>(t)}; }

// Conditions and arguments go in the same order as their placeholders: a player scope with version
// "1.2" and prefix "devices." gives " AND devices.platform NOT LIKE ? AND devices.app_version = ?"
// with "%Editor" then "1.2".
std::string ScopeAnd(const Scope& s, std::string_view prefix, std::vector<pkg::mysql::Value>* args) {
  std::string out;
  if (s.player) {
    out.append(" AND ").append(prefix).append("platform NOT LIKE ?");
    args->emplace_back(std::string(kEditorPattern));
  }
  if (!s.version.empty()) {
    out.append(" AND ").append(prefix).append("app_version = ?");
    args->emplace_back(s.version);
  }
  return out;
}

std::string ScopeWhere(const Scope& s, std::string_view prefix, std::vector<pkg::mysql::Value>* args) {
  std::string out = ScopeAnd(s, prefix, args);
  // Only the leading five characters, the first " AND ", become " WHERE "; later conditions keep
  // their AND.
  if (!out.empty()) out.replace(0, 5, " WHERE ");
  return out;
}

std::string SealedScopeAnd(const Scope& s, std::string_view prefix, std::vector<pkg::mysql::Value>* args) {
  std::string out;
  // The player test was stored at sealing, so it needs no argument.
  if (s.player) out.append(" AND ").append(prefix).append("player = 1");
  if (!s.version.empty()) {
    out.append(" AND ").append(prefix).append("app_version = ?");
    args->emplace_back(s.version);
  }
  return out;
}

}  // namespace internal::derived
