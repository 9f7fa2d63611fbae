// Building entries and their JSON layout.
#include "internal/audit/model.h"

#include <chrono>

#include "pkg/timex/rfc3339.h"

namespace internal::audit {

Actor ActorOf(const pkg::httpx::Context& ctx, const api::Principal& principal) {
  // The ID and name come from the principal and the IP from the request, so one principal acting
  // from two addresses yields two actors that differ only in IP.
  return Actor{principal.ID, principal.Name, ctx.req().client_ip};
}

Entry Change(const Actor& actor, std::string_view action, std::string_view target_type,
             std::string_view target_id, nlohmann::ordered_json detail) {
  Entry e;
  e.AdminID = actor.ID;
  e.AdminName = actor.Name;
  e.Action = std::string(action);
  e.TargetType = std::string(target_type);
  e.TargetID = std::string(target_id);
  e.ClientIP = actor.IP;
  e.Detail = std::move(detail);
  return e;
}

nlohmann::ordered_json ToJson(const Entry& e) {
  // CreatedAt holds whole Unix seconds. It is wrapped as an Instant so FormatRFC3339 can render it
  // in the zone that Loc() returns.
  const pkg::timex::Instant at{std::chrono::seconds(e.CreatedAt)};
  // The keys follow the order of the table's columns. ordered_json keeps insertion order, so the
  // output lists them in that order too.
  return {
      {"id", e.ID},
      {"admin_id", e.AdminID},
      {"admin_name", e.AdminName},
      {"action", e.Action},
      {"target_type", e.TargetType},
      {"target_id", e.TargetID},
      {"client_ip", e.ClientIP},
      {"detail", e.Detail},
      {"created_at", pkg::timex::FormatRFC3339(at, pkg::timex::Loc())},
  };
}

}  // namespace internal::audit
