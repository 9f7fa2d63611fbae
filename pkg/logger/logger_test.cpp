// Line layout, level rules, colour and call stacks of the process logger, read back from a real fd.
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace pkg::logger {
namespace {

using std::chrono::nanoseconds;

// Sends standard output to a temporary file for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    char path[] = "/tmp/logger_test.XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    Restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(LoggerTest, LineLayoutWithFields) {
  CapturedStdout out;
  ASSERT_TRUE(Init("info").ok());
  Info("HTTP request", {Int("status", 200), String("method", "GET"),
                        Duration("latency", nanoseconds(1500000)), Err(errors::Error())});
  Info("no fields");
  out.Restore();
  const std::string text = out.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\d\\d:\\d\\d:\\d\\d\tINFO\tHTTP request\t"
                       "\\{\"status\": 200, \"method\": \"GET\", \"latency\": \"1\\.5ms\"\\}\n"
                       "\\d\\d:\\d\\d:\\d\\d\tINFO\tno fields\n")))
      << text;
}

TEST(LoggerTest, LevelRules) {
  struct Case {
    const char* configured;
    Level entry;
    bool written;
  };
  const Case cases[] = {
      {"DEBUG", Level::kDebug, true},   {"debug", Level::kDebug, true},
      {"verbose", Level::kDebug, false}, {"verbose", Level::kInfo, true},
      {"", Level::kDebug, false},       {"", Level::kInfo, true},
      {"warn", Level::kInfo, false},    {"warning", Level::kWarn, true},
      {"Warn", Level::kError, true},    {"error", Level::kWarn, false},
      {"error", Level::kError, true},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    ASSERT_TRUE(Init(c.configured).ok());
    Log(c.entry, "entry", {});
    out.Restore();
    EXPECT_EQ(out.Text().find("\tentry") != std::string::npos, c.written)
        << "level " << c.configured << " entry " << static_cast<int>(c.entry);
  }
}

TEST(LoggerTest, ErrorCarriesCallStackWarnDoesNotOffTerminal) {
  CapturedStdout out;
  ASSERT_TRUE(Init("debug").ok());
  Warn("careful", {Err("boom")});
  Error("failed", {Err("boom")});
  out.Restore();
  const std::string text = out.Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escape codes in a file";
  const size_t warn_end = text.find('\n');
  ASSERT_NE(warn_end, std::string::npos);
  EXPECT_NE(text.find("\tERROR\tfailed\t{\"error\": \"boom\"}\n", warn_end), std::string::npos);
  // The warn entry is exactly one line; the error entry is followed by stack frames.
  EXPECT_NE(text.substr(warn_end + 1).find("\tERROR\t"), std::string::npos);
  EXPECT_EQ(text.substr(warn_end + 1).find("\tERROR\t"), 8u);  // right after the clock: no stack between
  const std::string after_error = text.substr(text.find("\"boom\"}\n", warn_end) + 8);
  EXPECT_NE(after_error.find("LoggerTest_ErrorCarriesCallStackWarnDoesNotOffTerminal"),
            std::string::npos)
      << after_error;
}

TEST(LoggerTest, TerminalGetsColourAndWarnStacks) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  ASSERT_TRUE(Init("info").ok());
  Warn("careful");
  Info("plain");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  ASSERT_TRUE(Init("info").ok());  // back to a non-terminal for the other tests
  std::string text;
  char buf[65536];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(master);
  EXPECT_NE(text.find("\t\x1b[33mWARN\x1b[0m\tcareful"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\x1b[34mINFO\x1b[0m\tplain"), std::string::npos) << text;
  EXPECT_NE(text.find("TerminalGetsColourAndWarnStacks"), std::string::npos) << "no warn stack";
}

TEST(LoggerTest, ConcurrentEntriesStayWhole) {
  CapturedStdout out;
  ASSERT_TRUE(Init("info").ok());
  const std::string payload(3000, 'x');  // longer than a pipe's atomic write on some systems
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Info("line", {Int("t", t), String("p", payload)});
    });
  }
  for (auto& th : threads) th.join();
  out.Restore();
  std::istringstream in(out.Text());
  const std::regex whole("\\d\\d:\\d\\d:\\d\\d\tINFO\tline\t\\{\"t\": [0-7], \"p\": \"x{3000}\"\\}");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << "broken line " << lines;
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST(LoggerTest, FatalWritesErrorFirstAndExitsOne) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)Init("error");
        Fatal("HTTP server error", errors::Error::New("listen tcp :80: bind: address in use"),
              {String("addr", ":80")});
      },
      ::testing::ExitedWithCode(1),
      "\tFATAL\tHTTP server error\t\\{\"error\": \"listen tcp :80: bind: address in use\", "
      "\"addr\": \":80\"\\}");
}

TEST(LoggerTest, DurationText) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {250000, "250µs"},
      {1500000, "1.5ms"},
      {2010000000, "2.01s"},
      {65000000000, "1m5s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000, "-1.5ms"},
      {1000, "1µs"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace pkg::logger
