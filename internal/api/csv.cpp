// The CSV download reply: a body source that reads page after page.
#include "internal/api/csv.h"

#include <memory>

#include <cctz/time_zone.h>

#include "pkg/logger/logger.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

using Step = pkg::httpx::BodySource::Step;

class PagesSource : public pkg::httpx::BodySource {
 public:
  PagesSource(std::string first, bool more, CsvPages pages, std::string path)
      : first_(std::move(first)), more_(more), pages_(std::move(pages)), path_(std::move(path)) {}

  Step Next(std::string& out) override {
    if (!first_.empty()) {
      out = std::move(first_);
      // A moved-from string need not be empty, and the check above uses emptiness to mark the
      // first chunk as already handed out, so it is cleared explicitly.
      first_.clear();
      // If the first page was also the last, this ends the body without ever calling pages_ again.
      return more_ ? Step::kMore : Step::kEnd;
    }
    auto more = pages_(out);
    if (!more.ok()) {
      pkg::logger::Error("csv download cut short",
                         {pkg::logger::String("path", path_), pkg::logger::String("error", more.error().text())});
      // By now the status and headers have gone out, so the failure cannot become an error reply;
      // kFailed ends the body early after the log line.
      return Step::kFailed;
    }
    return more.value() ? Step::kMore : Step::kEnd;
  }

 private:
  std::string first_;  // the header and the first page, read before the reply was committed
  bool more_;
  CsvPages pages_;
  std::string path_;
};

}  // namespace

std::string CsvTime(pkg::timex::Instant t, const char* format) {
  // A default-constructed Instant counts as no time at all.
  if (t == pkg::timex::Instant{}) return "-";
  return cctz::format(format, t, pkg::timex::Loc());
}

void SendCsv(pkg::httpx::Context& ctx, CsvFile file, std::span<const std::string_view> header,
             CsvPages pages, std::string_view failure_text) {
  // The first chunk holds the byte-order mark, the header row and the first page. All of it is
  // built before anything is set on ctx.res(), so a failing first page can still be answered as a
  // plain Fail.
  std::string first(pkg::csv::kBOM);
  pkg::csv::AppendRow(first, header);
  auto more = pages(first);
  if (!more.ok()) return pkg::response::Fail(ctx, more.error(), failure_text);
  auto& res = ctx.res();
  res.status = 200;
  res.headers.Set("Content-Type", std::string(pkg::csv::kContentType));
  res.headers.Set("Content-Disposition", pkg::csv::Disposition(file.ascii_name, file.utf8_name));
  // The request path is kept only for the log line that Next writes if a later page fails.
  res.stream = std::make_shared<PagesSource>(std::move(first), more.value(), std::move(pages), ctx.req().path);
}

}  // namespace internal::api
