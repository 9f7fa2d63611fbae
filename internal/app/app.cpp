// The application: build order, the module list, serving and the stop sequence.
#include "internal/app/app.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/alerts/module.h"
#include "internal/api/middleware/auth.h"
#include "internal/api/router.h"
#include "internal/app/metrics.h"
#include "internal/audit/module.h"
#include "internal/auth/labels.h"
#include "internal/auth/module.h"
#include "internal/dashboard/module.h"
#include "internal/dashboard/service.h"
#include "internal/demo/module.h"
#include "internal/derived/dirty.h"
#include "internal/derived/module.h"
#include "internal/feedback/labels.h"
#include "internal/feedback/module.h"
#include "internal/ingest/module.h"
#include "internal/sysconfig/module.h"
#include "pkg/logger/logger.h"

namespace internal::app {

namespace logger = pkg::logger;

demo::DashboardHooks DemoHooks(pkg::mysql::DB& game_db, pkg::redis::Client& redis) {
  demo::DashboardHooks hooks;
  hooks.mark_dirty = [&game_db](pkg::timex::Instant from, pkg::timex::Instant to,
                                const std::vector<std::string>& names) {
    return derived::MarkDirty(game_db, from, to, derived::FiguresReading(names));
  };
  hooks.invalidate_overview_cache = [&redis](std::string_view day) {
    dashboard::InvalidateOverviewCache(redis, day);
  };
  return hooks;
}

App::App(config::Config cfg)
    : cfg_(std::move(cfg)),
      deps_(startup::Check(cfg_)),
      jwt_(pkg::auth::NewJWT(startup::SigningSecret(cfg_), cfg_.JWT.ExpireHours)) {
  AddModules();

  engine_ = api::NewEngine(cfg_.Server.LogLevel);
  api::Routes routes(*engine_, jwt_, [auth = auth_](uint64_t id) { return auth->LoadPrincipal(id); });
  for (auto& m : modules_) m->AddRoutes(routes);
  for (auto& m : modules_) m->AddJobs(jobs_);
  // The roll-up and the maxima build may rightly run statements longer than a request's.
  jobs_.WrapRuns([](const std::function<void()>& run) {
    pkg::mysql::BackgroundWork background;
    run();
  });
  if (cfg_.Metrics.Enabled) {
    routes.Handle("GET", "/metrics",
                  {api::middleware::StaticBearer(cfg_.Metrics.Token), MetricsHandler(metrics_)});
    engine_->Instrument(metrics_);
    ObserveJobs(metrics_, jobs_);
  }

  pkg::httpx::ServerOptions opts;
  opts.port = cfg_.Server.Port;
  opts.tls_cert = cfg_.Server.TLSCert;
  opts.tls_key = cfg_.Server.TLSKey;
  opts.trusted_proxies = cfg_.Server.TrustedProxies;
  opts.max_queued_requests = cfg_.Server.MaxQueuedRequests;
  opts.max_body_memory = std::min<int64_t>(cfg_.Server.MaxBodyMemoryMB, int64_t{1} << 40) << 20;
  server_ = std::make_unique<pkg::httpx::Server>(opts, engine_);
  if (cfg_.Metrics.Enabled) {
    RegisterSources(metrics_, {deps_, *server_, exec_, *ingest_counts_, *feedback_counts_});
  }
}

void App::AddModules() {
  pkg::mysql::DB& admin_db = *deps_.AdminDB;
  pkg::mysql::DB& game_db = *deps_.GameDB;
  pkg::redis::Client& redis = *deps_.Redis;

  const auth::LoginLimits limits{cfg_.Login.MaxFailuresPerPhone, cfg_.Login.MaxFailuresPerIP,
                                  cfg_.Login.WindowMinutes * 60};
  auto auth = std::make_unique<auth::Module>(admin_db, jwt_, &redis, limits);
  auth->SeedInitialAdmin(cfg_.InitAdmin);
  auth_ = auth.get();
  modules_.push_back(std::move(auth));

  // Changes in the game database (feedback review, demo data) reach the change log through this.
  // Its export reads role names and feedback statuses as the console labels them.
  auto audit = std::make_unique<audit::Module>(
      admin_db, audit::DetailLabels{.role = auth::RoleDisplayName, .status = feedback::StatusLabel});
  audit::Recorder record = audit->recorder();
  modules_.push_back(std::move(audit));

  auto ingest = std::make_unique<ingest::Module>(game_db, redis, cfg_.Ingest);
  ingest::Service& devices = ingest->service();
  ingest_counts_ = &ingest->counts();
  modules_.push_back(std::move(ingest));
  auto feedback = std::make_unique<feedback::Module>(
      game_db, redis, cfg_.Ingest,
      [&devices](std::string_view id, std::string_view version, std::string_view platform,
                 pkg::timex::Instant at) { devices.RecordDevice(id, version, platform, at); },
      record);
  feedback_counts_ = &feedback->counts();
  modules_.push_back(std::move(feedback));

  modules_.push_back(std::make_unique<derived::Module>(game_db, cfg_.Ingest.EventsRetentionDays));
  // The dashboards read on a pool of their own, so that a burst of them cannot take ingest's
  // connections; the derived figures' jobs write through the game pool.
  modules_.push_back(std::make_unique<dashboard::Module>(*deps_.DashboardDB, redis, exec_, jwt_));

  modules_.push_back(std::make_unique<demo::Module>(game_db, redis, DemoHooks(game_db, redis), record));

  modules_.push_back(std::make_unique<sysconfig::Module>(cfg_.Server.Timezone));
  modules_.push_back(std::make_unique<alerts::Module>(game_db, cfg_.Alerts));
}

App::~App() {
  // Only reached after Run stopped everything in time, or when Run never ran.
  if (serve_.joinable()) {
    (void)server_->Shutdown(kStopDeadline);
    serve_.join();
  }
}

int App::Run(const std::function<void()>& wait_for_stop) {
  jobs_.Start();
  const bool https = !cfg_.Server.TLSCert.empty() && !cfg_.Server.TLSKey.empty();
  // Listening runs beside the banner; a listener failure ends the process with code 1.
  serve_ = std::thread([this] {
    auto err = server_->Listen();
    if (err.ok()) err = server_->Serve();
    if (err.failed() && !err.Is(pkg::httpx::ErrServerClosed)) {
      logger::Fatal("HTTP server error", err);
    }
  });

  logger::Info("---------- 服务就绪 ----------");
  logger::Info(std::string("[OK] ") + (https ? "HTTPS" : "HTTP") + " API: :" +
               std::to_string(cfg_.Server.Port));
  logger::Info("==============================");

  wait_for_stop();
  logger::Info("Shutting down server...", {logger::String("signal", "received")});
  const auto server_err = server_->Shutdown(kStopDeadline);
  if (server_err.failed()) logger::Error("HTTP server shutdown error", {logger::Err(server_err)});
  logger::Info("Server stopped");
  if (server_err.ok()) exec_.Stop();  // no request is left to submit; joined at once
  const auto jobs_err = jobs_.Stop(kStopDeadline);
  if (jobs_err.failed()) logger::Error("background jobs stop error", {logger::Err(jobs_err)});
  deps_.Redis->Close();
  logger::Sync();
  if (server_err.failed() || jobs_err.failed()) {
    // A request or a job is still running on the pools and modules the destructors would free.
    std::_Exit(0);
  }
  serve_.join();
  return 0;
}

}  // namespace internal::app
