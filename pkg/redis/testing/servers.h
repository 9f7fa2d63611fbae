// Real redis-server and redis-sentinel processes for tests, each in a directory of its own.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace pkg::redis::testing {

// Starts `program` ("redis-server" or "redis-sentinel", found on PATH) in the foreground on
// 127.0.0.1:`port`, its configuration file (these lines plus `conf`) and data in `dir`, its log
// on its standard output. Null when the program is not installed.
std::unique_ptr<tests::support::Process> Launch(const std::string& program, const std::string& dir,
                                                int port, const std::string& conf);

}  // namespace pkg::redis::testing
