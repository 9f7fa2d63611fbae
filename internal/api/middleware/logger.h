// The request log: one "HTTP request" entry per request, its level chosen by the status.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpx/context.h"
#include "pkg/logger/logger.h"

namespace internal::api::middleware {

using LogSink = std::function<void(pkg::logger::Level, std::string_view message,
                                   const std::vector<pkg::logger::Field>& fields)>;

// Errors (5xx) at error level, refusals (4xx) at warn; the rest at debug and only when
// `level_name` is exactly "debug". `sink` defaults to the process logger.
pkg::httpx::HandlerFunc Logger(std::string level_name, LogSink sink = {});

}  // namespace internal::api::middleware
