// HTTP endpoints of the demo data.
#include "internal/demo/handler.h"

#include "pkg/response/response.h"

namespace internal::demo {

void Handler::Seed(pkg::httpx::Context& ctx, const api::Principal& self) {
  auto r = service_.Seed();
  // A failed seeding answers only the fixed text and returns before any change is recorded, so the
  // change log holds only seedings that completed.
  if (!r.ok()) return pkg::response::Fail(ctx, r.error(), "生成演示数据失败");
  // `record_` defaults to an empty function, so it is tested before each call.
  if (record_) {
    // The change entry carries the same JSON as the reply's data, with an empty target id.
    record_(audit::Change(audit::ActorOf(ctx, self), audit::kDemoSeed, audit::kTargetDemoData, "",
                          ToJson(r.value())));
  }
  pkg::response::Success(ctx, ToJson(r.value()));
}

void Handler::Purge(pkg::httpx::Context& ctx, const api::Principal& self) {
  // As in Seed, a failure returns before recording, so only purges that completed reach the change
  // log.
  if (auto err = service_.Purge(); err.failed()) return pkg::response::Fail(ctx, err, "清除演示数据失败");
  if (record_) record_(audit::Change(audit::ActorOf(ctx, self), audit::kDemoPurge, audit::kTargetDemoData, ""));
  pkg::response::Success(ctx);
}

}  // namespace internal::demo
