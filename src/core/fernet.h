// Fernet: the authenticated token format of the profile store (version 0x80, AES-128-CBC with
// PKCS#7 padding, HMAC-SHA256, URL-safe base64 with padding), built on OpenSSL EVP.
// Tokens carry a timestamp, but nothing here checks their age.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondrel::core {

// A key text that is not 32 bytes of URL-safe base64.
class InvalidFernetKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A token that is malformed or fails authentication or decryption.
class InvalidToken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// URL-safe base64 ('-' and '_'), padded with '='.
std::string urlsafe_b64encode(std::string_view bytes);

// Strict inverse of urlsafe_b64encode: padding required, no other characters; nullopt if malformed.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

class Fernet {
 public:
  using Iv = std::array<unsigned char, 16>;

  // key: 32 bytes in URL-safe base64 (surrounding blanks and line ends ignored); throws InvalidFernetKey.
  explicit Fernet(std::string_view key);
  ~Fernet();
  Fernet(const Fernet&) = delete;
  Fernet& operator=(const Fernet&) = delete;

  // A new random key text (44 characters).
  static std::string generate_key();

  // A token for plaintext with a fresh random IV and the current time.
  std::string encrypt(std::string_view plaintext) const;

  // A token for plaintext with the given IV and time (seconds since the epoch); deterministic.
  std::string encrypt_at(std::string_view plaintext, const Iv& iv, std::uint64_t timestamp) const;

  // The plaintext of token; throws InvalidToken. The timestamp is not checked.
  std::string decrypt(std::string_view token) const;

 private:
  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

}  // namespace ondrel::core
