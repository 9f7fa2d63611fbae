// Runs the real server binary as a child process: arguments, environment, output and signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tests::support {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;            // argv[1..]
    std::map<std::string, std::string> env;   // set on top of the inherited environment
    std::vector<std::string> unset_env;       // removed from the inherited environment
    std::string cwd;                          // "" = inherit
    std::string binary;                       // "" = the server under test
  };

  explicit Process(const Options& opts);
  ~Process();  // kills the child if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit code (or 128 + signal); nullopt when the child is still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until standard output contains `needle`; false at the deadline or when the child exits.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  std::string Stdout();
  std::string Stderr();

 private:
  // Appends what the child writes on `fd` to `sink` and, when `log_path` is set, to that file.
  void Pump(int fd, std::string* sink, const std::string& log_path);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// Writes `text` to a new file under a fresh temporary directory and returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace tests::support
