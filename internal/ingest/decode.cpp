// Strict decoding of the client's JSON bodies and the canonical text of event props.
#include "internal/ingest/decode.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace internal::ingest {

using nlohmann::json;
using pkg::errors::Error;
using pkg::errors::Result;

const Error ErrInvalidJSON = Error::New("invalid json");
const Error ErrInvalidProps = Error::New("invalid props");

namespace {

// Deep enough for any real props, shallow enough that recursive walks cannot exhaust a stack.
constexpr int kMaxDepth = 10000;

bool NestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<json> ParseObject(std::string_view body) {
  if (!NestingWithin(body, kMaxDepth)) return ErrInvalidJSON;
  json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return ErrInvalidJSON;
  return doc;
}

// Reads an optional string member; null and absence both leave `out` empty.
bool ReadString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get_ref<const std::string&>();
  return true;
}

bool ReadInt64(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

void WriteString(const std::string& s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t plain = 0;  // start of the current run of characters written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(s, plain, s.size() - plain);
  out->push_back('"');
}

template <class T>
void WriteNumber(T v, std::string* out) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

bool WriteValue(const json& v, std::string* out) {
  switch (v.type()) {
    case json::value_t::null: out->append("null"); return true;
    case json::value_t::boolean: out->append(v.get<bool>() ? "true" : "false"); return true;
    case json::value_t::number_integer: WriteNumber(v.get<int64_t>(), out); return true;
    case json::value_t::number_unsigned: WriteNumber(v.get<uint64_t>(), out); return true;
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      // Without a precision, to_chars gives the shortest text that reads back the same, and
      // never a trailing ".0".
      WriteNumber(d, out);
      return true;
    }
    case json::value_t::string: WriteString(v.get_ref<const std::string&>(), out); return true;
    case json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        if (!WriteValue(e, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case json::value_t::object: {
      // json objects are std::map: already in byte order of their keys.
      out->push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        WriteString(k, out);
        out->push_back(':');
        if (!WriteValue(e, out)) return false;
      }
      out->push_back('}');
      return true;
    }
    default: return false;
  }
}

}  // namespace

Result<EventsReq> DecodeEvents(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc.ok()) return doc.error();
  json& o = doc.value();
  EventsReq req;
  if (!ReadString(o, "device_id", &req.device_id) || !ReadString(o, "session_id", &req.session_id) ||
      !ReadString(o, "app_version", &req.app_version) || !ReadString(o, "platform", &req.platform)) {
    return ErrInvalidJSON;
  }
  auto events = o.find("events");
  if (events != o.end() && !events->is_null()) {
    if (!events->is_array()) return ErrInvalidJSON;
    req.events.reserve(events->size());
    for (auto& e : *events) {
      if (!e.is_object()) return ErrInvalidJSON;
      EventIn in;
      if (!ReadString(e, "name", &in.name) || !ReadInt64(e, "ts", &in.ts)) return ErrInvalidJSON;
      auto props = e.find("props");
      if (props != e.end() && !props->is_null()) {
        if (!props->is_object()) return ErrInvalidJSON;
        in.props = std::move(*props);
      }
      req.events.push_back(std::move(in));
    }
  }
  return req;
}

Result<HeartbeatReq> DecodeHeartbeat(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc.ok()) return doc.error();
  const json& o = doc.value();
  HeartbeatReq req;
  if (!ReadString(o, "device_id", &req.device_id) || !ReadString(o, "session_id", &req.session_id) ||
      !ReadString(o, "app_version", &req.app_version)) {
    return ErrInvalidJSON;
  }
  return req;
}

Result<std::string> CanonicalProps(const json& props) {
  if (props.is_null() || (props.is_object() && props.empty())) return std::string("{}");
  if (!props.is_object()) return ErrInvalidProps;
  std::string out;
  if (!WriteValue(props, &out)) return ErrInvalidProps;
  return out;
}

}  // namespace internal::ingest
