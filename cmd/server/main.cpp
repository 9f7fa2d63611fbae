// Entry point of the back-office server: flags, configuration, logger and zone, then the application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/server/flags.h"
#include "cmd/server/signals.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "pkg/logger/logger.h"
#include "pkg/timex/timex.h"

namespace {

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
  if (auto err = pkg::logger::Init(loaded->Server.LogLevel); err.failed()) {
    Die("init logger failed: ", err.text(), 2);
  }
  if (auto err = pkg::timex::Init(loaded->Server.Timezone); err.failed()) {
    Die("init timezone failed: ", err.text(), 8);
  }

  internal::app::App app(std::move(loaded).value());
  cmd::server::InstallStopSignal();
  return app.Run(cmd::server::WaitForStopSignal);
}
