// Admin passwords: bcrypt hashing and the strength rule.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace internal::auth {

inline constexpr int kBcryptCost = 10;

// bcrypt only looks at the first 72 bytes; longer passwords are refused instead of cut.
extern const pkg::errors::Error ErrPasswordTooLong;

// A "$2b$10$..." hash of the password's bytes.
pkg::errors::Result<std::string> HashPassword(std::string_view password);

// True only when `hash` is a bcrypt hash ($2a$, $2b$ or $2y$) of exactly `password`. A `hash`
// that is not a bcrypt hash still costs a comparison, so that the time tells nothing either.
bool CheckPassword(std::string_view hash, std::string_view password);

// A cost-10 bcrypt hash of no account's password, made on first use: sign-ins that have no
// stored hash compare against it, to take as long as a wrong password.
const std::string& DummyHash();

// At least 8 bytes, with an upper-case letter, a lower-case letter and a decimal digit
// (Unicode categories Lu, Ll, Nd).
bool isStrongPassword(std::string_view password);

}  // namespace internal::auth
