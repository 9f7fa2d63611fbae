// Call stack text: functions named from the symbol tables, offsets that resolve offline, and the
// cost of many stacks from many threads.
#include "pkg/logger/stack.h"

#include <fcntl.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/stacktrace.hpp>
#include <gtest/gtest.h>

#include "pkg/logger/logger.h"

namespace pkg::logger {
namespace {

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string Hex(uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(v));
  return buf;
}

// Where the loader put this executable (the first object it lists).
uintptr_t ExecutableBase() {
  uintptr_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &base);
  return base;
}

// A function of the executable with room for an address inside it.
[[gnu::noinline]] int Marker(int x) {
  volatile int y = x;
  for (int i = 0; i < 3; ++i) y = y * 7 + i;
  return y;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StackTextTest, EveryKindOfFrame) {
  const boost::stacktrace::stacktrace here;
  ASSERT_GT(here.size(), 0u);
  const auto marker = reinterpret_cast<uintptr_t>(&Marker) + 2;
  const std::vector<const void*> addrs = {
      here[0].address(),
      reinterpret_cast<const void*>(marker),
      reinterpret_cast<const void*>(&::getpid),        // C library (not a sanitizer's interceptor)
      reinterpret_cast<const void*>(&std::terminate),  // C++ library
      reinterpret_cast<const void*>(0x1000),           // nothing mapped there
  };
  const auto stack = boost::stacktrace::stacktrace::from_dump(addrs.data(), addrs.size() * sizeof(void*));
  ASSERT_EQ(stack.size(), addrs.size());
  const std::string text = StackText(stack);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), addrs.size()) << text;

  const std::string module = " in unit_tests \\[0x[0-9a-f]+ / offset 0x[0-9a-f]+\\]";
  const std::string library = " \\[0x[0-9a-f]+ / offset 0x[0-9a-f]+\\]";
  const std::string patterns[] = {
      " 0# pkg::logger::\\(anonymous namespace\\)::StackTextTest_EveryKindOfFrame_Test::TestBody\\(\\)"
      "\\+0x[0-9a-f]+" + module,
      " 1# pkg::logger::\\(anonymous namespace\\)::Marker\\(int\\)\\+0x2" + module,
      " 2# (__)?getpid\\+0x0 in libc\\.so\\.6" + library,
      " 3# std::terminate\\(\\)\\+0x0 in libstdc\\+\\+\\.so\\.6" + library,
      " 4# \\?\\? \\[0x1000\\]",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
  }
  // The offset is the address less the executable's load address: the same in every run.
  EXPECT_NE(lines[1].find("[" + Hex(marker) + " / offset " + Hex(marker - ExecutableBase()) + "]"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(StackText(boost::stacktrace::stacktrace(0, 0)), "");
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return out + "\nexit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Standard output goes to a new file named from `path` (a mkstemp template) while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(char* path) : fd_(::mkstemp(path)) {
    if (fd_ < 0) return;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    if (fd_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
  int saved_ = -1;
};

[[gnu::noinline]] void LogFromKnownLine(int* line) {
  *line = __LINE__ + 1;
  Error("known line", {Err("boom")});
  asm volatile("");  // keeps this frame on the stack rather than a tail call
}

// A logged stack, with the build id the start-up entry gives, resolves to file:line offline.
TEST(StackTextTest, LoggedOffsetsResolveToFileAndLine) {
  char path[] = "/tmp/stack_test.XXXXXX";
  auto capture = std::make_unique<StdoutToFile>(path);
  ASSERT_TRUE(capture->ok());
  ASSERT_TRUE(Init("info").ok());
  Info("start", {String("build_id", BuildId())});
  int line = 0;
  LogFromKnownLine(&line);
  capture.reset();

  char exe[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(BuildId().size(), 40u) << BuildId();
  const std::string script = std::string(SOURCE_DIR) + "/scripts/symbolize.py ";
  const std::string out = Shell(script + exe + " " + path + " 2>&1");
  EXPECT_TRUE(std::regex_search(
      out, std::regex(" 0# pkg::logger::\\(anonymous namespace\\)::LogFromKnownLine\\(int\\*\\)"
                      "\\+0x[0-9a-f]+ in unit_tests \\[0x[0-9a-f]+ / offset 0x[0-9a-f]+\\] "
                      "at [^\n]*pkg/logger/stack_test\\.cpp:" +
                      std::to_string(line) + "\n")))
      << out;
  EXPECT_NE(out.find("TestBody()+0x"), std::string::npos) << out;
  EXPECT_NE(out.find("\nexit 0"), std::string::npos) << out;

  // Offsets of another build would point anywhere: such a log is refused.
  std::ofstream(path) << "00:00:00\tINFO\tstart\t{\"build_id\": \"0123456789abcdef\"}\n";
  const std::string refused = Shell(script + exe + " " + path + " 2>&1");
  ::unlink(path);
  EXPECT_NE(refused.find("the log is of build 0123456789abcdef"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\nexit 1"), std::string::npos) << refused;
}

[[gnu::noinline]] void FailFromWorker(int t) {
  Error("worker failed", {Int("t", t)});
  asm volatile("");  // keeps this frame on the stack rather than a tail call
}

// Each thread used to get its own decoded copy of the debug information (~25 MB each), and then
// the process one shared copy of it (~25 MB at its first stack).
TEST(StackTextTest, ThousandErrorsFromSixteenThreadsStayCheap) {
  char path[] = "/tmp/stack_test.XXXXXX";
  auto capture = std::make_unique<StdoutToFile>(path);
  ASSERT_TRUE(capture->ok());
  ASSERT_TRUE(Init("info").ok());
  SetRepeatWindow(std::chrono::milliseconds(0));  // every entry whole, with its stack

  const long before = RssKb();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000 / 16 + (t < 1000 % 16 ? 1 : 0); ++i) FailFromWorker(t);
    });
  }
  for (auto& th : threads) th.join();
  const long grown_mb = (RssKb() - before) / 1024;

  capture.reset();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);

#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory resident
  EXPECT_LT(grown_mb, 10);
#else
  (void)grown_mb;
#endif
  // Every entry carries its own whole stack, its functions named.
  const std::string out = text.str();
  size_t entries = 0, stacks = 0;
  for (size_t at = 0; (at = out.find("\tERROR\tworker failed\t", at)) != std::string::npos; ++at) {
    ++entries;
    const size_t next = out.find("\tERROR\t", at + 1);
    const std::string stack = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (stack.find("\n 0# pkg::logger::(anonymous namespace)::FailFromWorker(int)+0x") != std::string::npos &&
        stack.find(" in unit_tests [0x") != std::string::npos) {
      ++stacks;
    }
  }
  EXPECT_EQ(entries, 1000u);
  EXPECT_EQ(stacks, 1000u) << out.substr(0, 2000);
}

}  // namespace
}  // namespace pkg::logger
