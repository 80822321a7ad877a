// Shared pieces of the platform stand-in: settings, logs, the infobase state file, text helpers.
#include "emulator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <sstream>

namespace emu {

namespace {

// Only an unset variable falls back. A variable set to an empty string still overrides the file
// value.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

const char* BASE64_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters. A final one or two bytes are padded with '=' to four
// characters, so "M" encodes to two characters plus "==", and "Ma" to three characters plus "=".
std::string base64_encode(const std::string& data) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += BASE64_CHARS[(n >> shift) & 63];
    }
    if (i < data.size()) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += BASE64_CHARS[(n >> 18) & 63];
        out += BASE64_CHARS[(n >> 12) & 63];
        out += i + 1 < data.size() ? BASE64_CHARS[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Characters outside the alphabet, such as newlines and '=', are skipped. Each accepted character
// adds 6 bits, and a byte is emitted as soon as 8 bits are available. Fewer than 8 bits left over
// at the end produce nothing.
std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const char* pos = std::strchr(BASE64_CHARS, c);
        // strchr also finds the string's terminating '\0', so '\0' is excluded explicitly.
        if (c == '=' || c == '\0' || pos == nullptr) continue;
        buffer = (buffer << 6) | static_cast<unsigned>(pos - BASE64_CHARS);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Configuration.xml of a new infobase: a MetaDataObject root holding Configuration, which is the
// shape /LoadConfigFromFiles requires.
const char* EMPTY_CONFIGURATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MetaDataObject xmlns=\"urn:onec-emulator:metadata\" version=\"2.18\">\n"
    "\t<Configuration>\n"
    "\t\t<Properties>\n"
    "\t\t\t<Name>Configuration</Name>\n"
    "\t\t</Properties>\n"
    "\t\t<ChildObjects/>\n"
    "\t</Configuration>\n"
    "</MetaDataObject>\n";

}  // namespace

// Reads emulator.json next to the program. A missing or unparsable file counts as an empty object.
// Each environment variable overrides its key, and a text key whose file value is not a string
// counts as empty.
Settings load_settings(const fs::path& program_dir) {
    Settings s;
    Json file = Json::object();
    std::error_code ec;
    fs::path side = program_dir / "emulator.json";
    if (fs::is_regular_file(side, ec)) {
        try {
            file = Json::parse(read_file(side));
        } catch (const std::exception&) {
            file = Json::object();
        }
    }
    auto text = [&](const char* key) { return file.contains(key) && file[key].is_string() ? file[key].get<std::string>() : ""; };
    s.server_root = env_or("ONEC_EMU_SERVER_ROOT", text("server_root"));
    s.clusters = env_or("ONEC_EMU_CLUSTERS", text("clusters"));
    s.delay_match = env_or("ONEC_EMU_DELAY_MATCH", text("delay_match"));
    s.trace = env_or("ONEC_EMU_TRACE", text("trace"));
    // A numeric setting is read from the file as its JSON text, for example 1.5 gives "1.5", and
    // is then converted with strtod. When neither source gives a value, the Settings default
    // stays.
    std::string delay = env_or("ONEC_EMU_DELAY", file.contains("delay") ? file["delay"].dump() : "");
    if (!delay.empty()) s.delay = std::strtod(delay.c_str(), nullptr);
    std::string wait = env_or("ONEC_EMU_LOCK_WAIT", file.contains("lock_wait") ? file["lock_wait"].dump() : "");
    if (!wait.empty()) s.lock_wait = std::strtod(wait.c_str(), nullptr);
    return s;
}

// Each line is written followed by '\n'. Without a path the text goes to stdout without the byte
// order mark. With a path the file is truncated and the mark is written first when `bom` is set.
// Returns false if the file cannot be opened or written.
bool OutLog::flush(const std::optional<fs::path>& path, bool bom) const {
    std::string text = bom ? "\xEF\xBB\xBF" : "";
    for (const auto& l : lines_) text += l + "\n";
    if (!path) {
        fwrite(text.data() + (bom ? 3 : 0), 1, text.size() - (bom ? 3 : 0), stdout);
        return true;
    }
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    return static_cast<bool>(out);
}

// --- files and text ---

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void write_file(const fs::path& path, const std::string& data) {
    std::error_code ec;
    // Parent directories are created first, and their errors are ignored here: if they could not
    // be made, opening the file fails and that is what gets reported.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !(out << data) || !out.flush()) throw Failure("cannot write " + path.string());
}

// Writes to a sibling file named with this process's id, then renames it over the target. Readers
// see either the old contents or the new, and two processes do not share a temporary name.
void write_file_atomic(const fs::path& path, const std::string& data) {
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(getpid());
    write_file(tmp, data);
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) throw Failure("cannot replace " + path.string() + ": " + ec.message());
}

