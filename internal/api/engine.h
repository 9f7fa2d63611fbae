// Route table and dispatch: method + decoded path → global steps, route steps, handler.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpx/context.h"
#include "pkg/httpx/handler.h"
#include "pkg/metrics/metrics.h"

namespace internal::api {

using pkg::httpx::HandlerFunc;

struct RouteOptions {
  // Larger request bodies are not kept; the handler sees req.body_too_large and answers.
  size_t body_limit = pkg::httpx::kDefaultBodyLimit;
  // Every chain runs on the worker pool unless marked free of I/O (no MySQL, Redis, files or
  // bcrypt, nothing that waits): only then does it run on a network thread.
  bool io_free = false;
};

inline constexpr size_t kMaxChain = 62;

// A last touch on a reply, after its chain (see Engine::Finish).
using FinishFunc = std::function<void(const pkg::httpx::Request&, pkg::httpx::Response&)>;

class Engine : public pkg::httpx::Handler {
 public:
  // Steps run on every request, in the order added, before the route's own steps.
  void Use(HandlerFunc step);
  // `pattern` is a full path whose segments may be ":name" parameters.
  void Handle(std::string method, std::string_view pattern, std::vector<HandlerFunc> steps,
              RouteOptions options = {});
  // Answers every request that matches no route (after the global steps).
  void NoRoute(HandlerFunc handler, RouteOptions options = {});
  // Runs on every reply the engine makes, in the order added: a route's, the unmatched one's, a
  // trailing-slash redirect, the bare 500 of a failed failure guard. It runs last, so no step or
  // handler can leave out what it sets.
  void Finish(FinishFunc fn);

  // Counts every request by route and status class and times its chain, in series registered
  // here: one set per route added so far, and one labelled "unmatched" for the rest (redirects
  // included). Called once, after the last route and before serving.
  void Instrument(pkg::metrics::Registry& registry);

  pkg::httpx::Plan Route(const pkg::httpx::Request& head) const override;
  pkg::httpx::Response Serve(const pkg::httpx::Plan& plan, pkg::httpx::Request req) const override;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;  // ":name" for a parameter
    std::vector<HandlerFunc> steps;
    RouteOptions options;
    std::vector<HandlerFunc> chain;  // global steps + steps, rebuilt when a global step is added
  };
  int Match(std::string_view method, std::string_view path,
            std::map<std::string, std::string, std::less<>>* params) const;
  void CheckLength(size_t steps) const;

  std::vector<HandlerFunc> global_;
  std::vector<Entry> routes_;
  std::vector<FinishFunc> finish_;
  HandlerFunc no_route_;
  RouteOptions no_route_options_;
  std::vector<HandlerFunc> no_route_chain_;
  struct RouteMetrics {
    std::array<pkg::metrics::Counter*, 5> by_class;  // 1xx .. 5xx
    pkg::metrics::Histogram* seconds;
  };
  std::vector<RouteMetrics> metrics_;  // one per route, then unmatched; empty: not instrumented
  void Rebuild();
  void Record(int route, int status, std::chrono::steady_clock::duration took) const;
};

}  // namespace internal::api
