/*
 * Turns one YAML document into a YamlValue tree by pulling libyaml events through a
 * recursive-descent Parser. node() dispatches on the current event to the alias, scalar, sequence
 * and mapping builders. Each builder consumes its own events with next(), so the event after the
 * node is current when it returns. Scalars get their type from resolve_plain or from an explicit
 * standard tag, and mappings apply merge keys and dict-style handling of repeated keys. The anchor
 * table, the running node count and the depth bound are shared state that stop recursive or
 * exploding aliases.
 */
#include "util/yaml_load.h"

#include <yaml.h>

#include <cmath>
#include <map>
#include <memory>

#include "util/py_format.h"
#include "util/quoted.h"
#include "util/yaml_resolve.h"

namespace ondrel::util {
namespace {

// Prefix of the standard YAML tags; a name after it, such as "int", selects a constructor.
constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";
// Aliases copy what they name; this bound stops a small file from expanding without end.
constexpr std::size_t MAX_NODES = 1'000'000;
// The limit on node() recursion depth, so deeply nested input fails with an error instead of
// exhausting the stack.
constexpr int MAX_DEPTH = 500;

std::string mark_text(const yaml_mark_t& mark) {
  // libyaml marks are zero-based, so one is added to show one-based line and column numbers.
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

bool same_key(const YamlValue& a, const YamlValue& b) {
  using Kind = YamlValue::Kind;
  // Bool, Int and Float keys compare by numeric value, so true, 1 and 1.0 count as the same key.
  // An overflowed integer matches no numeric key, not even an identical one.
  const auto numeric = [](const YamlValue& v) { return v.kind == Kind::Bool || v.kind == Kind::Int || v.kind == Kind::Float; };
  const auto number = [](const YamlValue& v) {
    return v.kind == Kind::Bool ? (v.boolean ? 1.0 : 0.0) : v.kind == Kind::Int ? static_cast<double>(v.integer) : v.real;
  };
  if (numeric(a) && numeric(b)) return !a.int_overflow && !b.int_overflow && number(a) == number(b);
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Str:
    // A string and a timestamp with the same text are different kinds, so they count as distinct
    // keys.
    case Kind::Timestamp: return a.text == b.text;
    default: return false;
  }
}

// Mapping assignment as a dict does it: a repeated key keeps its place and takes the new value.
void assign(std::vector<std::pair<YamlValue, YamlValue>>& entries, YamlValue key, YamlValue value) {
  // Example: the pairs a: 1, b: 2, a: 3 end up as a: 3 then b: 2.
  for (auto& entry : entries) {
    if (same_key(entry.first, key)) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

class Parser {
 public:
  Parser(std::string_view text, std::string source) : source_(std::move(source)) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // The input is always read as UTF-8.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  // Copying is disabled because the object owns libyaml's parser state and the current event.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }

  // Expects the event sequence stream start, document start, one node, document end, stream end.
  // An empty stream returns a default YamlValue, the same value construct gives a null scalar.
  YamlValue document() {
    expect(YAML_STREAM_START_EVENT);
    next();
    if (event_.type == YAML_STREAM_END_EVENT) return {};
    if (event_.type != YAML_DOCUMENT_START_EVENT) fail("expected the start of a document", event_.start_mark);
    next();
    // node() returns with the event after the root node current, which should be the document end.
    YamlValue root = node(0);
    expect(YAML_DOCUMENT_END_EVENT);
    next();
    // A second document in the same stream is an error rather than being ignored.
    if (event_.type != YAML_STREAM_END_EVENT) {
      fail("expected a single document in the stream, but found another document", event_.start_mark);
    }
    return root;
  }

 private:
  void next() {
    // has_event_ is cleared before parsing, so if parsing throws, the destructor does not delete
    // the same event twice.
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string message = source_ + ": ";
      if (parser_.context) message += std::string(parser_.context) + " at " + mark_text(parser_.context_mark) + ": ";
      message += parser_.problem ? parser_.problem : "invalid YAML";
      // Reader errors (bad bytes) have only a byte offset; other errors have a line and column.
      if (parser_.error == YAML_READER_ERROR) {
        message += " at byte " + std::to_string(parser_.problem_offset);
      } else {
        message += " at " + mark_text(parser_.problem_mark);
      }
      throw YamlLoadError(message);
    }
    has_event_ = true;
  }

  void expect(yaml_event_type_t type) {
    // Fetches the first event when none is held yet; later calls check the event the builders left
    // current.
    if (!has_event_) next();
    if (event_.type != type) fail("unexpected event", event_.start_mark);
  }

  [[noreturn]] void fail(const std::string& problem, const yaml_mark_t& mark) const {
    throw YamlLoadError(source_ + ": " + problem + " at " + mark_text(mark));
  }

  [[noreturn]] void unknown_tag(const std::string& tag, const yaml_mark_t& mark) const {
    std::string problem = "could not determine a constructor for the tag ";
    problem += quoted(tag);
    fail(problem, mark);
  }

  static std::string text_of(const yaml_char_t* value) {
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  }

  void count_node(const yaml_mark_t& mark) {
    // Every node built, and every node an alias copies, counts toward MAX_NODES.
    if (++nodes_ > MAX_NODES) fail("the document expands to too many nodes (alias expansion)", mark);
  }

  // Builds the node at the current event and leaves the event after it current.
  YamlValue node(int depth) {
    // Depth grows by one per nested item, key or value, so MAX_DEPTH bounds how deeply collections
    // nest.
    if (depth > MAX_DEPTH) fail("the document nests too deeply", event_.start_mark);
    count_node(event_.start_mark);
    switch (event_.type) {
      // fail() does not return, so the default branch needs no return value.
      case YAML_ALIAS_EVENT: return alias();
      case YAML_SCALAR_EVENT: return scalar();
      case YAML_SEQUENCE_START_EVENT: return sequence(depth);
      case YAML_MAPPING_START_EVENT: return mapping(depth);
      default: fail("expected a node", event_.start_mark);
    }
  }

  YamlValue alias() {
    const std::string name = text_of(event_.data.alias.anchor);
    const yaml_mark_t mark = event_.start_mark;
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) fail("found undefined alias " + quoted(name), mark);
    // A null entry means the anchor is still open: the alias sits inside the node it names.
    if (!it->second) fail("found recursive alias " + quoted(name), mark);
    // The alias is charged the full size of the copied subtree before the copy is made. For
    // example, an anchored list of three scalars adds 4 more nodes on top of the alias event's own
    // count.
    nodes_ += node_count(*it->second);
    if (nodes_ > MAX_NODES) fail("the document expands to too many nodes (alias expansion)", mark);
    // The alias becomes an independent deep copy of the anchored value, not a shared reference.
    YamlValue copy = *it->second;
    next();
    return copy;
  }

  static std::size_t node_count(const YamlValue& value) {
    std::size_t count = 1;
    // A node counts as 1, plus every item, and every key and value of a mapping.
    for (const auto& item : value.items) count += node_count(item);
    for (const auto& [key, item] : value.entries) count += node_count(key) + node_count(item);
    return count;
  }

  // Anchors are registered before their content so that an alias inside it is caught.
  std::string open_anchor(const yaml_char_t* anchor) {
    const std::string name = text_of(anchor);
    // An empty name means no anchor. Reusing a name replaces the earlier anchor, so later aliases
    // see the newest one.
    if (!name.empty()) anchors_[name] = nullptr;
    return name;
  }

  YamlValue close_anchor(const std::string& name, YamlValue value) {
    // A copy of the finished value is stored, so aliases see the node as it was when it closed.
    if (!name.empty()) anchors_[name] = std::make_shared<YamlValue>(value);
    return value;
  }

  YamlValue scalar() {
    const std::string anchor = open_anchor(event_.data.scalar.anchor);
    const std::string tag = text_of(event_.data.scalar.tag);
    // The value is copied by length rather than up to a terminator, so scalars containing NUL
    // bytes survive intact.
    const std::string text(reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length);
    const bool plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    const yaml_mark_t mark = event_.start_mark;
    YamlValue value;
    if (tag.empty() || tag == "!") {
      // An untagged scalar, or one tagged "!", is resolved only in plain style. Quoted and block
      // scalars are always strings, so 123 becomes Int while '123' stays Str.
      value = construct(plain ? resolve_plain(text) : YamlTag::Str, text, mark);
    } else if (tag.starts_with(TAG_PREFIX)) {
      value = construct_tagged(tag.substr(TAG_PREFIX.size()), text, mark);
    } else {
      unknown_tag(tag, mark);
    }
    // The anchor, tag and text were copied out before this call, because next() frees the event
    // that holds them.
    next();
    return close_anchor(anchor, std::move(value));
  }

  YamlValue construct_tagged(const std::string& name, const std::string& text, const yaml_mark_t& mark) {
    if (name == "str") return construct(YamlTag::Str, text, mark);
    if (name == "null") return construct(YamlTag::Null, text, mark);
    if (name == "bool") {
      static const std::map<std::string, bool> WORDS = {{"yes", true}, {"no", false}, {"true", true},
                                                        {"false", false}, {"on", true}, {"off", false}};
      std::string lower;
      // Matching ignores ASCII case, so True, YES and oFF are all accepted.
      for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      const auto it = WORDS.find(lower);
      if (it == WORDS.end()) fail("invalid boolean " + quoted(text), mark);
      YamlValue value;
      value.kind = YamlValue::Kind::Bool;
      value.boolean = it->second;
      return value;
    }
    if (name == "int") {
      // An explicit int tag accepts only text that plain resolution would already read as an
      // integer.
      if (resolve_plain(text) != YamlTag::Int) fail("invalid literal for int(): " + quoted(text), mark);
      return construct(YamlTag::Int, text, mark);
    }
    if (name == "float") {
      const YamlTag tag = resolve_plain(text);
      // An explicit float tag also accepts integer text, which is then built as a Float.
      if (tag != YamlTag::Float && tag != YamlTag::Int) fail("could not convert string to float: " + quoted(text), mark);
      return construct(YamlTag::Float, text, mark);
    }
    if (name == "timestamp") {
      if (resolve_plain(text) != YamlTag::Timestamp) fail("invalid timestamp " + quoted(text), mark);
      return construct(YamlTag::Timestamp, text, mark);
    }
    // Any other name under the standard prefix is rejected with its full tag.
    unknown_tag(std::string(TAG_PREFIX) + name, mark);
  }

  YamlValue construct(YamlTag tag, const std::string& text, const yaml_mark_t& mark) {
    YamlValue value;
    switch (tag) {
      case YamlTag::Null: break;
      case YamlTag::Bool:
        value.kind = YamlValue::Kind::Bool;
        value.boolean = yaml_bool_value(text);
        break;
      case YamlTag::Int:
        value.kind = YamlValue::Kind::Int;
        try {
          // An empty result means the number does not fit int64, so its text is kept and flagged
          // as overflowed.
          if (const auto number = yaml_int_value(text)) {
            value.integer = *number;
          } else {
            value.int_overflow = true;
            value.text = text;
          }
        } catch (const std::invalid_argument& e) {
          // A conversion error from yaml_int_value is re-raised as a YamlLoadError carrying the
          // scalar's position.
          fail(e.what(), mark);
        }
        break;
      case YamlTag::Float:
        value.kind = YamlValue::Kind::Float;
        value.real = yaml_float_value(text);
        break;
      case YamlTag::Timestamp:
        value.kind = YamlValue::Kind::Timestamp;
        value.text = text;
        break;
      case YamlTag::Str:
        value.kind = YamlValue::Kind::Str;
        value.text = text;
        break;
      // The merge and value tags have no scalar constructor; unknown_tag does not return, so
      // neither case falls through.
      case YamlTag::Merge: unknown_tag("tag:yaml.org,2002:merge", mark);
      case YamlTag::Value: unknown_tag("tag:yaml.org,2002:value", mark);
    }
    return value;
  }

  void check_collection_tag(const yaml_char_t* raw, std::string_view expected, const yaml_mark_t& mark) {
    const std::string tag = text_of(raw);
    // A collection may carry no tag, "!", or only its own standard tag (seq or map).
    if (tag.empty() || tag == "!" || tag == std::string(TAG_PREFIX) + std::string(expected)) return;
    unknown_tag(tag, mark);
  }

  YamlValue sequence(int depth) {
    const std::string anchor = open_anchor(event_.data.sequence_start.anchor);
    check_collection_tag(event_.data.sequence_start.tag, "seq", event_.start_mark);
    next();
    YamlValue value;
    value.kind = YamlValue::Kind::Seq;
    while (event_.type != YAML_SEQUENCE_END_EVENT) value.items.push_back(node(depth + 1));
    next();
    return close_anchor(anchor, std::move(value));
  }

  YamlValue mapping(int depth) {
    const std::string anchor = open_anchor(event_.data.mapping_start.anchor);
    check_collection_tag(event_.data.mapping_start.tag, "map", event_.start_mark);
    next();
    // Merged entries are assigned first and the mapping's own entries second. Own keys therefore
    // override merged ones, but a key keeps the position where it first appeared. Example: "<<:
    // {a: 1, b: 2}" followed by "b: 3" gives a: 1, b: 3.
    std::vector<std::pair<YamlValue, YamlValue>> merged;
    std::vector<std::pair<YamlValue, YamlValue>> own;
    while (event_.type != YAML_MAPPING_END_EVENT) {
      const yaml_mark_t key_mark = event_.start_mark;
      // Only a plain, untagged, unanchored "<<" is a merge key; a quoted "<<" is an ordinary
      // string key.
      if (is_merge_key()) {
        next();
        merge_into(merged, node(depth + 1), key_mark);
        continue;
      }
      YamlValue key = is_value_key() ? value_key() : node(depth + 1);
      // A sequence or mapping as a key is rejected, because same_key cannot compare such keys.
      if (key.kind == YamlValue::Kind::Seq || key.kind == YamlValue::Kind::Map) fail("found unhashable key", key_mark);
      YamlValue item = node(depth + 1);
      own.emplace_back(std::move(key), std::move(item));
    }
    next();
    YamlValue value;
    value.kind = YamlValue::Kind::Map;
    for (auto& [key, item] : merged) assign(value.entries, std::move(key), std::move(item));
    for (auto& [key, item] : own) assign(value.entries, std::move(key), std::move(item));
    return close_anchor(anchor, std::move(value));
  }

  bool is_plain_untagged_scalar(std::string_view text) const {
    if (event_.type != YAML_SCALAR_EVENT || event_.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    const std::string tag = text_of(event_.data.scalar.tag);
    return (tag.empty() || tag == "!") && event_.data.scalar.anchor == nullptr &&
           std::string_view(reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length) == text;
  }
  bool is_merge_key() const { return is_plain_untagged_scalar("<<"); }
  bool is_value_key() const { return is_plain_untagged_scalar("="); }

  // The "=" key reads as the text "=".
  YamlValue value_key() {
    YamlValue key;
    key.kind = YamlValue::Kind::Str;
    key.text = "=";
    // Consumes the "=" scalar's event, as node() would.
    next();
    return key;
  }

  // "<<: mapping" or "<<: [mappings]": their entries come before the mapping's own, the first
  // mapping of a list winning over later ones.
  void merge_into(std::vector<std::pair<YamlValue, YamlValue>>& merged, const YamlValue& source,
                  const yaml_mark_t& mark) {
    if (source.kind == YamlValue::Kind::Map) {
      // A mapping with several "<<" keys appends each source in turn, so a later merge overrides
      // an earlier one.
      for (const auto& entry : source.entries) merged.push_back(entry);
      return;
    }
    if (source.kind != YamlValue::Kind::Seq) fail("expected a mapping or list of mappings for merging", mark);
    // Mappings are walked last to first, so the first mapping is assigned last and its values win.
    // Example: "<<: [{a: 1}, {a: 2, b: 3}]" pushes a: 2, b: 3, a: 1, which gives a: 1 then b: 3.
    for (auto it = source.items.rbegin(); it != source.items.rend(); ++it) {
      if (it->kind != YamlValue::Kind::Map) fail("expected a mapping for merging", mark);
      for (const auto& entry : it->entries) merged.push_back(entry);
    }
  }

  // Label placed at the start of every error message.
  std::string source_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  // Anchor name mapped to its finished value, or to null while the anchored node is still being
  // built.
  std::map<std::string, std::shared_ptr<YamlValue>> anchors_;
  // Running node total for the whole document, including nodes copied by aliases.
  std::size_t nodes_ = 0;
};

}  // namespace

const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    // Only string keys match, so an integer key 1 is not found by the lookup "1".
    if (k.kind == Kind::Str && k.text == key) return &v;
  }
  return nullptr;
}

