// Player feedback rules: submission with an optional screenshot, and the operators' review.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/feedback/repository.h"
#include "internal/feedback/screenshot.h"
#include "pkg/errors/error.h"
#include "pkg/timex/timex.h"

namespace internal::feedback {

// Refusal (400) and the store failure (500, answered "store failed"). A submitted text longer
// than its column is refused as database::CheckSize words it. ErrContentRequired refuses an
// empty reply too.
extern const pkg::errors::Error ErrContentRequired;
extern const pkg::errors::Error ErrStoreFailed;

// Review refusals. Where the routes answer one differently (a missing feedback is 400 on most,
// 404 on the screenshot) the handler decides.
extern const pkg::errors::Error ErrFeedbackNotFound;
extern const pkg::errors::Error ErrNoteFull;
extern const pkg::errors::Error ErrInvalidStatus;
extern const pkg::errors::Error ErrNoScreenshot;
extern const pkg::errors::Error ErrScreenshotPath;

inline constexpr std::array<std::string_view, 4> kStatuses = {"open", "in_progress", "resolved", "ignored"};
inline constexpr int64_t kDefaultPageSize = 20;
inline constexpr int64_t kMaxPageSize = 100;
// The longest content of one note entry, in bytes of UTF-8 (the note's column holds bytes): some
// fifteen entries of the longest fill the note, short ones hundreds.
inline constexpr size_t kMaxReplyBytes = 4096;

// The CSV download of the review list: the console table's columns, then the drawer's device and
// contact; rows read kExportPageRows at a time.
inline constexpr std::array<std::string_view, 9> kExportHeader = {
    "ID", "类别", "内容", "版本", "平台", "状态", "提交时间", "设备", "联系方式"};
inline constexpr int64_t kExportPageRows = 500;

// A review list request as parsed (an unparsable number reads as 0); Service::List clamps it.
struct ListQuery {
  int64_t page = 1;
  int64_t page_size = kDefaultPageSize;
  ListFilter filter;
};

struct FeedbackPage {
  std::vector<Feedback> list;
  int64_t page = 1;       // the page used
  int64_t page_size = 0;  // the size used
  int64_t total = 0;
};

// Records the client's device row (the ingest domain's); failures are the recorder's to log.
using DeviceRecorder = std::function<void(std::string_view device_id, std::string_view app_version,
                                          std::string_view platform, pkg::timex::Instant at)>;

// Text fields of a feedback form as sent; the screenshot's bytes when the form has one.
struct FeedbackForm {
  std::string content;
  std::string device_id;
  std::string app_version;
  std::string platform;
  std::string category;
  std::string contact;
  std::string save_summary;
  std::string log_tail;
  std::optional<std::string_view> screenshot;
};

class Service {
 public:
  Service(Repository& repo, ScreenshotStore screenshots, DeviceRecorder record_device);

  // Stores the screenshot and the row (taking the form's texts over); the new feedback id.
  // Screenshot refusals come back as the errors of ScreenshotStore.
  pkg::errors::Result<uint64_t> Submit(FeedbackForm form);

  // Review. Database failures come back as internal errors whose text is the operation's prefix
  // ("list feedbacks failed: ", ...) and the database's own text, which operators are shown.

  // A page below 1 becomes 1; a size outside 1..100 becomes 20.
  pkg::errors::Result<FeedbackPage> List(ListQuery q);
  pkg::errors::Result<Feedback> Get(uint64_t id);
  // Appends the CSV rows (kExportHeader's columns, values as the console shows them) of the next
  // `limit` feedbacks matching `filter` with ids below `*before` (0: from the newest), newest
  // first, and moves `*before` past them. True while more may follow.
  pkg::errors::Result<bool> ExportPage(const ListFilter& filter, uint64_t* before, int64_t limit,
                                       std::string& out);
  // Appends "[YYYY-MM-DD HH:MM:SS] author: content" (business zone) to the feedback's note.
  // Refused: empty content (ErrContentRequired), content over kMaxReplyBytes, an entry the note's
  // column has no room left for (ErrNoteFull); the note is then left as it was.
  pkg::errors::Error Reply(uint64_t id, std::string_view author, std::string_view content);
  // One of kStatuses, letter case included; an id without a row is no error.
  pkg::errors::Error UpdateStatus(uint64_t id, std::string_view status);
  // The path of the feedback's screenshot file, whose stored name must be a bare file name.
  pkg::errors::Result<std::string> ScreenshotFile(uint64_t id);

 private:
  Repository& repo_;
  ScreenshotStore screenshots_;
  DeviceRecorder record_device_;
};

// "image/png" for .png, "image/jpeg" for .jpg and .jpeg, otherwise a type no browser renders.
std::string_view ScreenshotContentType(std::string_view name);

}  // namespace internal::feedback
