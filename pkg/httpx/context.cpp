// Request context: header list, query lookup, the step chain.
#include "pkg/httpx/context.h"

#include <algorithm>


namespace pkg::httpx {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, %XX a byte; a broken escape makes the whole pair unusable.
bool DecodeQueryPart(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out->push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

bool FindQuery(std::string_view query, std::string_view key, std::string* value) {
  std::string k, v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!DecodeQueryPart(pair.substr(0, eq), &k) || !DecodeQueryPart(raw_v, &v)) continue;
    if (k == key) {
      if (value != nullptr) *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return IEquals(kv.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (IEquals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view key) const {
  std::string value;
  return FindQuery(raw_query, key, &value) ? value : std::string();
}

bool Request::HasQuery(std::string_view key) const {
  return FindQuery(raw_query, key, nullptr);
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

const std::any* Context::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::Next() {
  const std::vector<HandlerFunc>& chain = shared_chain_ != nullptr ? *shared_chain_ : chain_;
  while (index_ < chain.size() && !aborted_) {
    const HandlerFunc& step = chain[index_++];
    step(*this);
  }
}

void Context::Write(int status, std::string content_type, std::string body) {
  res_.status = status;
  res_.headers.Set("Content-Type", std::move(content_type));
  res_.body = std::move(body);
}

}  // namespace pkg::httpx
