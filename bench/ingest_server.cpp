// A server with the ingest routes only, built from a configuration file, for load measurements.
// Usage: bench_ingest_server CONFIG [WORKERS]; stops on SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "bench/serve.h"
#include "internal/api/router.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/feedback/module.h"
#include "internal/ingest/module.h"
#include "pkg/httpx/server.h"
#include "pkg/logger/logger.h"
#include "pkg/timex/timex.h"

namespace {

// Prints which startup step failed and the error's text to stderr, then returns 1, so every failed
// step in main ends the process with exit status 1 through `return Fail(...)`.
int Fail(const char* what, const pkg::errors::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  return 1;
}

}  // namespace

// CONFIG is required and WORKERS is optional; with fewer than two arguments it exits with status 2
// before touching any store.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONFIG [WORKERS]\n", argv[0]);
    return 2;
  }
  // Comes before anything else starts, so threads created later inherit the blocked mask; the
  // returned set goes to ServeUntilSignal below.
  const sigset_t set = bench::BlockStopSignals();

  auto cfg = internal::config::Load(argv[1]);
  if (!cfg.ok()) return Fail("config", cfg.error());
  (void)pkg::logger::Init(cfg->Server.LogLevel);
  // The timezone is set before the stores and modules are built, and a failure stops startup; the
  // logger's result, by contrast, is discarded on the line above.
  if (auto err = pkg::timex::Init(cfg->Server.Timezone); err.failed()) return Fail("timezone", err);
  auto game = internal::database::NewMySQL(cfg->Game, cfg->Server.LogLevel);
  if (!game.ok()) return Fail("game db", game.error());
  // The game schema is migrated before either module is constructed on the same connection.
  if (auto err = internal::database::AutoMigrateGame(*game.value()); err.failed()) return Fail("migrate", err);
  auto rdb = internal::database::NewRedis(cfg->Redis);
  if (!rdb.ok()) return Fail("redis", rdb.error());

  // The client API's two modules as the application builds them; no admin routes.
  internal::ingest::Module ingest(*game.value(), *rdb.value(), cfg->Ingest);
  // The feedback module records devices through this service, so `ingest` must stay alive as long
  // as `feedback`; declaring it first means it is destroyed after.
  internal::ingest::Service& devices = ingest.service();
  internal::feedback::Module feedback(
      *game.value(), *rdb.value(), cfg->Ingest,
      [&devices](std::string_view id, std::string_view version, std::string_view platform,
                 pkg::timex::Instant at) { devices.RecordDevice(id, version, platform, at); });
  // Routes takes a JWT even though only the ingest and feedback client routes are registered here.
  const pkg::auth::JWT unused_jwt = pkg::auth::NewJWT("unused", 1);
  auto engine = internal::api::NewEngine(cfg->Server.LogLevel);
  internal::api::Routes routes(*engine, unused_jwt, {});
  ingest.AddRoutes(routes);
  feedback.AddRoutes(routes);

  pkg::httpx::ServerOptions opts;
  opts.port = cfg->Server.Port;
  opts.io_threads = 1;
  // std::atoi yields 0 for a non-numeric WORKERS argument.
  opts.worker_threads = argc > 2 ? std::atoi(argv[2]) : 16;
  opts.trusted_proxies = cfg->Server.TrustedProxies;
  pkg::httpx::Server server(opts, engine);
  const int status = bench::ServeUntilSignal(server, set);
  // Redis is closed only after ServeUntilSignal has returned, and that function's status becomes
  // the exit code.
  rdb.value()->Close();
  return status;
}
