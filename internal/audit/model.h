// Rows of the admins' change log: who changed what, from where, and when.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/api/principal.h"
#include "pkg/httpx/context.h"

namespace internal::audit {

// Action keys as stored and filtered on.
inline constexpr std::string_view kAdminCreate = "admin.create";
inline constexpr std::string_view kAdminDelete = "admin.delete";
inline constexpr std::string_view kAdminRole = "admin.role";
inline constexpr std::string_view kAdminPasswordReset = "admin.password_reset";
inline constexpr std::string_view kAdminPasswordSet = "admin.password_set";
inline constexpr std::string_view kFeedbackStatus = "feedback.status";
inline constexpr std::string_view kFeedbackNote = "feedback.note";
inline constexpr std::string_view kDemoSeed = "demo.seed";
inline constexpr std::string_view kDemoPurge = "demo.purge";

// Object types.
inline constexpr std::string_view kTargetAdmin = "admin";
inline constexpr std::string_view kTargetFeedback = "feedback";
inline constexpr std::string_view kTargetDemoData = "demo_data";

// The admin making a change, as the request shows them.
struct Actor {
  uint64_t ID = 0;
  std::string Name;
  std::string IP;
};
Actor ActorOf(const pkg::httpx::Context& ctx, const api::Principal& principal);

// One change. `Detail` is a small JSON object and never holds a password or a hash.
struct Entry {
  uint64_t ID = 0;
  uint64_t AdminID = 0;
  std::string AdminName;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string ClientIP;
  nlohmann::ordered_json Detail = nlohmann::ordered_json::object();
  int64_t CreatedAt = 0;  // Unix seconds; 0 means now when inserted

  static constexpr std::string_view TableName() { return "audit_logs"; }
};

// An entry of `actor` about one object.
Entry Change(const Actor& actor, std::string_view action, std::string_view target_type,
             std::string_view target_id, nlohmann::ordered_json detail = nlohmann::ordered_json::object());

// Records a change that was written elsewhere (the game database) after it was made; failures
// are the recorder's to log. Empty: nothing is recorded.
using Recorder = std::function<void(Entry)>;

// Every key in column order; created_at in RFC 3339 in the business zone.
nlohmann::ordered_json ToJson(const Entry& e);

}  // namespace internal::audit
