// The system configuration endpoint: tells the console which business time zone is in force.
#pragma once

#include <string>

#include "pkg/httpx/context.h"

namespace internal::sysconfig {

struct SysConfig {
  std::string Timezone;  // timezone
};

class Handler {
 public:
  // `timezone`: server.timezone after defaults, exactly as configured.
  explicit Handler(std::string timezone) : config_{std::move(timezone)} {}

  void Get(pkg::httpx::Context& ctx);  // GET /admin/api/sys-config

 private:
  SysConfig config_;
};

}  // namespace internal::sysconfig
