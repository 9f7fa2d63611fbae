// Tests of the compiled-in zone data: which names resolve, how zone-file paths map onto names,
// and that cctz never reads a zone from an arbitrary path.
#include "pkg/timex/zoneinfo.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/timex/timex.h"

namespace pkg::timex {
namespace {

namespace fs = std::filesystem;

TEST(ZoneData, LoadZoneTakesOnlyCompiledInNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"UTC", true},
      {"Asia/Shanghai", true},
      {"America/Argentina/Buenos_Aires", true},
      {"US/Eastern", true},  // an alias
      {"Etc/GMT-14", true},
      {"", false},
      {"Mars/Base", false},
      {"asia/shanghai", false},
      {"/etc/localtime", false},
      {"/usr/share/zoneinfo/Asia/Tokyo", false},
      {"../zoneinfo/Asia/Tokyo", false},
      {"Asia/../Asia/Tokyo", false},
      {"Fixed/UTC+08:00:00", false},  // cctz's own fixed-offset form
      {"libc:localtime", false},      // cctz's bridge to the C library
      {"localtime", false},
      {"posixrules", false},
      {"posix/Asia/Tokyo", false},
      {"zone.tab", false},
      {"tzdata.zi", false},
  };
  for (const auto& c : cases) {
    cctz::time_zone tz;
    std::string why;
    EXPECT_EQ(LoadZone(c.name, &tz, &why), c.ok) << '"' << c.name << "\": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(ZoneData, AliasesShareTheZone) {
  cctz::time_zone alias, target;
  ASSERT_TRUE(LoadZone("US/Eastern", &alias, nullptr));
  ASSERT_TRUE(LoadZone("America/New_York", &target, nullptr));
  for (std::int64_t s : {0LL, 1710054000LL, 1730613600LL, 4102444800LL}) {
    const auto at = cctz::time_point<cctz::seconds>(cctz::seconds(s));
    EXPECT_EQ(alias.lookup(at).offset, target.lookup(at).offset) << s;
  }
  EXPECT_EQ(FindEmbeddedZone("US/Eastern")->data(), FindEmbeddedZone("America/New_York")->data());
}

TEST(ZoneData, ZoneNameFromPath) {
  struct Case {
    std::string path, name;
  };
  const std::vector<Case> cases = {
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"../usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/posix/Australia/Sydney", "Australia/Sydney"},
      {"/usr/share/zoneinfo/right/UTC", "UTC"},
      {"/etc/localtime", ""},
      {"/opt/myzoneinfo/Asia/Tokyo", ""},
      {"/usr/share/zoneinfo/", ""},
      {"/usr/share/zoneinfo/../../../etc/passwd", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneNameFromPath(c.path), c.name) << c.path;
}

class ZoneFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/timex-zonefile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const void* data, std::size_t size) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), size);
    return p.string();
  }
  std::string Link(const std::string& name, const std::string& target) {
    const fs::path p = dir_ / name;
    fs::create_symlink(target, p);
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ZoneFileTest, ZoneNameOfFileByLinkThenByBytes) {
  const auto kolkata = *FindEmbeddedZone("Asia/Kolkata");
  const std::string copy = Write("copy", kolkata.data(), kolkata.size());
  const std::string garbage = Write("garbage", "TZif but not really", 19);
  struct Case {
    std::string path, name;
  };
  const std::vector<Case> cases = {
      // Named by the link even where the tree it points into is absent.
      {Link("abs", "/no/such/share/zoneinfo/Asia/Tokyo"), "Asia/Tokyo"},
      {Link("rel", "../share/zoneinfo/America/New_York"), "America/New_York"},
      {Link("posix", "/usr/share/zoneinfo/posix/Australia/Sydney"), "Australia/Sydney"},
      {Link("chain", Link("hop", "/no/such/zoneinfo/Europe/Paris")), "Europe/Paris"},
      {Link("unknown", "/no/such/zoneinfo/Mars/Base"), ""},
      {garbage, ""},
      {(dir_ / "missing").string(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneNameOfFile(c.path), c.name) << c.path;

  // A copy, or a link to one, is recognised by its bytes; any alias of the zone will do.
  for (const std::string& path : {copy, Link("to-copy", copy)}) {
    const std::string name = ZoneNameOfFile(path);
    const auto found = FindEmbeddedZone(name);
    ASSERT_TRUE(found) << path << " -> \"" << name << '"';
    EXPECT_EQ(found->data(), kolkata.data()) << name;
  }
}

TEST_F(ZoneFileTest, CctzNeverReadsZoneFilesFromPaths) {
  // A well-formed zone file the stock file loader would happily read.
  const auto kolkata = *FindEmbeddedZone("Asia/Kolkata");
  const std::string file = Write("Kolkata", kolkata.data(), kolkata.size());
  cctz::time_zone tz;
  EXPECT_FALSE(cctz::load_time_zone(file, &tz));
  EXPECT_FALSE(cctz::load_time_zone("/etc/passwd", &tz));
  // A path naming a zone directory maps onto the embedded zone without being opened.
  ASSERT_TRUE(cctz::load_time_zone("/no/such/zoneinfo/Asia/Kolkata", &tz));
  EXPECT_EQ(tz.lookup(cctz::time_point<cctz::seconds>()).offset, 5 * 3600 + 1800);
}

}  // namespace
}  // namespace pkg::timex
