// Call stack text: boost::stacktrace's layout kept, and one symboliser state for all threads.
#include "pkg/logger/stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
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

TEST(StackTextTest, SameTextAsBoostForEveryKindOfFrame) {
  const boost::stacktrace::stacktrace here;
  std::vector<const void*> addrs;
  for (const auto& f : here) addrs.push_back(f.address());
  addrs.push_back(reinterpret_cast<const void*>(&std::fputs));      // C library
  addrs.push_back(reinterpret_cast<const void*>(&std::terminate));  // C++ library
  addrs.push_back(reinterpret_cast<const void*>(0x1000));           // nothing mapped there
  const auto stack = boost::stacktrace::stacktrace::from_dump(addrs.data(), addrs.size() * sizeof(void*));
  ASSERT_EQ(stack.size(), addrs.size());

  const std::string ours = StackText(stack);
  EXPECT_EQ(ours, boost::stacktrace::to_string(stack));
  EXPECT_NE(ours.find(" 0# "), std::string::npos) << ours;
  EXPECT_NE(ours.find("StackTextTest_SameTextAsBoostForEveryKindOfFrame_Test::TestBody() at "),
            std::string::npos) << ours;
  EXPECT_NE(ours.find("# 0x0000000000001000\n"), std::string::npos) << ours;
  EXPECT_EQ(StackText(boost::stacktrace::stacktrace(0, 0)), "");
}

[[gnu::noinline]] void FailFromWorker(int t) {
  Error("worker failed", {Int("t", t)});
  asm volatile("");  // keeps this frame on the stack rather than a tail call
}

// Each thread used to get its own decoded copy of the debug information (~25 MB each).
TEST(StackTextTest, ThousandErrorsFromSixteenThreadsStayCheap) {
  char path[] = "/tmp/stack_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ASSERT_TRUE(Init("info").ok());

  const long before = RssKb();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000 / 16 + (t < 1000 % 16 ? 1 : 0); ++i) FailFromWorker(t);
    });
  }
  for (auto& th : threads) th.join();
  const long grown_mb = (RssKb() - before) / 1024;

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::close(fd);
  ::unlink(path);

#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory resident
  EXPECT_LT(grown_mb, 50);
#else
  (void)grown_mb;
#endif
  // Every entry carries its own whole stack, symbolised.
  const std::string out = text.str();
  size_t entries = 0, stacks = 0;
  for (size_t at = 0; (at = out.find("\tERROR\tworker failed\t", at)) != std::string::npos; ++at) {
    ++entries;
    const size_t next = out.find("\tERROR\t", at + 1);
    const std::string stack = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (stack.find("\n 0# pkg::logger::(anonymous namespace)::FailFromWorker(int) at ") !=
        std::string::npos) {
      ++stacks;
    }
  }
  EXPECT_EQ(entries, 1000u);
  EXPECT_EQ(stacks, 1000u) << out.substr(0, 2000);
}

}  // namespace
}  // namespace pkg::logger
