/*
 * Encodes bytes to padded standard base64 and decodes only strict padded text, both through
 * ALPHABET and its reverse table VALUES, built at compile time. The decoder checks padding,
 * letters and length before it converts anything, six bits at a time.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

#include "util/quoted.h"

namespace ondrel::util {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

// Every byte outside the alphabet, '=' included, maps to INVALID, and each alphabet letter maps to
// its index.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(ALPHABET[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> VALUES = make_values();

[[noreturn]] void refuse_character(std::string_view text, std::size_t pos) {
  throw Base64Error("character " + quoted(text.substr(pos, 1)) + " at position " + std::to_string(pos) +
                    " is not in the base64 alphabet");
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Four characters are reserved per started group of three bytes: for 4 bytes, (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += rest == 2 ? ALPHABET[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string decode_base64_strict(std::string_view text) {
  // Padding first: '=' may only close the text, once or twice, and the length must come out whole.
  std::size_t data_end = text.size();
  while (data_end > 0 && text.size() - data_end < 2 && text[data_end - 1] == '=') --data_end;
  for (std::size_t pos = 0; pos < data_end; ++pos) {
    if (text[pos] == '=') throw Base64Error("padding '=' inside the data at position " + std::to_string(pos));
    if (VALUES[static_cast<unsigned char>(text[pos])] == INVALID) refuse_character(text, pos);
  }
  // Checked after the characters, so a bad letter is reported ahead of a bad length.
  if (text.size() % 4 != 0) {
    throw Base64Error("padded length must be a multiple of 4, got " + std::to_string(text.size()));
  }

  std::string out;
  out.reserve(data_end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t pos = 0; pos < data_end; ++pos) {
    // Masking to 24 bits keeps acc from overflowing, and a byte is emitted whenever 8 bits are
    // pending. For "QQ==", Q is 16: acc becomes 16, then 1040 with 12 bits, and 1040 >> 4 gives
    // byte 65.
    acc = (acc << 6 | VALUES[static_cast<unsigned char>(text[pos])]) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace ondrel::util
