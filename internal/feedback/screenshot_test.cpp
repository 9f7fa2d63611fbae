// Screenshot type detection and storage; the UTF-8-safe cut of feedback text.
#include "internal/feedback/screenshot.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/feedback/truncate.h"

namespace internal::feedback {
namespace {

namespace fs = std::filesystem;

// Only the leading bytes decide the type. Text that merely mentions .png is refused, and so is
// input one byte short of either signature.
TEST(ImageExtension, ByFirstBytes) {
  const struct {
    std::string head;
    const char* want;  // nullptr: refused
  } cases[] = {
      {std::string("\x89PNG", 4), ".png"},
      {std::string("\x89PNG\r\n\x1a\n", 8), ".png"},
      {std::string("\xFF\xD8\xFF", 3), ".jpg"},
      {std::string("\xFF\xD8\xFF\xE0", 4), ".jpg"},
      {std::string("\x89PN", 3), nullptr},
      {std::string("\xFF\xD8", 2), nullptr},
      {"GIF89a", nullptr},
      {"not an image, named .png", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ext = ImageExtension(c.head);
    if (c.want == nullptr) {
      EXPECT_FALSE(ext.has_value()) << c.head;
    } else {
      // ASSERT ends the test before an empty optional is dereferenced.
      ASSERT_TRUE(ext.has_value()) << c.head;
      EXPECT_EQ(*ext, c.want);
    }
  }
}

class ScreenshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a directory named by process id and test name, cleared before and after the
    // test, so concurrent runs and earlier failures share nothing.
    root_ = fs::temp_directory_path() / ("shots-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Lists the names directly in dir, dot names included, or nothing when dir does not exist.
  std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
      for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path root_;
};

TEST_F(ScreenshotStoreTest, StoresUnderRandomNameInNewDirectory) {
  const fs::path dir = root_ / "a" / "b";
  // max_kb 1 makes the limit 1024 bytes. The nested a/b checks that both levels are created.
  ScreenshotStore store(dir.string(), 1);
  const std::string png = std::string("\x89PNG", 4) + std::string(1020, 'x');  // exactly 1 KiB
  auto r = store.Save(png);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(std::regex_match(r.value(), std::regex("fb_[0-9a-f]{32}\\.png")));
  EXPECT_EQ(Files(dir), std::vector<std::string>{r.value()});  // no temporary left over
  std::ifstream in(dir / r.value(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The 0755 passed to mkdir is reduced by the process umask, so this holds only under a umask
  // that leaves those bits set.
  EXPECT_EQ(st.st_mode & 0755, 0755u);

  auto jpg = store.Save(std::string("\xFF\xD8\xFF", 3));
  ASSERT_TRUE(jpg.ok());
  EXPECT_TRUE(std::regex_match(jpg.value(), std::regex("fb_[0-9a-f]{32}\\.jpg")));
  // The first 35 characters are "fb_" and the 32 hex digits, so this compares the random parts
  // without the extension.
  EXPECT_NE(jpg.value().substr(0, 35), r.value().substr(0, 35));

  store.Remove(jpg.value());
  EXPECT_EQ(Files(dir), std::vector<std::string>{r.value()});
}

// Empty data gets the size text although it is under the limit. 4 + 1021 = 1025 bytes is one over
// 1024, and three bytes cannot match the four-byte PNG signature.
TEST_F(ScreenshotStoreTest, RefusalsWriteNothing) {
  ScreenshotStore store(root_.string(), 1);
  const struct {
    std::string data;
    std::string message;
  } cases[] = {
      {"", "screenshot exceeds 1KB"},
      {std::string("\x89PNG", 4) + std::string(1021, 'x'), "screenshot exceeds 1KB"},
      {std::string("\x89PN", 3), "screenshot must be png or jpg"},
      {"GIF89a....", "screenshot must be png or jpg"},
  };
  for (const auto& c : cases) {
    auto r = store.Save(c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Each refusal returns before MakeDirs runs, so not even root_ is created.
  EXPECT_TRUE(Files(root_).empty());
}

// mkdir of root_/file reports EEXIST for the regular file, then root_/file/sub cannot be made, so
// MakeDirs refuses.
TEST_F(ScreenshotStoreTest, UnusableDirectory) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  ScreenshotStore store((root_ / "file" / "sub").string(), 1);
  auto r = store.Save(std::string("\xFF\xD8\xFF", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUploadDir));
}

TEST_F(ScreenshotStoreTest, FailedWriteLeavesNothing) {
  // A 64 KB limit lets the 4,100-byte PNG pass the checks, so the failure comes from the write
  // itself.
  ScreenshotStore store(root_.string(), 64);
  fs::create_directories(root_);
  // Files of this process may not grow beyond 1 KiB for a moment: the write fails half-way.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised back without privilege.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store.Save(std::string("\x89PNG", 4) + std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrStoreScreenshot));
  EXPECT_EQ(r.error().text(), "store screenshot failed");
  // directory_iterator also lists the dot-named temporary, so an empty list shows that it was
  // unlinked.
  EXPECT_TRUE(Files(root_).empty());
}

// Truncate keeps at most max bytes and backs off to a character start. "a" plus two 3-byte
// characters needs 7 bytes, so max 4 to 6 keeps "a" plus one. Continuation bytes with no lead byte
// are cut at max itself.
TEST(Truncate, NeverSplitsACharacter) {
  const std::string e = "\xC3\xA9";          // é, 2 bytes
  const std::string zh = "\xE4\xB8\xAD";     // 中, 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"ab" + e, 3, "ab"},
      {"ab" + e, 4, "ab" + e},
      {"a" + zh + zh, 4, "a" + zh},
      {"a" + zh + zh, 5, "a" + zh},
      {"a" + zh + zh, 6, "a" + zh},
      {"a" + zh + zh, 7, "a" + zh + zh},
      {emoji + "x", 1, ""},
      {emoji + "x", 3, ""},
      {emoji + "x", 4, emoji},
      {"a" + emoji, 4, "a"},
      {std::string(127, 'c') + zh, 128, std::string(127, 'c')},
      {std::string("\x80\x80\x80\x80\x80", 5), 3, std::string("\x80\x80\x80", 3)},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.max), c.want) << c.in << " / " << c.max;
}

}  // namespace
}  // namespace internal::feedback
