// The application: owns every long-lived component, builds the domains' modules, serves, stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/api/engine.h"
#include "internal/api/module.h"
#include "internal/config/config.h"
#include "internal/feedback/handler.h"
#include "internal/ingest/handler.h"
#include "internal/startup/startup.h"
#include "pkg/auth/jwt.h"
#include "pkg/exec/exec.h"
#include "pkg/httpx/server.h"
#include "pkg/jobs/jobs.h"
#include "pkg/metrics/metrics.h"

namespace internal::auth {
class Module;
}

namespace internal::demo {
struct DashboardHooks;
}  // namespace internal::demo

namespace internal::app {

// The graceful stop of the server, and then separately of the jobs.
inline constexpr std::chrono::seconds kStopDeadline{10};

// The executor of requests' side-by-side statements: threads, and tasks that may wait for one.
// A gameplay reply hands it five statements, an overview miss four; past the queue they run on
// the request's own worker. More threads than the dashboard pool's connections would only wait.
inline constexpr int kExecutorThreads = 8;
inline constexpr size_t kExecutorQueue = 32;

// Demo seeding and purging wired to the dashboards: the days they touched marked dirty for the
// figures their events reach (read live until the dirty-days job has rebuilt them), and today's
// cached overviews dropped. The benches that time the demo routes wire them the same way.
demo::DashboardHooks DemoHooks(pkg::mysql::DB& game_db, pkg::redis::Client& redis);

// Members are declared in build order and destroyed in reverse: jobs and server go before the
// modules they call, modules before the pools and Redis.
class App {
 public:
  // Checks and opens the databases and Redis (ending the process with its exit code on failure),
  // then builds the token issuer, the modules (seeding the first admin), the router and the server.
  explicit App(config::Config cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the jobs and the server, logs the banner, blocks in `wait_for_stop`, then stops in
  // order: server (kStopDeadline), executor, jobs (kStopDeadline), Redis, log flush. Returns the
  // exit code.
  // When a request or a job outlives its deadline the process ends here with code 0 and without
  // destructors, since that work still uses what they would free.
  int Run(const std::function<void()>& wait_for_stop);

 private:
  // Where a domain joins: one line that adds its module.
  void AddModules();

  const config::Config cfg_;
  // Before every component whose series it holds; read only when metrics are enabled.
  pkg::metrics::Registry metrics_;
  startup::Dependencies deps_;
  const pkg::auth::JWT jwt_;
  // Before the modules that submit to it; stopped after the server.
  pkg::exec::Executor exec_{kExecutorThreads, kExecutorQueue};
  auth::Module* auth_ = nullptr;  // owned by modules_; its account lookup feeds the bearer guard
  // Owned by modules_: what the client routes came to, for the metrics.
  const ingest::Counts* ingest_counts_ = nullptr;
  const feedback::Counts* feedback_counts_ = nullptr;
  std::vector<std::unique_ptr<api::Module>> modules_;
  pkg::jobs::Runner jobs_;
  std::shared_ptr<api::Engine> engine_;
  std::unique_ptr<pkg::httpx::Server> server_;
  std::thread serve_;  // Listen + Serve; a failure there ends the process (code 1)
};

}  // namespace internal::app
