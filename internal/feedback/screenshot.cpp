// Feedback screenshots: type by first bytes, stored flat in the upload directory under a random name.
#include "internal/feedback/screenshot.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace internal::feedback {

using pkg::errors::Error;
using pkg::errors::Result;

using pkg::errors::Kind;

const Error ErrScreenshotSize = Error::New(Kind::kInvalid, "screenshot exceeds limit");
const Error ErrScreenshotType = Error::New(Kind::kInvalid, "screenshot must be png or jpg");
// Failures of this server, yet the client is told them as a refusal of its upload (400, their
// own texts): it may send the feedback again without the screenshot.
const Error ErrUploadDir = Error::New(Kind::kInvalid, "upload dir unavailable");
const Error ErrRNG = Error::New(Kind::kInvalid, "rng unavailable");
const Error ErrStoreScreenshot = Error::New(Kind::kInvalid, "store screenshot failed");

namespace {

// Puts exactly one slash between dir and name: "up" and "up/" both give "up/x" for "x". An empty
// dir gives the bare name, which then resolves against the working directory.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p = dir;
  if (p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// mkdir -p with 0755 for every directory it creates.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  // Calls mkdir on each prefix that ends before a slash, then on the whole path: "a/b" tries "a",
  // then "a/b". Starting at 1 skips the empty prefix of an absolute path, and EEXIST is accepted
  // for parts that already exist.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST when the path is a regular file, so only this stat shows that the
  // result is a directory.
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends 32 lowercase hex digits to *out, two per random byte (0xA7 gives "a7"). getrandom may
// fill fewer bytes than asked or be interrupted, so it is called until all 16 are filled.
bool RandomHex(std::string* out) {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : buf) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 0xF]);
  }
  return true;
}

// write may take only part of the buffer, so the loop drops what was written, retries after EINTR
// and stops when nothing is left.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string_view> ImageExtension(std::string_view head) {
  if (head.size() >= 4 && head.substr(0, 4) == std::string_view("\x89PNG", 4)) return ".png";
  if (head.size() >= 3 && head.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) return ".jpg";
  return std::nullopt;
}

Result<std::string> ScreenshotStore::Save(std::string_view data) const {
  // With max_kb 2048 the limit is 2,097,152 bytes, and that size itself is allowed. Empty data
  // gets the same size refusal.
  const int64_t limit = max_kb_ * 1024;
  if (data.empty() || static_cast<int64_t>(data.size()) > limit) {
    return Error::Wrap("screenshot exceeds " + std::to_string(max_kb_) + "KB", ErrScreenshotSize);
  }
  auto ext = ImageExtension(data.substr(0, 4));
  if (!ext) return ErrScreenshotType;
  if (!MakeDirs(dir_)) return ErrUploadDir;
  std::string name = "fb_";
  if (!RandomHex(&name)) return ErrRNG;
  name.append(*ext);

  // The temporary lies in the same directory under a dot name, so the rename below moves the
  // finished file into place in one step.
  const std::string tmp = Join(dir_, "." + name + ".part");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrStoreScreenshot;
  bool ok = WriteAll(fd, data);
  // close runs even after a failed write, and a failed close also fails the save.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), Join(dir_, name).c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return ErrStoreScreenshot;
  }
  return name;
}

// The result of unlink is ignored, so a missing file is no error.
void ScreenshotStore::Remove(const std::string& name) const { ::unlink(Join(dir_, name).c_str()); }

std::string ScreenshotStore::PathOf(std::string_view name) const { return Join(dir_, name); }

}  // namespace internal::feedback
