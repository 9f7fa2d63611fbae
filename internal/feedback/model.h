// Row of the player feedback table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/timex/timex.h"

namespace internal::feedback {

struct Feedback {
  uint64_t ID = 0;
  std::string DeviceID;
  std::string AppVersion;
  std::string Platform;
  std::string Category;
  std::string Content;
  std::string Contact;
  std::string SaveSummary;
  std::string LogTail;
  std::string ScreenshotPath;  // bare file name inside the upload directory
  std::string Status = "open";
  std::string AdminNote;
  pkg::timex::Instant CreatedAt{};
  pkg::timex::Instant UpdatedAt{};

  static constexpr std::string_view TableName() { return "feedbacks"; }
};

// Every key, in column order; times in RFC 3339 with the process zone's offset, as the database
// connection reads them back.
nlohmann::ordered_json ToJson(const Feedback& fb);

}  // namespace internal::feedback
