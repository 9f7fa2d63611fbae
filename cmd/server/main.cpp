// Entry point of the back-office server: start-up in a fixed order, serving, orderly shutdown.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "cmd/server/flags.h"
#include "cmd/server/signals.h"
#include "internal/api/router.h"
#include "internal/auth/handler.h"
#include "internal/auth/repository.h"
#include "internal/auth/service.h"
#include "internal/sysconfig/handler.h"
#include "pkg/auth/jwt.h"
#include "internal/config/config.h"
#include "internal/feedback/repository.h"
#include "internal/ingest/handler.h"
#include "internal/ingest/repository.h"
#include "internal/ingest/service.h"
#include "internal/startup/startup.h"
#include "pkg/httpx/server.h"
#include "pkg/logger/logger.h"
#include "pkg/timex/timex.h"

namespace {

namespace logger = pkg::logger;

// The exits before the logger exists print to standard output and skip every shutdown step.
[[noreturn]] void Die(const char* prefix, const std::string& text, int code) {
  std::printf("%s%s\n", prefix, text.c_str());
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  cmd::server::Flags flags;
  std::string flag_err;
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (cmd::server::ParseFlags(args, argc > 0 ? argv[0] : "server", &flags, &flag_err)) {
    case cmd::server::FlagsOutcome::kHelp:
      std::fputs(flag_err.c_str(), stderr);
      return 0;
    case cmd::server::FlagsOutcome::kError:
      std::fputs(flag_err.c_str(), stderr);
      return 2;
    case cmd::server::FlagsOutcome::kRun:
      break;
  }

  auto loaded = internal::config::Load(flags.config);
  if (!loaded.ok()) Die("load config failed: ", loaded.error().text(), 1);
  const internal::config::Config cfg = std::move(loaded).value();

  if (auto err = logger::Init(cfg.Server.LogLevel); err.failed()) {
    Die("init logger failed: ", err.text(), 2);
  }
  if (auto err = pkg::timex::Init(cfg.Server.Timezone); err.failed()) {
    Die("init timezone failed: ", err.text(), 8);
  }

  const internal::startup::Dependencies deps = internal::startup::Check(cfg);

  auto jwt = std::make_shared<const pkg::auth::JWT>(
      pkg::auth::NewJWT(internal::startup::SigningSecret(cfg), cfg.JWT.ExpireHours));
  auto auth_repo = internal::auth::NewRepository(deps.AdminDB);
  auto auth_handler = internal::auth::NewHandler(internal::auth::NewService(auth_repo, jwt));
  internal::auth::SeedInitialAdmin(*auth_repo, cfg.InitAdmin.Name, cfg.InitAdmin.Phone,
                                   cfg.InitAdmin.Password);
  auto sysconfig_handler = internal::sysconfig::NewHandler(cfg.Server.Timezone);

  auto feedback_repo = internal::feedback::NewRepository(deps.GameDB);
  auto ingest_handler = internal::ingest::NewHandler(internal::ingest::NewService(
      internal::ingest::NewRepository(deps.GameDB), feedback_repo, deps.Redis, cfg.Ingest));

  auto router = internal::api::NewRouter(internal::api::RouterDeps{
      .jwt = jwt,
      .auth = auth_handler,
      .sysconfig = sysconfig_handler,
      .ingest_handler = ingest_handler,
      .ingest = cfg.Ingest,
      .redis = deps.Redis.get(),
  });
  auto handler = router->Setup(cfg.Server.LogLevel);

  pkg::httpx::ServerOptions server_opts;
  server_opts.port = cfg.Server.Port;
  server_opts.tls_cert = cfg.Server.TLSCert;
  server_opts.tls_key = cfg.Server.TLSKey;
  server_opts.trusted_proxies = cfg.Server.TrustedProxies;
  auto server = std::make_shared<pkg::httpx::Server>(server_opts, handler);
  const bool https = !cfg.Server.TLSCert.empty() && !cfg.Server.TLSKey.empty();

  // Listening runs beside the banner; a listener failure ends the process with code 1.
  std::thread([server] {
    auto err = server->Listen();
    if (err.ok()) err = server->Serve();
    if (err.failed() && !err.Is(pkg::httpx::ErrServerClosed)) {
      logger::Fatal("HTTP server error", err);
    }
  }).detach();

  logger::Info("---------- 服务就绪 ----------");
  logger::Info(std::string("[OK] ") + (https ? "HTTPS" : "HTTP") + " API: :" +
               std::to_string(cfg.Server.Port));
  logger::Info("==============================");

  cmd::server::WaitForStopSignal();
  logger::Info("Shutting down server...", {logger::String("signal", "received")});
  if (auto err = server->Shutdown(std::chrono::seconds(10)); err.failed()) {
    logger::Error("HTTP server shutdown error", {logger::Err(err)});
  }
  logger::Info("Server stopped");
  deps.Redis->Close();
  logger::Sync();
  // Background tasks are never stopped; leave without running destructors under their feet.
  std::_Exit(0);
}