bool YamlValue::truth() const {
  switch (kind) {
    case Kind::Null: return false;
    case Kind::Bool: return boolean;
    // An overflowed integer is never zero, so it is always true.
    case Kind::Int: return int_overflow || integer != 0;
    case Kind::Float: return real != 0.0;
    case Kind::Str: return !text.empty();
    case Kind::Timestamp: return true;
    case Kind::Seq: return !items.empty();
    case Kind::Map: return !entries.empty();
  }
  return false;
}

std::string YamlValue::str() const {
  switch (kind) {
    case Kind::Null: return "None";
    case Kind::Bool: return boolean ? "True" : "False";
    case Kind::Int: {
      if (!int_overflow) return std::to_string(integer);
      // The digits as written, without underscores or a plus sign (decimal forms only).
      std::string digits;
      // Stripping underscores and plus signs turns, for example, "+1_000_000_000_000_000_000_000"
      // into its bare digits.
      for (char c : text) {
        if (c != '_' && c != '+') digits += c;
      }
      return digits;
    }
    case Kind::Float:
      // NaN and infinity are handled here because float_repr does not accept them.
      if (std::isnan(real)) return "nan";
      if (std::isinf(real)) return real > 0 ? "inf" : "-inf";
      return float_repr(real);
    case Kind::Str:
    case Kind::Timestamp: return text;
    case Kind::Seq: {
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        // Items use repr(), so strings inside a list appear quoted, as in ['a', 1].
        out += items[i].repr();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "{";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += entries[i].first.repr();
        out += ": ";
        out += entries[i].second.repr();
      }
      return out + "}";
    }
  }
  return {};
}

// Only strings get quotes; a timestamp shows its text unquoted.
std::string YamlValue::repr() const { return kind == Kind::Str ? quoted(text) : str(); }

std::string YamlValue::type_name() const {
  switch (kind) {
    case Kind::Null: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    // The date form "YYYY-MM-DD" is exactly 10 characters, so any longer timestamp text is named
    // as a datetime.
    case Kind::Timestamp: return text.size() > 10 ? "datetime.datetime" : "datetime.date";
    case Kind::Seq: return "list";
    case Kind::Map: return "dict";
  }
  return "object";
}

// The Parser is temporary and reads text only during this call, so the caller's text needs to live
// only that long.
YamlValue load_yaml(std::string_view text, const std::string& source) { return Parser(text, source).document(); }

}  // namespace ondrel::util
