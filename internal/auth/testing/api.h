// Test-only: requests to the admin account routes, run in-process through the real router.
#pragma once

#include <memory>
#include <string>

#include "internal/api/engine.h"
#include "internal/audit/module.h"
#include "internal/auth/module.h"
#include "internal/auth/testing/fixture.h"
#include "internal/sysconfig/module.h"
#include "pkg/httpx/context.h"
#include "pkg/httpx/handler.h"

namespace internal::auth::testing {

struct Reply {
  int status = 0;
  std::string body;
};

class ApiTest : public AccountsTest {
 protected:
  void SetUp() override;

  // A request with an optional bearer token; answers what the route table would.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "");
  // A token signed for the stored account as it is now.
  std::string TokenFor(uint64_t id);

  // The modules as the application builds them, over faulty_ and jwt_.
  std::unique_ptr<Module> module_;
  std::unique_ptr<internal::audit::Module> audit_;  // the change log's route, as the application has it
  std::unique_ptr<internal::sysconfig::Module> sysconfig_;
  std::shared_ptr<internal::api::Engine> router_;
};

}  // namespace internal::auth::testing
