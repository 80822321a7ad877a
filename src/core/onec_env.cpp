/*
 * Turns the host's discovery results into ordered JSON arrays of platform builds, infobases and
 * .hbk help files. Listing infobases reads each existing list file as bytes and decodes it, then
 * splits it into [section] blocks of key=value lines. Each section's Connect value is then parsed
 * by a PCRE2 pattern into lower-cased keys, and those keys decide whether the entry is a file or a
 * server infobase. The parameterless list functions use the host's own sources, while the others
 * take a DiscoverySources so a caller can supply its own trees. The compiled pattern is a
 * function-local static shared by every call.
 */
#include "core/onec_env.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

// The unsuffixed PCRE2 names used below, such as pcre2_compile and pcre2_match, map to the 8-bit
// (UTF-8) functions only when this width is defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "util/text_decode.h"

namespace ondrel::core {

namespace {

// A word of any script, optional blanks, "=", optional blanks, a double-quoted value.
constexpr std::string_view CONNECT_PAIR = R"re((\w+)\s*=\s*"([^"]*)")re";

// Lets unique_ptr release compiled PCRE2 code with the library's own free function.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
// Lets unique_ptr release match data with the library's own free function.
struct MatchDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiles CONNECT_PAIR once, on first use, with PCRE2_UTF and PCRE2_UCP so that \w and \s accept
// letters and spaces of any script. If compiling throws, the static stays uninitialised and the
// next call tries again.
const pcre2_code* connect_pattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(CONNECT_PAIR.data()), CONNECT_PAIR.size(),
                                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!compiled) throw std::logic_error("connection-string pattern does not compile");
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

// Returns the value of key, or an empty string when the key is absent, so callers cannot tell an
// absent key from an empty value.
std::string field(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace

// Binary mode hands the decoder the bytes exactly as stored, including any BOM and CR bytes.
std::string read_list_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read infobase list", path, std::error_code(errno, std::generic_category()));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // After the whole buffer is copied, only a hard read error on the input counts. An empty file
  // still yields an empty text.
  if (in.bad()) {
    throw fs::filesystem_error("cannot read infobase list", path, std::make_error_code(std::errc::io_error));
  }
  // Tries UTF-8 (with BOM), then windows-1251, and keeps the text of the first one that decodes.
  return util::decode_first(bytes.str(), {util::Encoding::utf8_sig, util::Encoding::cp1251}).text;
}

std::vector<ListSection> parse_list(std::string_view text) {
  std::vector<ListSection> sections;
  // Stays false until the first [section] appears, so key=value lines before it have no section to
  // go into.
  bool open = false;
  for (const std::string& raw : util::split_lines(text)) {
    const std::string line = util::trim(raw);
    if (line.empty()) continue;
    // A trimmed line wrapped in brackets starts a section, and its name is trimmed again. "[ Base
    // ]" becomes "Base", and "[]" gives an empty name.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({util::trim(std::string_view(line).substr(1, line.size() - 2)), {}});
      open = true;
      continue;
    }
    // Splits at the first '=' only, so values may themselves contain '='. "Connect=File="C:\b";"
    // gives the key Connect and the value File="C:\b";.
    const auto eq = line.find('=');
    if (!open || eq == std::string::npos) continue;
    // Assigning by key means that a key repeated within one section keeps its last value.
    sections.back().fields[util::trim(std::string_view(line).substr(0, eq))] =
        util::trim(std::string_view(line).substr(eq + 1));
  }
  return sections;
}

std::map<std::string, std::string> parse_connect(std::string_view connect) {
  std::map<std::string, std::string> pairs;
  const pcre2_code* pattern = connect_pattern();
  // Match data sized for the pattern's two capture groups is created once and reused on every
  // iteration.
  std::unique_ptr<pcre2_match_data, MatchDeleter> match(pcre2_match_data_create_from_pattern(pattern, nullptr));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(connect.data());
  PCRE2_SIZE offset = 0;
  // The offset may equal the text's size. A match attempt at the very end then finds nothing and
  // the loop ends.
  while (offset <= connect.size()) {
    const int rc = pcre2_match(pattern, subject, connect.size(), offset, 0, match.get(), nullptr);
    if (rc < 0) break;  // no further pair (or text that is not UTF-8: nothing to find)
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    // ovector[2..3] and ovector[4..5] are the byte bounds of groups 1 and 2, and both groups
    // always take part in a successful match.
    const std::string key(connect.substr(ovector[2], ovector[3] - ovector[2]));
    // Keys are lower-cased for lookup while values are kept verbatim. File="D:\b";Srvr="x" gives
    // {file: D:\b, srvr: x}.
    pairs[util::to_lower(key)] = std::string(connect.substr(ovector[4], ovector[5] - ovector[4]));
    offset = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;  // a match is never empty
  }
  return pairs;
}

json infobase_entry(const ListSection& section) {
  const std::string connect = field(section.fields, "Connect");
  const auto pairs = parse_connect(connect);
  std::string kind = "unknown";
  std::string target = connect;
  // File wins when both file and srvr are present. A server target joins srvr and ref with '/', so
  // Srvr="app";Ref="acc" gives "app/acc". With neither key, the raw Connect text is the target and
  // the kind stays unknown.
  if (pairs.contains("file")) {
    kind = "file";
    target = pairs.at("file");
  } else if (pairs.contains("srvr")) {
    kind = "server";
    target = pairs.at("srvr") + "/" + field(pairs, "ref");
  }
  json entry = json::object();
  entry["name"] = section.name;
  entry["kind"] = kind;
  entry["target"] = target;
  entry["srvr"] = field(pairs, "srvr");
  entry["ref"] = field(pairs, "ref");
  entry["file"] = field(pairs, "file");
  return entry;
}

json list_platforms(const DiscoverySources& sources) {
  json out = json::array();
  for (const auto& install : find_platforms(sources)) out.push_back(install.as_dict());
  return out;
}

json list_platforms() { return list_platforms(host_sources()); }

json list_infobases(const DiscoverySources& sources) {
  json out = json::array();
  std::set<std::string> seen;
  // An unreadable list file makes read_list_file throw, which ends the whole listing. Entries from
  // earlier files are not returned in that case.
  for (const auto& file : ibases_files(sources)) {
    for (const auto& section : parse_list(read_list_file(file))) {
      if (!seen.insert(section.name).second) continue;  // the first occurrence wins
      json entry = infobase_entry(section);
      // Records which list file the surviving entry came from.
      entry["source"] = file.string();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

json list_infobases() { return list_infobases(host_sources()); }

json list_hbk(const DiscoverySources& sources) {
  json out = json::array();
  for (const auto& path : find_hbk(std::nullopt, sources)) {
    json entry = json::object();
    entry["name"] = path.filename().string();
    entry["path"] = path.string();
    // fs::file_size throws for a file that is removed between the scan and this call.
    entry["size"] = fs::file_size(path);
    out.push_back(std::move(entry));
  }
  return out;
}

json list_hbk() { return list_hbk(host_sources()); }

}  // namespace ondrel::core
