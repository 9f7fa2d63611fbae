// Child-process control for end-to-end tests: fork/exec with pipes, polling waits.
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#ifndef SERVER_BIN
// When Options::binary is empty this name is what execve runs; execve does no PATH search, so a
// bare name is looked up relative to the child's working directory, after any chdir.
#define SERVER_BIN "server"
#endif

namespace tests::support {

Process::Process(const Options& opts) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of every exec'd program; in the child, dup2 copies the
  // write ends onto stdout and stderr without the flag, so only those two survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string binary = opts.binary.empty() ? SERVER_BIN : opts.binary;
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> env;
  // The inherited environment becomes a map so entries can be edited by name; entries without '='
  // are dropped. Removals run before overrides, so a name in both unset_env and env ends up set to
  // the env value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_text;
  // envp and argv point into the strings of env_text and args, so those vectors must stay alive
  // and unchanged until execve; the map hands out the variables sorted by name.
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{binary};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // In the child the output is moved onto the pipes, and setpgid puts it in its own process group,
  // so signals sent to the test runner's group do not reach it directly.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::setpgid(0, 0);
    // A failed chdir or execve exits with 127, which Wait reports exactly like the binary itself
    // exiting with 127.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    // Signals ignored by the test runner must not stay ignored in the child.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // A copy of every child's output for the run's checks over all logs (scripts/test.sh).
  std::string log_base;
  // With TEST_LOG_DIR set, each stream is logged to <dir>/<basename>-<pid>.out or .err; for
  // example binary "/build/server" with pid 4242 gives "<dir>/server-4242.out".
  if (const char* dir = std::getenv("TEST_LOG_DIR"); dir != nullptr && *dir != '\0') {
    const size_t slash = binary.rfind('/');
    log_base = std::string(dir) + "/" + binary.substr(slash == std::string::npos ? 0 : slash + 1) +
               "-" + std::to_string(pid_);
  }
  // Each pump owns its read end and closes it at EOF. EOF comes only after every write end is
  // closed, which is why the parent closed its copies just above.
  out_thread_ = std::thread([this, fd = out[0], log_base] {
    Pump(fd, &out_, log_base.empty() ? "" : log_base + ".out");
  });
  err_thread_ = std::thread([this, fd = err[0], log_base] {
    Pump(fd, &err_, log_base.empty() ? "" : log_base + ".err");
  });
}

// A child with no recorded status is killed and reaped. The joins also cover WaitForOutput, which
// joins only the stdout pump. They block until both pipes reach EOF.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

// Runs on its own thread per stream. Each chunk is written and flushed to the log first, then
// appended to sink under mu_, the lock that Stdout, Stderr and WaitForOutput also take. EINTR is
// retried, and any other read error ends the loop like EOF.
void Process::Pump(int fd, std::string* sink, const std::string& log_path) {
  std::ofstream log;
  if (!log_path.empty()) log.open(log_path, std::ios::binary | std::ios::app);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (log.is_open()) log.write(buf, n).flush();
      std::lock_guard<std::mutex> lock(mu_);
      sink->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
}

// Once a status is recorded the child has been reaped and its pid may belong to another process,
// so nothing is sent.
void Process::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// Polls waitpid with WNOHANG every 10 ms so the deadline holds. A normal exit yields the exit
// code, and a signal death yields 128 + signal, so SIGKILL (9) gives 137. Later calls return the
// stored status at once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the pumps drain what the child wrote before it exited.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return status_;
}

// Stdout is checked before the deadline or exit test, so a needle already printed is found even
// after exit. After reaping, only the stdout pump is joined, and the buffer is checked once more
// for output that arrived in the meantime.
bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (out_.find(needle) != std::string::npos) return true;
    }
    if (status_ || std::chrono::steady_clock::now() >= deadline) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (out_thread_.joinable()) out_thread_.join();
      std::lock_guard<std::mutex> lock(mu_);
      return out_.find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Binding port 0 lets the kernel choose. The socket is closed before returning, so another process
// may take the port before the caller binds it. Errors from socket or bind are not checked.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each call makes a fresh directory, so equal names never collide. Neither the directory nor the
// file is removed here, and write errors go unreported.
std::string WriteTempFile(const std::string& name, const std::string& text) {
  char dir[] = "/tmp/e2e.XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string path = std::string(dir) + "/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace tests::support
