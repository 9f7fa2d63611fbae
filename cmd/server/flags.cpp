// Option parsing: "-config x", "--config=x"; -h/-help; parsing stops at the first non-option.
#include "cmd/server/flags.h"

namespace cmd::server {
namespace {

// Returns the help text shown for -h and appended to each error; it lists the single option and
// its default.
std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tconfig file path (default \"configs/config.yaml\")\n";
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program,
                        Flags* flags, std::string* err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash stops parsing, so "serve -config x" leaves
    // config at its default.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: the rest is ignored
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // Rejects "---x" and "-=x" before the value is split off.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *err = "bad flag syntax: " + arg + "\n" + Usage(program);
      return FlagsOutcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "--config=a=b" gives the value "a=b" and "-config=" gives an
    // empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      *err = Usage(program);
      return FlagsOutcome::kHelp;
    }
    if (name != "config") {
      *err = "flag provided but not defined: -" + name + "\n" + Usage(program);
      return FlagsOutcome::kError;
    }
    // Without '=', the next argument is the value even if it starts with a dash; ++i below keeps
    // it from being parsed as a flag.
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *err = "flag needs an argument: -" + name + "\n" + Usage(program);
        return FlagsOutcome::kError;
      }
      value = args[++i];
    }
    // A repeated -config overwrites the earlier one, so the last value wins.
    flags->config = value;
  }
  return FlagsOutcome::kRun;
}

}  // namespace cmd::server
