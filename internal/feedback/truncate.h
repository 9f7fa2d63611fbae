// Byte-limited cuts of client text that never split a UTF-8 character.
#pragma once

#include <cstddef>
#include <string_view>

namespace internal::feedback {

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary: a
// multi-byte character that would straddle the limit is dropped whole, so valid UTF-8 stays
// valid (a column in utf8mb4 would refuse the broken tail and lose the whole row).
inline std::string_view Truncate(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // A character has at most 3 continuation bytes (10xxxxxx) after its lead byte; back off over
  // them to the lead byte of the character that straddles the limit.
  size_t cut = max_bytes;
  size_t floor = max_bytes >= 3 ? max_bytes - 3 : 0;
  while (cut > floor && continuation(cut)) --cut;
  if (continuation(cut)) return s.substr(0, max_bytes);  // not UTF-8: a plain cut
  return s.substr(0, cut);
}

}  // namespace internal::feedback
