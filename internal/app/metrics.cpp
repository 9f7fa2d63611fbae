// The operational metrics' names and the components they read.
#include "internal/app/metrics.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

namespace internal::app {
namespace {

using pkg::metrics::Labels;
using pkg::metrics::Registry;

// From /proc/self/statm (pages); 0 when it cannot be read.
double ResidentBytes() {
  // The e in the mode asks glibc to open the file close-on-exec, so the descriptor is not
  // inherited across an exec.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  // statm's first two fields are total program size and resident set, both counted in pages; only
  // the second is used, and a read that yields fewer than two fields gives 0.
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // Pages times page size: for example 25000 resident pages of 4096 bytes give 102400000 bytes.
  return n == 2 ? double(resident) * double(::sysconf(_SC_PAGESIZE)) : 0;
}

// The loop casts every index below kRefusalKinds to Refusal, so it relies on the enum's values
// running from 0 without gaps; each kind becomes one series for the route.
void RegisterRefusals(Registry& r, const std::string& route, const api::middleware::Refusals& counts) {
  for (size_t i = 0; i < api::middleware::kRefusalKinds; ++i) {
    const auto reason = static_cast<api::middleware::Refusal>(i);
    // The reader captures the counter inside `counts` by reference, so each scrape sees its
    // current value, and `counts` must outlive the registry's scrapes.
    const pkg::metrics::Counter& c = counts[reason];
    // The three client routes share this one name and are told apart only by their route and
    // reason labels.
    r.AddCounterFunc("ingest_refusals_total",
                     "Client requests refused, by route and reason (the transport's overload refusals are in http_overload_refusals_total).",
                     {{"route", route}, {"reason", std::string(api::middleware::RefusalName(reason))}},
                     [&c] { return double(c.Value()); });
  }
}

}  // namespace

// Nothing is read here: every series is a function that the registry calls at each exposition.
void RegisterSources(Registry& r, const MetricSources& s) {
  // The outer lambda takes a counter by reference and returns a reader that captures the same
  // reference, so one helper serves every stored-rows counter.
  const auto count = [](const pkg::metrics::Counter& c) { return [&c] { return double(c.Value()); }; };
  r.AddCounterFunc("ingest_events_stored_total", "Telemetry events stored.", {}, count(s.ingest.events_stored));
  r.AddCounterFunc("ingest_heartbeats_stored_total", "Heartbeats stored.", {}, count(s.ingest.heartbeats_stored));
  r.AddCounterFunc("feedback_stored_total", "Player feedback reports stored.", {}, count(s.feedback.stored));
  RegisterRefusals(r, "/api/v1/events", s.ingest.events_refused);
  RegisterRefusals(r, "/api/v1/heartbeat", s.ingest.heartbeat_refused);
  RegisterRefusals(r, "/api/v1/feedback", s.feedback.refused);

  // Binding a local reference means the lambdas refer to the server itself, not to `s`, which may
  // be a temporary that is gone after this call.
  const pkg::httpx::Server& server = s.server;
  r.AddGaugeFunc("http_open_connections", "Client connections open.", {},
                 [&server] { return double(server.GetStats().open_connections); });
  const char* const kOverload = "Requests answered 503 by the transport before their route ran, by limit.";
  // Two series of one family under the same name and help text, split by reason; each takes a
  // fresh GetStats snapshot and reads its own field.
  r.AddCounterFunc("http_overload_refusals_total", kOverload, {{"reason", "queue_full"}},
                   [&server] { return double(server.GetStats().refused_queue_full); });
  r.AddCounterFunc("http_overload_refusals_total", kOverload, {{"reason", "body_memory"}},
                   [&server] { return double(server.GetStats().refused_body_memory); });

  // Bound for the same reason as the server: the lambdas must not depend on `s`.
  const pkg::exec::Executor& exec = s.exec;
  r.AddCounterFunc("executor_tasks_queued_total", "Side-by-side tasks of requests handed to the executor's threads.",
                   {}, [&exec] { return double(exec.GetStats().queued); });
  r.AddCounterFunc("executor_tasks_inline_total",
                   "Side-by-side tasks of requests run on the request's own thread: the executor's queue was full.",
                   {}, [&exec] { return double(exec.GetStats().ran_inline); });

  // The three pools get the same seven series, told apart by the pool label.
  for (const auto& [name, db] : {std::pair{"admin", s.deps.AdminDB}, std::pair{"game", s.deps.GameDB},
                                 std::pair{"dashboard", s.deps.DashboardDB}}) {
    // The lambdas capture this pool object, not the pointer held in deps.
    const pkg::mysql::DB& pool = *db;
    const Labels labels{{"pool", name}};
    r.AddGaugeFunc("mysql_pool_connections_in_use", "MySQL connections lent out to statements.", labels,
                   [&pool] { return double(pool.Stats().in_use); });
    r.AddGaugeFunc("mysql_pool_connections_open", "MySQL connections open, idle or in use.", labels,
                   [&pool] { return double(pool.Stats().open); });
    // Waits and timeouts are running totals taken from Stats, so they are counters; in_use and
    // open are current levels and are gauges.
    r.AddCounterFunc("mysql_pool_waits_total", "Connection requests that waited for a release.", labels,
                     [&pool] { return double(pool.Stats().waits); });
    r.AddCounterFunc("mysql_pool_wait_timeouts_total",
                     "Connection requests that gave up waiting for a release (pool_wait_seconds).", labels,
                     [&pool] { return double(pool.Stats().wait_timeouts); });
    r.AddCounterFunc("mysql_statement_timeouts_total", "Statements and pings that overran their deadline.",
                     labels, [&pool] { return double(pool.Stats().statement_timeouts); });
    r.AddCounterFunc("mysql_node_switches_total",
                     "Times the pool moved off the cluster node it used (hosts): passed over or failed.", labels,
                     [&pool] { return double(pool.Stats().node_switches); });
    r.AddCounterFunc("mysql_conflict_retries_total",
                     "Statements and transactions run again after losing to a concurrent transaction.", labels,
                     [&pool] { return double(pool.Stats().conflict_retries); });
  }
  // Bound for the same reason as the pools: the lambda reads the client itself.
  const pkg::redis::Client& redis = *s.deps.Redis;
  r.AddCounterFunc("redis_errors_total", "Redis commands that failed.", {},
                   [&redis] { return double(redis.Errors()); });
  // A plain function, so /proc is read again at every scrape.
  r.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {}, ResidentBytes);
}

