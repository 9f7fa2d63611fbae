// Loading a reply's file into its body.
#include "pkg/httpx/handler.h"

#include <fstream>
#include <sstream>

namespace pkg::httpx {

void LoadResponseFile(Response& res) {
  if (res.file_path.empty()) return;
  std::ifstream in(res.file_path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  // On failure the reply becomes a bare 500, with no body or Content-Type. The path is cleared
  // either way, so the transport never sends the file itself.
  if (!in || in.bad()) {
    res.status = 500;
    res.body.clear();
    res.headers.Remove("Content-Type");
  } else {
    res.body = std::move(buf).str();
  }
  res.file_path.clear();
}

}  // namespace pkg::httpx
