// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding): an encoder and a strict
// decoder that accepts nothing but canonical, padded text — no blanks, no line breaks, no
// URL-safe letters — and says why it refused.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondrel::util {

// Text that is not strict standard base64; what() is a short reason ("length 5 is not a multiple of 4").
class Base64Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The padded standard base64 text of the bytes.
std::string encode_base64(std::string_view bytes);

// The bytes of strict, padded standard base64 text (the empty text gives no bytes); Base64Error otherwise.
std::string decode_base64_strict(std::string_view text);

}  // namespace ondrel::util
