#include "util/yaml_output.h"

#include <yaml.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "util/py_format.h"
#include "util/utf8.h"
#include "util/yaml_resolve.h"

namespace ondrel::util {
namespace {

yaml_char_t* chars(const char* text) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text)); }

// Line breaks that a literal block would not carry through unchanged (a reader folds CR LF and
// CR into LF); text holding them goes double-quoted, where they are escaped.
bool has_foreign_break(const std::string& text) {
  return text.find('\r') != std::string::npos || text.find("\xC2\x85") != std::string::npos ||
         text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos;
}

// libyaml escapes characters beyond the BMP and tabs inside block scalars although a reader
// takes them as they are. Such characters travel through the emitter as private-use stand-ins
// that the document does not use, and are put back into the finished text.
class StandIns {
 public:
  // Prepares stand-ins when the document holds any character that needs one.
  void prepare(const json& document) {
    collect(document);
    active_ = needed_;
  }

  // The text as given to the emitter; `in_block` marks text meant for a literal block.
  std::string shield(const std::string& text, bool in_block) {
    if (!active_) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t cp = decode_utf8(text, pos);
      if (cp >= 0x10000 || (cp == '\t' && in_block)) {
        if (const char32_t stand_in = stand_in_for(cp)) {
          append_utf8(out, stand_in);
          continue;
        }
      }
      out.append(text, start, pos - start);
    }
    return out;
  }

  // The emitted text with every stand-in replaced by its original character.
  std::string restore(std::string text) const {
    if (originals_.empty()) return text;
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      const char32_t cp = decode_utf8(text, pos);
      const auto it = cp >= FIRST && cp <= LAST ? originals_.find(cp) : originals_.end();
      if (it != originals_.end()) {
        append_utf8(out, it->second);
      } else {
        out.append(text, start, pos - start);
      }
    }
    return out;
  }

 private:
  static constexpr char32_t FIRST = 0xE000;
  static constexpr char32_t LAST = 0xF8FF;

  void collect(const json& value) {
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        scan(key);
        collect(item);
      }
    } else if (value.is_array()) {
      for (const auto& item : value) collect(item);
    } else if (value.is_string()) {
      scan(value.get_ref<const std::string&>());
    }
  }

  void scan(const std::string& text) {
    bool multi_line = false;
    bool tab = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0xF0) needed_ = true;
      if (byte == '\n') multi_line = true;
      if (byte == '\t') tab = true;
      if (byte == 0xEE || byte == 0xEF) {
        std::size_t pos = i;
        const char32_t cp = decode_utf8(text, pos);
        if (cp >= FIRST && cp <= LAST) used_.insert(cp);
      }
    }
    if (multi_line && tab) needed_ = true;
  }

  char32_t stand_in_for(char32_t original) {
    if (const auto it = stand_ins_.find(original); it != stand_ins_.end()) return it->second;
    while (next_ <= LAST && used_.contains(next_)) ++next_;
    if (next_ > LAST) return 0;
    const char32_t stand_in = next_++;
    stand_ins_.emplace(original, stand_in);
    originals_.emplace(stand_in, original);
    return stand_in;
  }

  bool needed_ = false;
  bool active_ = false;
  std::set<char32_t> used_;
  std::map<char32_t, char32_t> stand_ins_;
  std::map<char32_t, char32_t> originals_;
  char32_t next_ = FIRST;
};

