// Fernet tokens against the published test vectors, plus key and base64 handling.
#include "core/fernet.h"

#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ondrel::core {
namespace {

// Fixed absolute directory for the vector files. load_vectors throws if a file is missing, so the
// test errors instead of passing empty.
const std::string VECTORS = "/work/shared/testdata/fernet/";

nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(VECTORS + name);
  if (!in) throw std::runtime_error("missing vector file " + VECTORS + name);
  return nlohmann::json::parse(in);
}

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
std::uint64_t parse_time(const std::string& text) {
  // Parses the first 19 characters as UTC fields, then removes the offset. For
  // "1985-10-26T01:20:00-07:00", sign is -1 and minutes is 420, so 25200 seconds are added, giving
  // 08:20 UTC.
  std::tm tm{};
  std::istringstream in(text.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) throw std::runtime_error("bad time " + text);
  std::int64_t seconds = timegm(&tm);
  std::string offset = text.substr(19);
  int sign = offset[0] == '-' ? -1 : 1;
  int minutes = std::stoi(offset.substr(1, 2)) * 60 + std::stoi(offset.substr(4, 2));
  return static_cast<std::uint64_t>(seconds - sign * minutes * 60);
}

TEST(FernetVectors, GenerateGivesTheToken) {
  for (const auto& v : load_vectors("generate.json")) {
    // A fixed IV and time make encryption deterministic, so encrypt_at must reproduce the vector
    // token exactly.
    Fernet::Iv iv{};
    // The vector stores the IV as an array of byte numbers.
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.encrypt_at(v["src"].get<std::string>(), iv, parse_time(v["now"])), v["token"].get<std::string>());
  }
}

TEST(FernetVectors, VerifyGivesTheSource) {
  for (const auto& v : load_vectors("verify.json")) {
    Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.decrypt(v["token"].get<std::string>()), v["src"].get<std::string>());
  }
}

// The store never checks a token's age, so the two vectors that are invalid only because of
// their timestamp (expired TTL, far-future clock skew) are authentic tokens to us and decrypt.
TEST(FernetVectors, InvalidTokensAreRefusedExceptTimeOnlyCases) {
  // The final counts pin the vector file to eight cases: two time-only and six refused.
  int refused = 0, time_only = 0;
  for (const auto& v : load_vectors("invalid.json")) {
    Fernet f(v["secret"].get<std::string>());
    std::string desc = v["desc"];
    std::string token = v["token"];
    // Time-only cases are recognised by words in their description.
    bool time_case = desc.find("TTL") != std::string::npos || desc.find("clock skew") != std::string::npos;
    if (time_case) {
      EXPECT_NO_THROW(f.decrypt(token)) << desc;
      ++time_only;
    } else {
      EXPECT_THROW(f.decrypt(token), InvalidToken) << desc;
      ++refused;
    }
  }
  EXPECT_EQ(time_only, 2);
  EXPECT_EQ(refused, 6);
}

TEST(Fernet, RoundTripAndFreshIv) {
  Fernet f(Fernet::generate_key());
  std::string text = "{\"version\": 1, \"profiles\": {}}";
  std::string a = f.encrypt(text), b = f.encrypt(text);
  // Each encrypt draws a fresh IV, so the same text gives different tokens.
  EXPECT_NE(a, b);
  EXPECT_EQ(f.decrypt(a), text);
  EXPECT_EQ(f.decrypt(f.encrypt("")), "");
  std::string binary(1000, '\0');
  // Since 7 is coprime to 256, i*7 cycles through every byte value, including NUL, across the 1000
  // bytes.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 7);
  EXPECT_EQ(f.decrypt(f.encrypt(binary)), binary);
}

TEST(Fernet, WrongKeyAndTamperingAreRefused) {
  Fernet f(Fernet::generate_key()), other(Fernet::generate_key());
  std::string token = f.encrypt("secret text");
  EXPECT_THROW(other.decrypt(token), InvalidToken);
  // Checks the first character, an early one, the middle and one near the end. Swapping with A or
  // B always changes the character.
  for (std::size_t pos : {std::size_t{0}, std::size_t{5}, token.size() / 2, token.size() - 3}) {
    std::string t = token;
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    EXPECT_THROW(f.decrypt(t), InvalidToken) << pos;
  }
  EXPECT_THROW(f.decrypt(""), InvalidToken);
  // A trailing newline is refused on tokens, although keys accept one.
  EXPECT_THROW(f.decrypt(token + "\n"), InvalidToken);
  EXPECT_THROW(f.decrypt(token.substr(0, token.size() - 4)), InvalidToken);
}

TEST(Fernet, KeyText) {
  std::string key = Fernet::generate_key();
  // 32 key bytes encode to 44 characters ending in one '='.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_NE(Fernet::generate_key(), key);
  EXPECT_NO_THROW(Fernet(key + "\n"));
  // The bad keys cover empty, too short, one character short, non-url-safe '+', and keys that
  // decode to 31 or 33 bytes instead of 32.
  for (const std::string& bad : {std::string(""), std::string("short"), key.substr(0, 43), std::string(44, '+'),
                                urlsafe_b64encode(std::string(31, 'x')), urlsafe_b64encode(std::string(33, 'x'))})
    EXPECT_THROW(Fernet{bad}, InvalidFernetKey) << bad;
}

TEST(Base64, UrlSafeRoundTripAndStrictness) {
  for (std::size_t n = 0; n < 10; ++n) {
    // 0xfb bytes produce the 6-bit groups 62 and 63, which are the '+' and '/' positions in
    // standard base64. Lengths 0 to 9 cover every padding case.
    std::string bytes(n, '\xfb');
    auto text = urlsafe_b64encode(bytes);
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(urlsafe_b64decode(text), bytes);
  }
  EXPECT_EQ(urlsafe_b64encode("hello"), "aGVsbG8=");
  // Decoding is strict: padding is required, and whitespace, standard-alphabet characters and
  // excess padding are all refused.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG+=", "a===", "aGVsbG9=" /* non-zero pad bits */})
    EXPECT_EQ(urlsafe_b64decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace ondrel::core
