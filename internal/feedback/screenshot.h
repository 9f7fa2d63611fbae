// Feedback screenshots: type by first bytes, stored flat in the upload directory under a random name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace internal::feedback {

// Refusals of Save, all of kind kInvalid; each text is what the client is told (the size one is
// formatted with the limit and wraps ErrScreenshotSize).
extern const pkg::errors::Error ErrScreenshotSize;
extern const pkg::errors::Error ErrScreenshotType;
extern const pkg::errors::Error ErrUploadDir;
extern const pkg::errors::Error ErrRNG;
extern const pkg::errors::Error ErrStoreScreenshot;

// ".png" for 89 50 4E 47, ".jpg" for FF D8 FF, nullopt for anything else.
std::optional<std::string_view> ImageExtension(std::string_view head);

class ScreenshotStore {
 public:
  ScreenshotStore(std::string upload_dir, int64_t max_kb) : dir_(std::move(upload_dir)), max_kb_(max_kb) {}

  // Checks and writes the upload; returns the bare file name ("fb_" + 32 hex + extension). The
  // bytes go to a hidden temporary name first and are renamed into place only when complete,
  // so a failed write leaves nothing behind.
  pkg::errors::Result<std::string> Save(std::string_view data) const;
  // Removes a stored file whose feedback row could not be stored.
  void Remove(const std::string& name) const;
  // Where a stored file of this name lies (the directory may be relative to the working one).
  std::string PathOf(std::string_view name) const;

 private:
  std::string dir_;
  int64_t max_kb_;
};

}  // namespace internal::feedback
