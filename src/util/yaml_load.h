// Reading YAML the way a YAML 1.1 safe loader does: plain data only (null, bool, int, float,
// text, timestamp, list, mapping), implicit types resolved from plain scalars, aliases and
// merge keys applied. Used for the settings file and the configuration files the system reads.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::util {

// A syntax or construction error; what() holds the parser's message with line and column.
class YamlLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct YamlValue {
  enum class Kind { Null, Bool, Int, Float, Str, Timestamp, Seq, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  bool int_overflow = false;  // an Int beyond 64 bits; `text` holds its digits as written
  double real = 0.0;
  std::string text;           // Str: the text; Timestamp and oversized Int: the scalar as written
  std::vector<YamlValue> items;
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // Map: unique keys in first-seen order

  bool is_null() const { return kind == Kind::Null; }
  // The value under a text key of a mapping, or nullptr.
  const YamlValue* find(std::string_view key) const;
  // Python's bool(): null, false, 0, 0.0, "" and empty containers are false.
  bool truth() const;
  // Python's str() of the constructed value ("None", "True", "8772", "['a', 'b']", ...).
  std::string str() const;
  // Python's repr() of the constructed value (texts in quoted form).
  std::string repr() const;
  // Python's type name of the constructed value ("NoneType", "list", "datetime.date", ...).
  std::string type_name() const;
};

// Parses one YAML document; an empty stream gives Null. Throws YamlLoadError. `source` names
// the text in messages.
YamlValue load_yaml(std::string_view text, const std::string& source);

}  // namespace ondrel::util
