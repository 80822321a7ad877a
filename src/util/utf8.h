// UTF-8 decoding shared by the text writers (YAML, JSON, quoted form): one code point at a
// time, with invalid sequences reported instead of guessed.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel::util {

// Marks an invalid byte in decode_utf8's result.
inline constexpr char32_t INVALID_UTF8 = 0xFFFFFFFF;

// Decodes the code point at text[pos] and advances pos past it; on an invalid or truncated
// sequence (overlong forms and surrogates included) returns INVALID_UTF8 and advances one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view text);

}  // namespace ondrel::util
