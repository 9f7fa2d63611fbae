// The system configuration endpoint as the application builds it.
#pragma once

#include <string>

#include "internal/api/module.h"
#include "internal/sysconfig/handler.h"

namespace internal::sysconfig {

class Module : public api::Module {
 public:
  explicit Module(std::string timezone) : handler_(std::move(timezone)) {}
  void AddRoutes(api::Routes& routes) override;

 private:
  Handler handler_;
};

}  // namespace internal::sysconfig
