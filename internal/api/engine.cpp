// Route matching, trailing-slash redirects and running a request's chain.
#include "internal/api/engine.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/httpx/target.h"

namespace internal::api {
namespace {

// The leading slash is dropped and every other '/' starts a new segment, so "/a/b/" gives
// ["a","b",""] and "/" gives [""]. A trailing slash therefore adds a segment and cannot match the
// pattern without it; Route answers that case with a redirect.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// Only global_ plus the new steps is measured against kMaxChain. std::_Exit ends the process with
// status 2 without running destructors or exit handlers.
void Engine::CheckLength(size_t steps) const {
  if (global_.size() + steps > kMaxChain) {
    // A programming error in the route table: refuse to start.
    std::fputs("panic: too many handlers\n", stderr);
    std::_Exit(2);
  }
}

void Engine::Use(HandlerFunc step) {
  CheckLength(1);
  global_.push_back(std::move(step));
  Rebuild();
}

// Each route's chain is recomputed as the current global steps followed by its own steps. Because
// Use and NoRoute both call this, routes added before a global step still get that step.
void Engine::Rebuild() {
  for (Entry& r : routes_) {
    r.chain = global_;
    r.chain.insert(r.chain.end(), r.steps.begin(), r.steps.end());
  }
  no_route_chain_ = global_;
  if (no_route_) no_route_chain_.push_back(no_route_);
}

void Engine::Handle(std::string method, std::string_view pattern, std::vector<HandlerFunc> steps,
                    RouteOptions options) {
  CheckLength(steps.size());
  Entry e{std::move(method), {}, std::move(steps), options};
  for (std::string_view seg : Split(pattern)) e.segments.emplace_back(seg);
  e.chain = global_;
  e.chain.insert(e.chain.end(), e.steps.begin(), e.steps.end());
  routes_.push_back(std::move(e));
}

void Engine::NoRoute(HandlerFunc handler, RouteOptions options) {
  no_route_ = std::move(handler);
  no_route_options_ = options;
  Rebuild();
}

void Engine::Finish(FinishFunc fn) { finish_.push_back(std::move(fn)); }

// Only routes with the same method and the same segment count are tried. A ":" segment accepts any
// non-empty segment, and a literal must be equal. Ties keep the earlier route because the count
// must be strictly greater. Example: for "/a/new", the route "/a/:id" has 1 literal and "/a/new"
// has 2, so "/a/new" wins.
int Engine::Match(std::string_view method, std::string_view path,
                  std::map<std::string, std::string, std::less<>>* params) const {
  if (path.empty() || path.front() != '/') return -1;
  const std::vector<std::string_view> segs = Split(path);
  int best = -1, best_static = -1;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Entry& r = routes_[i];
    if (r.method != method || r.segments.size() != segs.size()) continue;
    int statics = 0;
    bool ok = true;
    for (size_t k = 0; k < segs.size() && ok; ++k) {
      const std::string& want = r.segments[k];
      if (!want.empty() && want.front() == ':') {
        ok = !segs[k].empty();
      } else {
        ok = want == segs[k];
        ++statics;
      }
    }
    // A literal segment beats a parameter in the same place.
    if (ok && statics > best_static) {
      best = static_cast<int>(i);
      best_static = statics;
    }
  }
  // Parameters are taken from the winning route only, keyed by the name without its colon.
  if (best >= 0 && params != nullptr) {
    const Entry& r = routes_[best];
    for (size_t k = 0; k < segs.size(); ++k) {
      if (!r.segments[k].empty() && r.segments[k].front() == ':') {
        (*params)[r.segments[k].substr(1)] = std::string(segs[k]);
      }
    }
  }
  return best;
}

pkg::httpx::Plan Engine::Route(const pkg::httpx::Request& head) const {
  pkg::httpx::Plan plan;
  int idx = Match(head.method, head.path, &plan.params);
  if (idx >= 0) {
    plan.route = idx;
    plan.body_limit = routes_[idx].options.body_limit;
    plan.blocking = !routes_[idx].options.io_free;
    return plan;
  }
  const std::string& p = head.path;
  // "/" is never redirected. Any longer path tries its twin with the trailing slash toggled: "/x/"
  // becomes "/x" and "/x" becomes "/x/".
  if (p.size() > 1) {
    std::string other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    if (Match(head.method, other, nullptr) >= 0) {
      // GET gets 301, while any other method gets 307 so the client repeats the same method and
      // body.
      plan.redirect = head.method == "GET" ? 301 : 307;
      // head.path is decoded, so the location is escaped again; the raw query is appended as it
      // arrived.
      plan.location = pkg::httpx::EscapePath(other);
      if (!head.raw_query.empty()) plan.location += "?" + head.raw_query;
      return plan;
    }
  }
  // An unmatched request takes the NoRoute options for its body limit and thread choice.
  plan.body_limit = no_route_options_.body_limit;
  plan.blocking = !no_route_options_.io_free;
  return plan;
}

// Each route gets five counters, one per status class, and one latency histogram. The entries are
// appended in routes_ order, so metrics_[i] belongs to routes_[i]; the last entry is
// "any"/"unmatched".
void Engine::Instrument(pkg::metrics::Registry& registry) {
  static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  metrics_.clear();
  auto add = [&](const std::string& method, const std::string& route) {
    RouteMetrics m{};
    for (size_t c = 0; c < m.by_class.size(); ++c) {
      m.by_class[c] = &registry.AddCounter(
          "http_requests_total", "HTTP requests answered, by route pattern and status class.",
          {{"method", method}, {"route", route}, {"class", kClasses[c]}});
    }
    m.seconds = &registry.AddHistogram(
        "http_request_duration_seconds", "Time the route's chain took, guards included.",
        {{"method", method}, {"route", route}}, pkg::metrics::LatencyBuckets());
    metrics_.push_back(m);
  };
  for (const Entry& r : routes_) {
    std::string pattern;
    // The pattern is rebuilt from the segments, e.g. {"users",":id"} becomes "/users/:id".
    for (const std::string& seg : r.segments) pattern += "/" + seg;
    add(r.method, pattern);
  }
  add("any", "unmatched");
}

void Engine::Record(int route, int status, std::chrono::steady_clock::duration took) const {
  // A negative route selects the last entry, the unmatched series.
  const RouteMetrics& m = metrics_[route >= 0 ? size_t(route) : metrics_.size() - 1];
  if (status == 0) status = 200;  // nothing written: the transport sends 200
  // The class index is status/100 - 1, so 404 lands in index 3, "4xx". A status outside 100..599
  // is only timed.
  if (status >= 100 && status < 600) m.by_class[status / 100 - 1]->Inc();
  m.seconds->Observe(std::chrono::duration<double>(took).count());
}

pkg::httpx::Response Engine::Serve(const pkg::httpx::Plan& plan, pkg::httpx::Request req) const {
  // The clock is read only when there are series to record into.
  const auto start = metrics_.empty() ? std::chrono::steady_clock::time_point{}
                                      : std::chrono::steady_clock::now();
  pkg::httpx::Response res;
  if (plan.redirect != 0) {
    res.status = plan.redirect;
    res.headers.Set("Location", plan.location);
    // A redirect runs no chain, only the finish hooks.
    for (const FinishFunc& fn : finish_) fn(req, res);
  } else {
    // A negative route index selects the unmatched chain.
    const std::vector<HandlerFunc>& chain = plan.route >= 0 ? routes_[plan.route].chain : no_route_chain_;
    pkg::httpx::Context ctx(std::move(req), pkg::httpx::ChainRef(chain), plan.params);
    try {
      ctx.Next();
      pkg::httpx::LoadResponseFile(ctx.res());
      res = std::move(ctx.res());
    } catch (...) {
      // Only reached when the failure guard itself fails.
      res = pkg::httpx::Response{};
      res.status = 500;
    }
    // req was moved into ctx, so the hooks read it back through ctx.req().
    for (const FinishFunc& fn : finish_) fn(ctx.req(), res);
  }
  // A route added after Instrument has no series of its own: counted as unmatched.
  if (!metrics_.empty()) {
    // Only indices below the unmatched entry have their own series. With 3 routes instrumented,
    // metrics_ has 4 entries; a route 3 added later fails 3+1<4 and is counted as unmatched.
    const int route = plan.route >= 0 && size_t(plan.route) + 1 < metrics_.size() ? plan.route : -1;
    Record(route, res.status, std::chrono::steady_clock::now() - start);
  }
  return res;
}

}  // namespace internal::api
