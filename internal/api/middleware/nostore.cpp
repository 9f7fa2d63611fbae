// The no-store rule.
#include "internal/api/middleware/nostore.h"

#include "pkg/httpx/target.h"

namespace internal::api::middleware {

FinishFunc NoStore(std::string prefix) {
  return [prefix = std::move(prefix)](const pkg::httpx::Request& req, pkg::httpx::Response& res) {
    if (pkg::httpx::UnderPath(req.path, prefix)) res.headers.Set("Cache-Control", "no-store");
  };
}

}  // namespace internal::api::middleware
