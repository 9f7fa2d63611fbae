// Test-only: requests run in-process through the real router (global steps, guards, handler).
#include "internal/auth/testing/api.h"

#include "internal/api/router.h"
#include "internal/auth/labels.h"
#include "internal/api/testing/exchange.h"

namespace internal::auth::testing {

void ApiTest::SetUp() {
  AccountsTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  module_ = std::make_unique<Module>(*faulty_, *jwt_);
  sysconfig_ = std::make_unique<internal::sysconfig::Module>("Asia/Shanghai");
  router_ = internal::api::NewEngine("info");
  internal::api::Routes routes(*router_, *jwt_,
                               [m = module_.get()](uint64_t id) { return m->LoadPrincipal(id); });
  // Feedback statuses are the feedback domain's: read as themselves here.
  audit_ = std::make_unique<internal::audit::Module>(
      *faulty_, internal::audit::DetailLabels{.role = RoleDisplayName, .status = {}});
  module_->AddRoutes(routes);
  audit_->AddRoutes(routes);
  sysconfig_->AddRoutes(routes);
}

std::string ApiTest::TokenFor(uint64_t id) {
  Admin a = Stored(id);
  auto token = jwt_->Generate(a.ID, a.Phone, a.Role);
  EXPECT_TRUE(token.ok());
  return token.ok() ? token.value() : "";
}

Reply ApiTest::Call(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token) {
  internal::api::testing::HeaderList headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  // Every account route reads the database or hashes: it must leave the network threads.
  pkg::httpx::Request head;
  head.method = method;
  head.path = path;
  if (pkg::httpx::Plan plan = router_->Route(head); plan.route >= 0) {
    EXPECT_TRUE(plan.blocking) << method << " " << path;
  }
  pkg::httpx::Response res = internal::api::testing::Exchange(*router_, method, path, headers, body);
  return Reply{res.status, res.body};
}

}  // namespace internal::auth::testing
