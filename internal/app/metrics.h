// The operational metrics: which component's figures are exposed under which name.
#pragma once

#include "internal/feedback/handler.h"
#include "internal/ingest/handler.h"
#include "internal/startup/startup.h"
#include "pkg/exec/exec.h"
#include "pkg/httpx/context.h"
#include "pkg/httpx/server.h"
#include "pkg/jobs/jobs.h"
#include "pkg/metrics/metrics.h"

namespace internal::app {

// What the metrics read; each must outlive the registry's use.
struct MetricSources {
  const startup::Dependencies& deps;
  const pkg::httpx::Server& server;
  const pkg::exec::Executor& exec;
  const ingest::Counts& ingest;
  const feedback::Counts& feedback;
};

// Registers the series read at each scrape: stored rows and refusals of the client routes, the
// transport's connections and overload refusals, the executor, the pools, Redis errors, resident
// memory.
void RegisterSources(pkg::metrics::Registry& registry, const MetricSources& sources);

// One histogram and two counters per job known now; `jobs` reports each run into them.
void ObserveJobs(pkg::metrics::Registry& registry, pkg::jobs::Runner& jobs);

// GET /metrics: the registry in the Prometheus text format.
pkg::httpx::HandlerFunc MetricsHandler(const pkg::metrics::Registry& registry);

}  // namespace internal::app
