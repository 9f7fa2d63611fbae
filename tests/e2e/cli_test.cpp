// The executable's command line and the exits that happen before any dependency is contacted.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Process;
using tests::support::WriteTempFile;

// One command-line run: its arguments, the exit code it must end with, and a text that stdout and
// stderr must each contain. An empty text is found at position 0 by find, so it leaves that stream
// unchecked.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* stdout_has;  // "" = not checked
  const char* stderr_has;
};

// gtest prints a failing case by its name alone instead of dumping the struct's bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ExitsWithItsCode) {
  const CliCase& c = GetParam();
  // An empty working directory: the default configs/config.yaml is absent there.
  const std::string dir = WriteTempFile("placeholder", "");
  // The run's working directory is the one holding the temporary file, found by cutting the path
  // at its last slash. No configs/config.yaml sits there, so a run without -config meets a missing
  // default.
  Process p({.args = c.args, .cwd = dir.substr(0, dir.rfind('/'))});
  // A run still going after ten seconds yields no value, and the assertion below reports "still
  // running".
  const auto code = p.Wait(10s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, c.exit_code) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find(c.stdout_has), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stderr().find(c.stderr_has), std::string::npos) << p.Stderr();
}

// The usage lines written to stderr for the config flag. They are matched as a substring, so other
// usage text around them does not matter.
const char kUsage[] = "  -config string\n    \tconfig file path (default \"configs/config.yaml\")\n";

INSTANTIATE_TEST_SUITE_P(
    Flags, CliTest,
    ::testing::Values(
        CliCase{"h", {"-h"}, 0, "", kUsage},
        CliCase{"help", {"-help"}, 0, "", kUsage},
        CliCase{"double_dash_help", {"--help"}, 0, "", kUsage},
        CliCase{"unknown", {"-x"}, 2, "", "flag provided but not defined: -x"},
        CliCase{"unknown_has_usage", {"-x"}, 2, "", kUsage},
        CliCase{"missing_value", {"-config"}, 2, "", "flag needs an argument: -config"},
        CliCase{"default_path_missing", {}, 1,
                "load config failed: open configs/config.yaml: no such file or directory", ""},
        CliCase{"equals_form", {"--config=/nonexistent/c.yaml"}, 1,
                "load config failed: open /nonexistent/c.yaml", ""},
        CliCase{"next_arg_form", {"-config", "/nonexistent/c.yaml"}, 1,
                "load config failed: open /nonexistent/c.yaml", ""},
        CliCase{"args_after_options_ignored", {"-config", "/nonexistent/c.yaml", "extra", "-x"},
                1, "load config failed: ", ""},
        CliCase{"unsupported_type", {"-config", "/tmp/config.ini"}, 1,
                "load config failed: Unsupported Config Type \"ini\"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown time zone must end the process with code 8, whether it comes from TZ in the
// environment or from the config file.
TEST(StartupExitTest, BadZoneExitsEight) {
  const std::string cfg = WriteTempFile("config.yaml", "server:\n  port: 0\n");
  struct ZoneCase {
    std::map<std::string, std::string> env;
    std::string file_zone;
  };
  // The first case sets TZ and leaves the file zone empty, so the port-0 config is used. The
  // second sets no TZ and writes the zone into a fresh config file.
  const ZoneCase cases[] = {{{{"TZ", "Mars/Base"}}, ""}, {{}, "Mars/Base"}};
  for (const auto& c : cases) {
    std::string path = cfg;
    if (!c.file_zone.empty()) {
      path = WriteTempFile("config.yaml", "server:\n  timezone: " + c.file_zone + "\n");
    }
    // TZ is listed for unsetting so a value inherited from the test's own environment cannot
    // decide the case.
    Process p({.args = {"-config", path}, .env = c.env, .unset_env = {"TZ"}});
    ASSERT_EQ(p.Wait(10s), 8) << p.Stdout() << p.Stderr();
    // rfind at position 0 checks that the message opens stdout, not just that it appears somewhere
    // in it.
    EXPECT_EQ(p.Stdout().rfind("init timezone failed: timex: load location \"Mars/Base\": ", 0), 0u)
        << p.Stdout();
  }
}

}  // namespace
