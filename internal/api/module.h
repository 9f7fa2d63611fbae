// What a domain adds to the application: its routes with their guards, and its background jobs.
#pragma once

#include "internal/api/routes.h"
#include "pkg/jobs/jobs.h"

namespace internal::api {

// A domain owns its repository, service and handler and is built once by the application, which
// calls AddRoutes and AddJobs once each, in the order the modules were added, before serving.
class Module {
 public:
  virtual ~Module() = default;
  virtual void AddRoutes(Routes& routes) = 0;
  // Jobs start after every module is added and are stopped before the pools close.
  virtual void AddJobs(pkg::jobs::Runner& runner) { (void)runner; }
};

}  // namespace internal::api
