// Admin passwords: bcrypt through libxcrypt, character classes through ICU.
#include "internal/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>

namespace internal::auth {

const pkg::errors::Error ErrPasswordTooLong =
    pkg::errors::Error::New("bcrypt: password length exceeds 72 bytes");

namespace {

constexpr size_t kMaxPasswordBytes = 72;

// crypt() reads a C string: a NUL inside the password would silently shorten it.
bool Hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes &&
         password.find('\0') == std::string_view::npos;
}

bool LooksLikeBcrypt(std::string_view hash) {
  return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

// One bcrypt evaluation with the salt and cost of `hash`, compared in constant time.
bool Matches(std::string_view hash, std::string_view password) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*' || std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

}  // namespace

pkg::errors::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) {
    return pkg::errors::Error::New("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the system's source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return pkg::errors::Error::New("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return pkg::errors::Error::New("bcrypt: hashing failed");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!Hashable(password)) return false;
  if (!LooksLikeBcrypt(hash)) {
    const std::string& dummy = DummyHash();
    if (LooksLikeBcrypt(dummy)) (void)Matches(dummy, password);
    return false;
  }
  return Matches(hash, password);
}

const std::string& DummyHash() {
  // Only ever compared against and the outcome dropped, so the plain text need not be secret.
  static const std::string hash = [] {
    auto h = HashPassword("no account signs in with this");
    return h.ok() ? std::move(h).value() : std::string();
  }();
  return hash;
}

bool isStrongPassword(std::string_view password) {
  if (password.size() < 8) return false;
  bool upper = false, lower = false, digit = false;
  const auto* s = reinterpret_cast<const uint8_t*>(password.data());
  int32_t len = static_cast<int32_t>(password.size()), i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) continue;  // ill-formed byte sequence: counts as U+FFFD, which marks nothing
    switch (u_charType(c)) {
      case U_UPPERCASE_LETTER: upper = true; break;
      case U_LOWERCASE_LETTER: lower = true; break;
      case U_DECIMAL_DIGIT_NUMBER: digit = true; break;
      default: break;
    }
  }
  return upper && lower && digit;
}

}  // namespace internal::auth
