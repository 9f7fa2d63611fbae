// HTTP endpoints of the demo data.
#include "internal/demo/handler.h"

#include "pkg/response/response.h"

namespace internal::demo {

void Handler::Seed(pkg::httpx::Context& ctx) {
  auto r = service_.Seed();
  if (!r.ok()) return pkg::response::Fail(ctx, r.error(), "生成演示数据失败");
  pkg::response::Success(ctx, ToJson(r.value()));
}

void Handler::Purge(pkg::httpx::Context& ctx) {
  if (auto err = service_.Purge(); err.failed()) return pkg::response::Fail(ctx, err, "清除演示数据失败");
  pkg::response::Success(ctx);
}

}  // namespace internal::demo