// Keys are paths relative to root with '/' separators, and only regular files are included.
FileSet read_tree(const fs::path& root) {
    FileSet files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
    return files;
}

// Empty pieces are kept and the result is never empty: "a//b" gives ["a", "", "b"], and "" gives
// [""].
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Strips spaces, tabs, CR and LF from both ends; all-blank text gives "".
std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// Compares byte by byte with tolower, so strings of different byte length never match.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Decodes by the lead byte's bit pattern; for example, 0xD0 matches 110xxxxx and starts a two-byte
// sequence. A byte that is not a valid lead byte becomes one code point of its own value. A
// sequence cut off at the end is built from the bytes present.
std::u32string to_u32(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += static_cast<size_t>(len);
    }
    return out;
}

// Chooses one to four bytes by the code point's range and puts 6 bits in each continuation byte.
std::string to_utf8(const std::u32string& text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Lowercases only ASCII A–Z, the Cyrillic capitals U+0410–U+042F and Ё; everything else is
// unchanged. Keywords, user names and infobase names are compared in this form.
std::string lower_utf8(const std::string& text) {
    std::u32string u = to_u32(text);
    for (auto& c : u) {
        if (c >= U'A' && c <= U'Z') c += 32;
        else if (c >= 0x410 && c <= 0x42F) c += 0x20;
        else if (c == 0x401) c = 0x451;
    }
    return to_utf8(u);
}

// Checks only that each lead byte has a known pattern, that the sequence fits in the string, and
// that each continuation byte has the form 10xxxxxx.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + static_cast<size_t>(len) > s.size()) return false;
        for (int k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

// A 64-bit hash that XORs in each byte and then multiplies, printed as 16 lowercase hex digits.
// Dump bookkeeping compares these values to find changed files.
std::string hash_hex(const std::string& data) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// --- state ---

FileSet files_from_json(const Json& files) {
    FileSet out;
    for (const auto& [path, value] : files.items()) {
        // A string entry is the file's text, and any other entry is read through its "base64"
        // member. This is the inverse of files_to_json.
        out[path] = value.is_string() ? value.get<std::string>() : base64_decode(value.value("base64", ""));
    }
    return out;
}

Json files_to_json(const FileSet& files) {
    Json out = Json::object();
    for (const auto& [path, data] : files) {
        // Valid UTF-8 is stored as a plain JSON string. Other bytes are stored as {"base64": ...},
        // which JSON strings could not carry.
        if (valid_utf8(data)) out[path] = data;
        else out[path] = Json{{"base64", base64_encode(data)}};
    }
    return out;
}

// A new infobase has no users, which lets anyone connect, an applied empty configuration, no
// extensions and no data.
Json new_state(const std::string& locale) {
    return Json{{"format", STATE_FORMAT},
                {"locale", locale},
                {"name", ""},
                {"users", Json::array()},
                {"config", {{"applied", true}, {"files", {{"Configuration.xml", EMPTY_CONFIGURATION}}}}},
                {"extensions", Json::array()},
                {"data", Json::object()}};
}

void check_state(const Json& state, const std::string& where) {
    if (!state.is_object() || state.value("format", "") != STATE_FORMAT)
        throw Failure("not an infobase of this platform: " + where);
}

// The file must exist, parse as JSON and carry the expected format. Missing "users", "extensions"
// or "data" are filled with empty values so later code can index them.
Json load_state(const fs::path& dir) {
    fs::path file = dir / BASE_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw Failure("infobase not found: " + dir.string() + " has no " + BASE_FILE);
    Json state;
    try {
        state = Json::parse(read_file(file));
    } catch (const Json::exception&) {
        throw Failure("infobase file is damaged: " + file.string());
    }
    check_state(state, file.string());
    for (const char* key : {"users", "extensions"})
        if (!state.contains(key)) state[key] = Json::array();
    if (!state.contains("data")) state["data"] = Json::object();
    return state;
}

void save_state(const fs::path& dir, const Json& state) {
    write_file_atomic(dir / BASE_FILE, state.dump(2) + "\n");
}

// Returns the first extension whose name matches exactly. The pointer refers into
// state["extensions"] and is valid only until that array changes.
Json* find_extension(Json& state, const std::string& name) {
    for (auto& ext : state["extensions"])
        if (ext.value("name", "") == name) return &ext;
    return nullptr;
}

// A new extension starts unapplied, with a Configuration.xml carrying its name, purpose and
// prefix.
Json empty_extension(const std::string& name, const std::string& purpose, const std::string& prefix) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<MetaDataObject xmlns=\"urn:onec-emulator:metadata\" version=\"2.18\">\n"
        "\t<Configuration>\n"
        "\t\t<Properties>\n"
        "\t\t\t<Name>" + name + "</Name>\n"
        "\t\t\t<ConfigurationExtensionPurpose>" + purpose + "</ConfigurationExtensionPurpose>\n"
        "\t\t\t<NamePrefix>" + prefix + "</NamePrefix>\n"
        "\t\t</Properties>\n"
        "\t</Configuration>\n"
        "</MetaDataObject>\n";
    return Json{{"name", name}, {"purpose", purpose}, {"name_prefix", prefix}, {"applied", false},
                {"files", {{"Configuration.xml", xml}}}};
}

// User names are compared in lower_utf8 form and passwords exactly. The first user with a matching
// name decides the outcome.
void check_user(const Json& state, const std::optional<std::string>& user, const std::string& password) {
    const Json& users = state["users"];
    if (users.empty()) return;  // an infobase without users lets everyone in
    if (!user || user->empty()) throw Failure("authentication required: the infobase has users, give a user name");
    for (const auto& u : users) {
        if (lower_utf8(u.value("name", "")) != lower_utf8(*user)) continue;
        if (u.value("password", "") != password) throw Failure("authentication failed for user " + in_quotes(*user) + ": wrong password");
        return;
    }
    throw Failure("authentication failed: no user " + in_quotes(*user) + " in the infobase");
}

// Takes an exclusive flock on the infobase directory itself. It retries every 20 ms until
// wait_seconds have passed, so a wait of zero means a single try. The lock lasts while fd_ stays
// open, and a failed attempt closes fd_ before throwing.
BaseLock::BaseLock(const fs::path& dir, double wait_seconds) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw Failure("cannot open infobase directory " + dir.string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    bool locked = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    while (!locked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        locked = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        ::close(fd_);
        fd_ = -1;
        throw Failure("infobase " + dir.string() + " is locked by another session");
    }
}

BaseLock::~BaseLock() {
    if (fd_ >= 0) ::close(fd_);
}

// --- clusters and client-server databases ---

Json load_clusters(const Settings& settings, const std::string& ras) {
    std::error_code ec;
    if (settings.clusters.empty() || !fs::is_regular_file(settings.clusters, ec))
        throw Failure("cannot connect to the administration server at " + ras + ": no answer");
    Json doc;
    try {
        doc = Json::parse(read_file(settings.clusters));
    } catch (const Json::exception& e) {
        throw Failure("cluster description is not valid JSON: " + settings.clusters);
    }
    std::string served = doc.value("ras", "localhost:1545");
    if (!ras.empty() && ras != served)
        throw Failure("cannot connect to the administration server at " + ras + ": no answer");
    if (!doc.contains("clusters")) doc["clusters"] = Json::array();
    return doc;
}

void save_clusters(const Settings& settings, const Json& doc) { write_file_atomic(settings.clusters, doc.dump(2) + "\n"); }

// Maps a database to server_root/<server>/<name>. Characters other than letters, digits, '.', '_',
// '-', ':' and non-ASCII become '_', so "db/1" gives "db_1". "", "." and ".." get a '_' prefix, so
// a component cannot name the current or parent directory.
fs::path server_db_dir(const Settings& settings, const std::string& db_server, const std::string& db_name) {
    if (settings.server_root.empty()) throw Failure("DBMS server " + db_server + " is not reachable (no server root configured)");
    auto safe = [](std::string s) {
        for (auto& c : s)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == ':' ||
                  static_cast<unsigned char>(c) >= 0x80))
                c = '_';
        if (s.empty() || s == "." || s == "..") s = "_" + s;
        return s;
    };
    return fs::path(settings.server_root) / safe(db_server) / safe(db_name);
}

}  // namespace emu
