// The sizes of the columns client text goes into: the schema is written with them, and the routes
// that store client text check against them before they write.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace internal::database {

// varchar(N) holds N characters. Checks count bytes of UTF-8, never fewer than the characters,
// so a value that passes always fits.
inline constexpr size_t kDeviceIDSize = 64;
inline constexpr size_t kSessionIDSize = 64;
inline constexpr size_t kEventNameSize = 64;
inline constexpr size_t kAppVersionSize = 32;
inline constexpr size_t kPlatformSize = 32;
inline constexpr size_t kCategorySize = 32;
inline constexpr size_t kContactSize = 128;

// TEXT and MEDIUMTEXT hold bytes, whatever the character set.
inline constexpr size_t kTextBytes = 65535;
inline constexpr size_t kMediumTextBytes = 16777215;

namespace detail {

template <size_t N>
struct VarcharType {
  static constexpr size_t kDigits = [] {
    size_t d = 1;
    for (size_t v = N; v >= 10; v /= 10) ++d;
    return d;
  }();
  static constexpr std::array<char, 9 + kDigits> text = [] {
    std::array<char, 9 + kDigits> a{};
    constexpr std::string_view head = "varchar(";
    for (size_t i = 0; i < head.size(); ++i) a[i] = head[i];
    size_t v = N;
    for (size_t i = 0; i < kDigits; ++i, v /= 10) a[head.size() + kDigits - 1 - i] = static_cast<char>('0' + v % 10);
    a[head.size() + kDigits] = ')';
    return a;
  }();
};

}  // namespace detail

// "varchar(N)", as the table definitions spell the type.
template <size_t N>
inline constexpr std::string_view kVarchar{detail::VarcharType<N>::text.data(), detail::VarcharType<N>::text.size()};

// A refusal (kInvalid) "<field> longer than <max> bytes" when `value` is; else no error.
inline pkg::errors::Error CheckSize(std::string_view field, std::string_view value, size_t max_bytes) {
  if (value.size() <= max_bytes) return {};
  return pkg::errors::Error::New(pkg::errors::Kind::kInvalid,
                                 std::string(field) + " longer than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace internal::database
