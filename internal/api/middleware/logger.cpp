// The request log.
#include "internal/api/middleware/logger.h"

#include <chrono>

namespace internal::api::middleware {

pkg::httpx::HandlerFunc Logger(std::string level_name, LogSink sink) {
  if (!sink) {
    sink = [](pkg::logger::Level level, std::string_view msg,
              const std::vector<pkg::logger::Field>& fields) { pkg::logger::Log(level, msg, fields); };
  }
  bool log_success = level_name == "debug";
  return [log_success, sink = std::move(sink)](pkg::httpx::Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    auto write = [&](int status) {
      pkg::logger::Level level = status >= 500   ? pkg::logger::Level::kError
                                 : status >= 400 ? pkg::logger::Level::kWarn
                                                 : pkg::logger::Level::kDebug;
      if (level == pkg::logger::Level::kDebug && !log_success) return;
      auto latency = std::chrono::steady_clock::now() - start;
      // The route and its outcome tell failures apart; query, latency and address are what
      // differs between requests alike, and do not.
      sink(level, "HTTP request",
           {pkg::logger::Identity(pkg::logger::Int("status", status)),
            pkg::logger::Identity(pkg::logger::String("method", ctx.req().method)),
            pkg::logger::Identity(pkg::logger::String("path", ctx.req().path)),
            pkg::logger::String("query", ctx.req().raw_query),
            pkg::logger::Duration("latency", latency),
            pkg::logger::String("ip", ctx.req().client_ip)});
    };
    try {
      ctx.Next();
    } catch (...) {
      // The failure guard turns this into a 500; log it as one.
      write(500);
      throw;
    }
    write(ctx.res().status == 0 ? 200 : ctx.res().status);
  };
}

}  // namespace internal::api::middleware
