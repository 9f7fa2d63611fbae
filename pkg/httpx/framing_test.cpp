// Transfer-Encoding lists: which the transport reads as chunked and which it refuses.
#include "pkg/httpx/framing.h"

#include <gtest/gtest.h>

namespace pkg::httpx {
namespace {

TEST(TransferCodingStatus, Lists) {
  struct Case {
    std::vector<std::string_view> lines;
    int status;
  };
  const Case cases[] = {
      {{"chunked"}, 0},
      {{"Chunked"}, 0},
      {{" \tCHUNKED \t"}, 0},
      {{", chunked ,"}, 0},  // empty elements are ignored
      {{"chunked, identity"}, 400},
      {{"xchunked"}, 400},
      {{"chunkedx"}, 400},
      {{"identity"}, 400},
      {{"gzip"}, 400},
      {{""}, 400},
      {{" , "}, 400},
      {{"chunked;q=1"}, 400},  // chunked has no parameters
      {{"chunked, chunked"}, 400},
      {{"chunked", "chunked"}, 400},
      {{"chunked\x0b"}, 400},
      {{"chunked\r\n"}, 400},
      {{"gzip chunked"}, 400},
      {{"gzip;level=\"9, chunked\""}, 400},  // the comma is inside the quoted parameter
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"identity, chunked"}, 501},
      {{"x-custom;a=b;c=\"d\\\"e\", chunked"}, 501},
      {{"gzip,deflate,chunked"}, 501},
      {{"gzip;level=\"9\", chunked"}, 501},
      {{"gzip;level=", "chunked"}, 400},
      {{"gzip;level=\"9", "chunked"}, 400},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto l : c.lines) shown += "[" + std::string(l) + "]";
    EXPECT_EQ(TransferCodingStatus(c.lines), c.status) << shown;
  }
}

}  // namespace
}  // namespace pkg::httpx
