// The failure guard.
#include "internal/api/middleware/recovery.h"

#include "internal/api/middleware/gzip.h"

#include <ctime>
#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "pkg/logger/logger.h"
#include "pkg/logger/stack.h"
#include "pkg/text/text.h"

namespace internal::api::middleware {
namespace {

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The failures of a peer that went away: they get no reply and no call stack.
bool IsBrokenConnection(std::string_view what) {
  std::string lower = pkg::text::Lower(what);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

}  // namespace

pkg::httpx::HandlerFunc Recovery(std::ostream* report) {
  return [report](pkg::httpx::Context& ctx) {
    try {
      ctx.Next();
    } catch (...) {
      std::string what = Describe(std::current_exception());
      std::ostringstream out;
      auto& res = ctx.res();
      if (IsBrokenConnection(what)) {
        out << "[Recovery] " << Now() << " connection lost: " << what << "\n";
        res.abandon = true;
      } else {
        out << "[Recovery] " << Now() << " failure recovered:\n"
            << what << "\n"
            << pkg::logger::StackText(boost::stacktrace::stacktrace()) << "\n";
        res.status = 500;
      }
      // Whatever the chain had prepared is dropped: the reply is a bare 500.
      res.body.clear();
      res.file_path.clear();
      res.stream.reset();
      res.headers.Remove("Content-Type");
      RemoveCompression(res.headers);
      ctx.Abort();
      if (report != nullptr) {
        *report << out.str() << std::flush;
      } else {
        pkg::logger::Write(out.str(), pkg::logger::Stream::kStderr);
      }
    }
  };
}

}  // namespace internal::api::middleware
