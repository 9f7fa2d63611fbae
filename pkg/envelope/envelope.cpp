// Envelope encoding.
#include "pkg/envelope/envelope.h"

namespace pkg::envelope {

std::string Encode(const Json& value) {
  std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The characters to escape can only occur inside JSON strings, so a pass over the text is safe.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string Body(int code, std::string_view message) {
  Json env;
  env["code"] = code;
  env["message"] = message;
  return Encode(env);
}

std::string Body(int code, std::string_view message, const Json& data) {
  Json env;
  env["code"] = code;
  env["message"] = message;
  env["data"] = data;
  return Encode(env);
}

}  // namespace pkg::envelope
