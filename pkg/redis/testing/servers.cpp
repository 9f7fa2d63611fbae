// Starting redis-server and redis-sentinel for tests.
#include "pkg/redis/testing/servers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pkg::redis::testing {

namespace {

// The program's full path from PATH; empty when it is not there.
std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, colon - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

}  // namespace

std::unique_ptr<tests::support::Process> Launch(const std::string& program, const std::string& dir,
                                                int port, const std::string& conf) {
  const std::string bin = Which(program);
  if (bin.empty()) return nullptr;
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/redis.conf";
  std::ofstream(file) << "port " << port << "\nbind 127.0.0.1\ndir " << dir
                      << "\ndaemonize no\nlogfile \"\"\n" << conf;
  // redis-sentinel is redis-server under another name: the name chosen is what selects the mode.
  return std::make_unique<tests::support::Process>(
      tests::support::Process::Options{.args = {file}, .binary = bin});
}

}  // namespace pkg::redis::testing
