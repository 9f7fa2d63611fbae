// The command line: one option, -config, with the conventions of a classic flag parser.
#pragma once

#include <string>
#include <vector>

namespace cmd::server {

struct Flags {
  std::string config = "configs/config.yaml";
};

enum class FlagsOutcome { kRun, kHelp, kError };

// Parses argv[1..]. On kHelp and kError the usage (and for kError the reason) has been written
// to `err`; the caller exits with 0 or 2.
FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program,
                        Flags* flags, std::string* err);

}  // namespace cmd::server