// Registers the series once, then installs an observer that only looks names up in them.
void ObserveJobs(Registry& r, pkg::jobs::Runner& jobs) {
  struct Series {
    pkg::metrics::Counter* runs;
    pkg::metrics::Counter* failures;
    pkg::metrics::Histogram* seconds;
  };
  // Filled once here and only read afterwards, from the jobs' threads.
  auto by_name = std::make_shared<std::unordered_map<std::string, Series>>();
  for (const std::string& name : jobs.Names()) {
    // A repeated name keeps the series made the first time, so each job name has exactly one set.
    if (by_name->contains(name)) continue;
    const Labels labels{{"job", name}};
    (*by_name)[name] = Series{
        &r.AddCounter("job_runs_total", "Background job runs finished.", labels),
        &r.AddCounter("job_failures_total", "Background job runs that failed (threw).", labels),
        &r.AddHistogram("job_run_duration_seconds", "How long background job runs took.", labels,
                        {0.01, 0.1, 0.5, 1, 5, 15, 60, 300, 1800})};
  }
  // The map's shared_ptr is captured by value, which keeps the map alive after this function
  // returns; its Series pointers point into the registry, so the registry must outlive the
  // runner's reports.
  jobs.Observe([by_name](const std::string& job, std::chrono::steady_clock::duration took, bool failed) {
    auto it = by_name->find(job);
    // A job not returned by Names when this ran has no series and is not counted.
    if (it == by_name->end()) return;
    it->second.runs->Inc();
    if (failed) it->second.failures->Inc();
    // The duration is turned into fractional seconds: 1500 ms becomes 1.5, which falls in the
    // bucket up to 5.
    it->second.seconds->Observe(std::chrono::duration<double>(took).count());
  });
}

// The registry is captured by reference and must outlive the route; each GET renders a fresh
// exposition.
pkg::httpx::HandlerFunc MetricsHandler(const Registry& registry) {
  return [&registry](pkg::httpx::Context& ctx) {
    ctx.Write(200, std::string(pkg::metrics::kContentType), registry.Expose());
  };
}

}  // namespace internal::app
