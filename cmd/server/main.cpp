// Entry point of the back-office server: start-up in a fixed order, serving, orderly shutdown.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/server/flags.h"
#include "cmd/server/signals.h"
#include "internal/config/config.h"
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

  cmd::server::WaitForStopSignal();
  logger::Info("Shutting down server...", {logger::String("signal", "received")});
  logger::Info("Server stopped");
  logger::Sync();
  return 0;
}
