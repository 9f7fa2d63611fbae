// The failure guard: an exception anywhere later in the chain becomes a bare 500 and a report.
#pragma once

#include <ostream>

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// Reports go to `report`; when null, to standard error through the logger's writer.
pkg::httpx::HandlerFunc Recovery(std::ostream* report = nullptr);

}  // namespace internal::api::middleware
