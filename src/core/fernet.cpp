/*
 * Produces and reads Fernet tokens and the padded URL-safe base64 they travel in. A token is built
 * as a version byte, an 8-byte big-endian timestamp, a 16-byte IV, the AES-128-CBC ciphertext and
 * an HMAC-SHA256 over all of that, and the whole is then base64-encoded. decrypt checks the MAC
 * before it touches the ciphertext. A Fernet object splits its 32-byte key into a signing half and
 * an encryption half and wipes both when destroyed; raw key bytes and a failed plaintext are wiped
 * the same way.
 */
#include "core/fernet.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace ondrel::core {

namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t MAC_SIZE = 32;
constexpr std::size_t BLOCK_SIZE = 16;

// A character's index here is its 6-bit value; sextet is the inverse and returns -1 for any other
// character, '=' included.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Shows the text's bytes as the unsigned bytes OpenSSL takes, without copying them.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Wipes key material when it goes out of scope.
struct Wiped {
  std::string value;
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// The tag is always 32 bytes; a failed call or any other length throws rather than returning a
// short tag.
std::array<unsigned char, MAC_SIZE> hmac_sha256(const std::array<unsigned char, 16>& key, std::string_view data) {
  std::array<unsigned char, MAC_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), mac.data(), &len) ==
          nullptr ||
      len != MAC_SIZE)
    throw std::runtime_error("HMAC-SHA256 failed");
  return mac;
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 32 key bytes give (34/3)*4 = 44
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  // One leftover byte gives 2 characters plus "==", two leftover bytes give 3 characters plus "=".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> urlsafe_b64decode(std::string_view text) {
  // Padding is required, so any length that is not a multiple of four is rejected at once.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the final quartet may carry '='; a '=' anywhere else reaches sextet and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      // Padded positions count as zero, so n still holds 24 bits and the byte extraction below
      // works unchanged.
      int v = j >= 4 - pad ? 0 : sextet(text[i + j]);
      if (v < 0) return std::nullopt;
      n = (n << 6) | std::uint32_t(v);
    }
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
    // Bits hidden under the padding must be zero, as in any canonical encoding.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0)) return std::nullopt;
  }
  return out;
}

Fernet::Fernet(std::string_view key) {
  const char* blanks = " \t\r\n";
  auto first = key.find_first_not_of(blanks);
  auto last = key.find_last_not_of(blanks);
  // All-blank input becomes empty, decodes to zero bytes and then fails the size check.
  std::string_view trimmed = first == std::string_view::npos ? std::string_view{} : key.substr(first, last - first + 1);
  auto raw = urlsafe_b64decode(trimmed);
  if (!raw || raw->size() != 32) throw InvalidFernetKey("Fernet key must be 32 url-safe base64-encoded bytes");
  // The first 16 bytes sign and the last 16 encrypt; the decoded copy is wiped once it has been
  // split.
  std::memcpy(signing_key_.data(), raw->data(), 16);
  std::memcpy(encryption_key_.data(), raw->data() + 16, 16);
  OPENSSL_cleanse(raw->data(), raw->size());
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
  // Wiped clears the raw bytes when the scope ends, whether the key text was built or RAND_bytes
  // threw.
  Wiped raw{std::string(32, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.value.data()), 32) != 1)
    throw std::runtime_error("the random generator failed");
  return urlsafe_b64encode(raw.value);
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  Iv iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("the random generator failed");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return encrypt_at(plaintext, iv, static_cast<std::uint64_t>(now.count()));
}

std::string Fernet::encrypt_at(std::string_view plaintext, const Iv& iv, std::uint64_t timestamp) const {
  std::string token;
  token.reserve(HEADER_SIZE + plaintext.size() + BLOCK_SIZE + MAC_SIZE);
  token += char(VERSION);
  // The timestamp goes in as 8 bytes, most significant first.
  for (int shift = 56; shift >= 0; shift -= 8) token += char((timestamp >> shift) & 0xFF);
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  auto ctx = new_cipher_ctx();
  // PKCS#7 padding adds 1 to 16 bytes, so one extra block is always enough; for example, 5
  // plaintext bytes give 16 ciphertext bytes and a 25+16+32 = 73-byte token.
  std::string cipher(plaintext.size() + BLOCK_SIZE, '\0');
  int len = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  cipher.resize(static_cast<std::size_t>(len + tail));
  token += cipher;

  // The MAC covers the header and the ciphertext, exactly the bytes that decrypt signs again.
  auto mac = hmac_sha256(signing_key_, token);
  token.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return urlsafe_b64encode(token);
}

std::string Fernet::decrypt(std::string_view token) const {
  auto data = urlsafe_b64decode(token);
  if (!data) throw InvalidToken("token is not url-safe base64");
  // The minimum is a header, one cipher block and a MAC, 25+16+32 = 73 bytes; shorter data cannot
  // hold a token.
  if (data->size() < HEADER_SIZE + BLOCK_SIZE + MAC_SIZE || (*data)[0] != char(VERSION))
    throw InvalidToken("token is too short or of an unknown version");
  std::string_view signed_part(data->data(), data->size() - MAC_SIZE);
  auto mac = hmac_sha256(signing_key_, signed_part);
  // Constant-time comparison; only a token whose tag matches goes on to decryption.
  if (CRYPTO_memcmp(mac.data(), data->data() + signed_part.size(), MAC_SIZE) != 0)
    throw InvalidToken("token signature does not match");

  std::string_view cipher = signed_part.substr(HEADER_SIZE);
  if (cipher.size() % BLOCK_SIZE != 0) throw InvalidToken("ciphertext is not a whole number of blocks");
  // The IV comes after the version byte and the 8 timestamp bytes.
  const auto* iv = bytes_of(signed_part) + 9;
  auto ctx = new_cipher_ctx();
  std::string plain(cipher.size() + BLOCK_SIZE, '\0');
  int len = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes_of(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    // A padding failure can leave partial plaintext in the buffer, so it is wiped before throwing.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw InvalidToken("token does not decrypt");
  }
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

}  // namespace ondrel::core
