// The system configuration endpoint.
#include "internal/sysconfig/handler.h"

#include "pkg/response/response.h"

namespace internal::sysconfig {

// Replies through response::Success with an object whose only key, "timezone", holds the
// configured text unchanged.
void Handler::Get(pkg::httpx::Context& ctx) {
  pkg::response::Json data = pkg::response::Json::object();
  data["timezone"] = config_.Timezone;
  pkg::response::Success(ctx, data);
}

}  // namespace internal::sysconfig
