// Line layout, level rules, colour and call stacks of the process logger, read back from a real fd.
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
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
  // Flushes stdio first so text it buffered goes to the old target. The logger writes fd 1
  // directly with write(2), so the dup2 below redirects it, and `saved_` keeps the old target for
  // Restore.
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
  // A second call does nothing, because `saved_` is set to -1 once fd 1 is back. Tests restore
  // before reading, so gtest's own failure output goes to the real standard output.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Reads the file by path from its start, independent of the capture's offset, so it also works
  // while capture is still on.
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
  // The ok error is marked skip and leaves no key. 1,500,000 ns splits at six digits into 1 and
  // 500000; trailing zeros drop, giving 1.5ms. An entry with no fields gets no braces.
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
  // ParseLevel lowercases, so DEBUG and Warn parse. Verbose and the empty name fall back to info,
  // which drops debug but writes info.
  const Case cases[] = {
      {"DEBUG", Level::kDebug, true},   {"debug", Level::kDebug, true},
      {"verbose", Level::kDebug, false}, {"verbose", Level::kInfo, true},
      {"", Level::kDebug, false},       {"", Level::kInfo, true},
      {"warn", Level::kInfo, false},    {"warning", Level::kWarn, true},
      {"Warn", Level::kError, true},    {"error", Level::kWarn, false},
      {"error", Level::kError, true},
  };
  for (const Case& c : cases) {
    // Each case captures anew and calls Init, so no setting or output of the one before carries
    // over.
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
  // Capture precedes Init, which checks then whether fd 1 is a terminal: a file gets no colour and
  // no warn stack.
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
  // A clock reading is eight characters, so the level tab at offset 8 means the warn line is
  // followed straight by the error's.
  EXPECT_EQ(text.substr(warn_end + 1).find("\tERROR\t"), 8u);  // right after the clock: no stack between
  // Eight is the length of `"boom"}` with its newline. What follows is the error's stack, which
  // should name this test's generated class.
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
  // Init reads the terminal flag, so it runs again once fd 1 is back on its old target.
  ASSERT_TRUE(Init("info").ok());  // back to a non-terminal for the other tests
  std::string text;
  char buf[65536];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(master);
  // These are the codes LevelColour gives WARN and INFO, reset after the word.
  EXPECT_NE(text.find("\t\x1b[33mWARN\x1b[0m\tcareful"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\x1b[34mINFO\x1b[0m\tplain"), std::string::npos) << text;
  EXPECT_NE(text.find("TerminalGetsColourAndWarnStacks"), std::string::npos) << "no warn stack";
}

TEST(LoggerTest, ConcurrentEntriesStayWhole) {
  CapturedStdout out;
  ASSERT_TRUE(Init("info").ok());
  // Each entry goes out in one locked write loop, so 8 threads × 200 entries must read back as
  // 1,600 whole lines; info entries carry no stack.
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
  // A death test: the block runs in a child whose standard output is pointed at standard error,
  // which EXPECT_EXIT matches against. The error field comes first, then `addr`.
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

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// noinline and the empty asm keep a frame of its own. Its return address is then the call site for
// every call and frame 0 of the printed stack. Latency and query differ per call but are not
// identity fields; the error is.
[[gnu::noinline]] void StoreFailed(int i) {
  Error("ingest: insert events failed",
        {Err("Error 2002: Can't connect"), Duration("latency", nanoseconds(1000 + i)),
         String("query", "page=" + std::to_string(i))});
  asm volatile("");  // keeps this frame on the stack rather than a tail call
}

TEST(RepeatTest, BurstOfIdenticalErrorsIsOneEntryAndOneCountWrittenAtSync) {
  CapturedStdout out;
  ASSERT_TRUE(Init("info").ok());
  // With an hour-long window, no window ends during the test, so the count appears only at Sync.
  SetRepeatWindow(std::chrono::hours(1));
  for (int i = 0; i < 100; ++i) StoreFailed(i);
  const std::string before_sync = out.Text();
  Sync();
  out.Restore();
  const std::string text = out.Text();
  // The count line also contains the ERROR tab, so a single match means only the first entry was
  // written before Sync.
  EXPECT_EQ(Count(before_sync, "\tERROR\t"), 1u) << before_sync;
  // The first one whole with its stack, the other 99 in one count.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\d\\d:\\d\\d:\\d\\d\tERROR\tingest: insert events failed\t"
                       "\\{\"error\": \"Error 2002: Can't connect\", \"latency\": \"1µs\", "
                       "\"query\": \"page=0\"\\}\n"
                       " 0# pkg::logger::\\(anonymous namespace\\)::StoreFailed\\(int\\)\\+0x[^\n]*\n"
                       "( *\\d+# [^\n]*\n)*"
                       "\\d\\d:\\d\\d:\\d\\d\tERROR\trepeated: ingest: insert events failed\t"
                       "\\{\"error\": \"Error 2002: Can't connect\", \"suppressed\": 99, "
                       "\"since\": \"\\d\\d:\\d\\d:\\d\\d\"\\}\n")))
      << text;
}

// Entries written whole and counted, by message, from a log.
struct Tally {
  int64_t whole = 0;
  int64_t suppressed = 0;
  int64_t counts = 0;
};
std::map<std::string, Tally> TallyErrors(const std::string& text) {
  static const std::regex whole("\\d\\d:\\d\\d:\\d\\d\tERROR\t([^\t]*)(\t.*)?");
  static const std::regex count("\\d\\d:\\d\\d:\\d\\d\tERROR\trepeated: ([^\t]*)\t"
                                "\\{(.*)\"suppressed\": (\\d+), "
                                "\"since\": \"\\d\\d:\\d\\d:\\d\\d\"\\}");
  std::map<std::string, Tally> out;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // Tried before `whole`, which a count line also matches. Counts are keyed by message plus the
    // identity text before "suppressed", whole entries by message alone; stack lines match
    // neither.
    if (std::regex_match(line, m, count)) {
      Tally& t = out[m[1].str() + "\t" + m[2].str()];
      t.suppressed += std::stoll(m[3].str());
      ++t.counts;
    } else if (std::regex_match(line, m, whole)) {
      ++out[m[1].str()].whole;
    }
  }
  return out;
}

// An outage that stops leaves its count behind without another entry or a Sync.
TEST(RepeatTest, CountWrittenWhenTheWindowEnds) {
  CapturedStdout out;
  ASSERT_TRUE(Init("info").ok());
  SetRepeatWindow(std::chrono::milliseconds(300));
  // With a 300 ms window, the first call is written whole and the rest counted. The writer thread
  // writes the count when the window ends; the loop polls for it for up to 10 s.
  for (int i = 0; i < 3; ++i) StoreFailed(i);
  std::string text;
  for (int waited = 0; waited < 100 && Count(text, "repeated:") == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = out.Text();
  }
  EXPECT_EQ(Count(text, "\tERROR\trepeated: ingest: insert events failed\t"), 1u)
      << "no count when the window ended:\n" << text;
  // After the window, the same error opens a new one: written whole again.
  StoreFailed(3);
  Sync();
  out.Restore();
  text = out.Text();
  const auto tally = TallyErrors(text);
  auto of = [&tally](const std::string& key) { return tally.count(key) ? tally.at(key) : Tally{}; };
  const Tally whole = of("ingest: insert events failed");
  const Tally counted = of("ingest: insert events failed\t\"error\": \"Error 2002: Can't connect\", ");
  EXPECT_GE(counted.counts, 1) << text;
  // Each of the four calls is either written whole or counted, however the first three fall across
  // windows on a slow machine; hence bounds for the parts and an exact sum.
  EXPECT_EQ(whole.whole + counted.suppressed, 4) << text;
  EXPECT_GE(whole.whole, 2) << text;
}

// The two functions are identical but kept apart by noinline and the asm, so their calls to Log
// return to different addresses: two call sites.
[[gnu::noinline]] void AtSiteA(Level level, const std::string& msg, const std::vector<Field>& fields) {
  Log(level, msg, fields);
  asm volatile("");
}
[[gnu::noinline]] void AtSiteB(Level level, const std::string& msg, const std::vector<Field>& fields) {
  Log(level, msg, fields);
  asm volatile("");
}

// Only what tells a failure apart makes two entries different: level, message, call site, error
// and identity fields; latency, query and address do not.
TEST(RepeatTest, DifferentErrorsAreAllWritten) {
  using std::chrono::milliseconds;
  const std::vector<Field> first = {Err("timeout"), Identity(String("path", "/a")),
                                    Duration("latency", milliseconds(1)), String("ip", "10.0.0.1")};
  struct Case {
    const char* name;
    Level level;
    bool other_site;
    std::string msg;
    std::vector<Field> second;
    bool counted;
  };
  const Case cases[] = {
      {"only circumstances differ", Level::kError, false, "failed",
       {Err("timeout"), Identity(String("path", "/a")), Duration("latency", milliseconds(9)),
        String("ip", "10.0.0.2")},
       true},
      {"error differs", Level::kError, false, "failed",
       {Err("refused"), Identity(String("path", "/a")), Duration("latency", milliseconds(1)),
        String("ip", "10.0.0.1")},
       false},
      {"no error", Level::kError, false, "failed",
       {Identity(String("path", "/a")), Duration("latency", milliseconds(1)), String("ip", "10.0.0.1")},
       false},
      {"identity field differs", Level::kError, false, "failed",
       {Err("timeout"), Identity(String("path", "/b")), Duration("latency", milliseconds(1)),
        String("ip", "10.0.0.1")},
       false},
      {"message differs", Level::kError, false, "failed again", first, false},
      {"call site differs", Level::kError, true, "failed", first, false},
      {"warnings are not counted", Level::kWarn, false, "failed", first, false},
      {"info is not counted", Level::kInfo, false, "failed", first, false},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    // Init writes what is pending and forgets open windows, so a case never counts against the one
    // before.
    ASSERT_TRUE(Init("info").ok());
    SetRepeatWindow(std::chrono::hours(1));
    AtSiteA(c.level, "failed", first);
    (c.other_site ? AtSiteB : AtSiteA)(c.level, c.msg, c.second);
    Sync();
    out.Restore();
    const std::string text = out.Text();
    const std::string word = c.level == Level::kError  ? "\tERROR\t"
                             : c.level == Level::kWarn ? "\tWARN\t"
                                                       : "\tINFO\t";
    // A count line reads "repeated: failed", so this matches whole entries only; "failed again"
    // still matches, giving 2 when the message differs.
    EXPECT_EQ(Count(text, word + "failed"), c.counted ? 1u : 2u) << c.name << "\n" << text;
    EXPECT_EQ(Count(text, "\"suppressed\": 1,"), c.counted ? 1u : 0u) << c.name << "\n" << text;
  }
}

// Sixteen threads failing in three ways at once: every line whole, every entry written or counted
// exactly once.
TEST(RepeatTest, ConcurrentRepeatsKeepLinesWholeAndCountEveryEntry) {
  CapturedStdout out;
  ASSERT_TRUE(Init("info").ok());
  SetRepeatWindow(std::chrono::hours(1));
  const std::string payload(3000, 'x');
  constexpr int kThreads = 16, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // One call site for all threads, and the payload is no identity field: two kinds, down and
        // other, shared across threads.
        Error("flood", {Err(i % 3 == 0 ? "down" : "other"), String("p", payload)});
        // The thread id is an identity field, so each thread has a kind of its own: 18 kinds in
        // all, each written whole once and then counted.
        Error("flood", {Err("down"), Identity(Int("t", t))});
      }
    });
  }
  for (auto& th : threads) th.join();
  Sync();
  out.Restore();
  const std::regex whole("\\d\\d:\\d\\d:\\d\\d\tERROR\tflood\t\\{\"error\": \"(down|other)\", "
                         "(\"p\": \"x{3000}\"|\"t\": \\d+)\\}");
  const std::regex frame(" *\\d+# .+ \\[0x[0-9a-f]+( / offset 0x[0-9a-f]+)?\\]");
  const std::regex count("\\d\\d:\\d\\d:\\d\\d\tERROR\trepeated: flood\t\\{\"error\": \"(down|other)\", "
                         "(\"t\": (\\d+), )?\"suppressed\": (\\d+), \"since\": \"\\d\\d:\\d\\d:\\d\\d\"\\}");
  std::map<std::string, int64_t> written, counted;  // by error and thread (or "p")
  std::istringstream in(out.Text());
  std::smatch m;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (std::regex_match(line, m, count)) {
      counted[m[1].str() + "/" + (m[3].matched ? m[3].str() : "p")] += std::stoll(m[4].str());
    } else if (std::regex_match(line, m, whole)) {
      // Takes the text from the last brace. The thread id runs from after `"t": ` to before the
      // closing brace; entries without it are the payload kind.
      const std::string t = line.substr(line.rfind('{'));
      const size_t at = t.find("\"t\": ");
      written[m[1].str() + "/" + (at == std::string::npos ? "p" : t.substr(at + 5, t.size() - at - 6))]++;
    } else {
      // Error entries carry stacks, so any line that is neither a whole entry nor a count must be
      // a stack frame.
      ASSERT_TRUE(std::regex_match(line, frame)) << "broken line " << lines << ": " << line.substr(0, 200);
    }
  }
  // i % 3 == 0 holds for 100 of the 300 values of i, so down = 100 × 16 = 1,600 and other = 4,800
  // − 1,600 = 3,200.
  const int64_t down = kEach / 3 * kThreads, other = kEach * kThreads - down;
  EXPECT_EQ(written["down/p"], 1);
  EXPECT_EQ(written["other/p"], 1);
  EXPECT_EQ(written["down/p"] + counted["down/p"], down);
  EXPECT_EQ(written["other/p"] + counted["other/p"], other);
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "down/" + std::to_string(t);
    EXPECT_EQ(written[key], 1) << key;
    EXPECT_EQ(written[key] + counted[key], kEach) << key;
  }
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
  // 3,600,000,000,000 ns is 60 whole minutes and no seconds: hours 1, minutes 0, and the zero
  // fraction leaves 0s, giving 1h0m0s. 2,010,000,000 splits at nine digits into 2 and 010000000,
  // trimmed to 2.01s.
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace pkg::logger
