// Request context: header list, query lookup, the step chain.
#include "pkg/httpx/context.h"

#include "pkg/httpx/target.h"
#include "pkg/text/text.h"

namespace pkg::httpx {

// Appends without looking for an existing name, so repeated headers and their order survive.
void Headers::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// Remove runs before `name` is moved away. Every old header of that name goes, and the new one
// lands at the end of the list.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return pkg::text::EqualFold(kv.first, name); });
}

// Returns the earliest match in insertion order; later duplicates are reachable only through
// All().
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (pkg::text::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Form decoding; a broken escape makes the whole pair unusable.
std::string Request::Query(std::string_view key) const {
  // Returns the first pair whose decoded key equals `key`. An absent key and a present but empty
  // value both give "".
  std::string_view query = raw_query;
  std::string k, v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no '&' left, this pair is the last one, and the emptied view ends the loop after it.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the empty pairs that "a=1&&b=2" or a trailing '&' produce.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // A pair with no '=' is a key with an empty value: "flag" gives key "flag" and value "".
    std::string_view raw_v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!PercentDecode(pair.substr(0, eq), &k, true) || !PercentDecode(raw_v, &v, true)) continue;
    if (k == key) return v;
  }
  return std::string();
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void Context::Next() {
  // The constructor that takes a ChainRef sets shared_chain_ and leaves chain_ empty; the other
  // constructor leaves shared_chain_ null.
  const std::vector<HandlerFunc>& chain = shared_chain_ != nullptr ? *shared_chain_ : chain_;
  // index_ is shared across nested calls: a middleware that calls Next runs the remaining steps,
  // and when it returns, the outer loop finds index_ at the end, so each step runs once. Abort
  // ends every level.
  while (index_ < chain.size() && !aborted_) {
    const HandlerFunc& step = chain[index_++];
    step(*this);
  }
}

// Overwrites any earlier status and body; Set drops any Content-Type already set.
void Context::Write(int status, std::string content_type, std::string body) {
  res_.status = status;
  res_.headers.Set("Content-Type", std::move(content_type));
  res_.body = std::move(body);
}

}  // namespace pkg::httpx
