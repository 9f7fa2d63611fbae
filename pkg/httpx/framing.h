// Which request framings the transport accepts: the Transfer-Encoding rules of HTTP/1.1.
#pragma once

#include <string_view>
#include <vector>

namespace pkg::httpx {

// The status to answer for a request's Transfer-Encoding field lines (in order), or 0 when the
// body may be read as chunked. 400 when the list is malformed or its final coding is not
// chunked (the body's end is unknowable); 501 when it ends in chunked after another coding.
int TransferCodingStatus(const std::vector<std::string_view>& values);

}  // namespace pkg::httpx