class Emitter {
 public:
  Emitter() {
    if (!yaml_emitter_initialize(&emitter_)) throw std::runtime_error("YAML emitter: out of memory");
    yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
    yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
  ~Emitter() { yaml_emitter_delete(&emitter_); }

  std::string document(const json& value) {
    stand_ins_.prepare(value);
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(value);
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    yaml_emitter_flush(&emitter_);
    // A block scalar that keeps its trailing line breaks makes the emitter close the document
    // with "..."; the end of the text closes it just as well.
    if (out_.ends_with("\n...\n")) out_.resize(out_.size() - 4);
    return stand_ins_.restore(std::move(out_));
  }

 private:
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // The emitter takes over the event and frees it, also when it fails.
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) {
      throw std::runtime_error(std::string("YAML emitter: ") + (emitter_.problem ? emitter_.problem : "failed"));
    }
  }

  void node(const json& value) {
    switch (value.type()) {
      case json::value_t::object: mapping(value); break;
      case json::value_t::array: sequence(value); break;
      case json::value_t::string: string(value.get_ref<const std::string&>()); break;
      case json::value_t::boolean: plain(value.get<bool>() ? "true" : "false"); break;
      case json::value_t::number_integer: plain(std::to_string(value.get<std::int64_t>())); break;
      case json::value_t::number_unsigned: plain(std::to_string(value.get<std::uint64_t>())); break;
      case json::value_t::number_float: plain(float_text(value.get<double>())); break;
      case json::value_t::binary: string("<binary>"); break;
      case json::value_t::null:
      case json::value_t::discarded: plain("null"); break;
    }
  }

  void mapping(const json& value) {
    yaml_event_t event;
    const auto style = value.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, style);
    emit(event);
    for (const auto& [key, item] : value.items()) {
      string(key);
      node(item);
    }
    yaml_mapping_end_event_initialize(&event);
    emit(event);
  }

  void sequence(const json& value) {
    yaml_event_t event;
    const auto style = value.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
    yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, style);
    emit(event);
    for (const auto& item : value) node(item);
    yaml_sequence_end_event_initialize(&event);
    emit(event);
  }

  // A non-text scalar whose plain form resolves to its own type.
  void plain(const std::string& text) { scalar(text, true, YAML_PLAIN_SCALAR_STYLE); }

  // Text: plain only when it cannot read back as anything else; multi-line text as a literal
  // block, which the emitter turns into a quoted scalar wherever a block cannot hold it.
  void string(const std::string& raw) {
    const std::string text = sanitize_utf8(raw);
    if (text.empty() || plain_is_ambiguous(text)) {
      scalar(text, false, YAML_ANY_SCALAR_STYLE);
    } else if (text.find('\n') != std::string::npos && !has_foreign_break(text)) {
      scalar(stand_ins_.shield(text, true), true, YAML_LITERAL_SCALAR_STYLE);
    } else if (has_foreign_break(text)) {
      scalar(stand_ins_.shield(text, false), true, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    } else {
      scalar(stand_ins_.shield(text, false), true, YAML_ANY_SCALAR_STYLE);
    }
  }

  void scalar(const std::string& text, bool plain_allowed, yaml_scalar_style_t style) {
    yaml_event_t event;
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr, chars(text.c_str()), static_cast<int>(text.size()),
                                      plain_allowed ? 1 : 0, 1, style)) {
      throw std::runtime_error("YAML emitter: invalid scalar");
    }
    emit(event);
  }

  // Floats as a YAML 1.1 reader expects them: always with a point before any exponent.
  static std::string float_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    std::string text = float_repr(value);
    const std::size_t e = text.find('e');
    if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
    return text;
  }

  StandIns stand_ins_;
  yaml_emitter_t emitter_{};
  std::string out_;
};

}  // namespace

std::string to_yaml(const json& value) { return Emitter().document(value); }

std::string make_result(const json& data) {
  if (data.is_null()) return to_yaml(json::object());
  if (!data.is_object()) throw std::invalid_argument("a tool result must be a mapping");
  return to_yaml(data);
}

std::string ok(const json& data) {
  json result = json::object();
  result["status"] = "ok";
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) result[key] = value;
  } else if (!data.is_null()) {
    throw std::invalid_argument("ok() takes a mapping");
  }
  return make_result(result);
}

std::string error(const std::string& message, const json& data) {
  json result = json::object();
  result["status"] = "error";
  result["error"] = message;
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) result[key] = value;
  } else if (!data.is_null()) {
    throw std::invalid_argument("error() takes a mapping");
  }
  return make_result(result);
}

}  // namespace ondrel::util
