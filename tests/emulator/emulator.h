// Stand-in for the 1C platform programs (1cv8, ibcmd, rac) used by the tests.
// One executable picks its role from the name it is called by; this header holds
// what the three roles share: settings, the infobase state file, the output log and checkers.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A refusal or failure of a command: the message goes to the output log, the process exits `code`.
struct Failure : std::runtime_error {
    int code;
    explicit Failure(const std::string& message, int exit_code = 1) : std::runtime_error(message), code(exit_code) {}
};

// Settings from the environment, falling back to emulator.json beside the called program.
struct Settings {
    std::string server_root;  // ONEC_EMU_SERVER_ROOT: client-server databases
    std::string clusters;     // ONEC_EMU_CLUSTERS: cluster description for rac and /S
    double delay = 0;         // ONEC_EMU_DELAY: seconds every command waits first
    std::string delay_match;  // ONEC_EMU_DELAY_MATCH: delay only when the joined argv contains it
    std::string trace;        // ONEC_EMU_TRACE: append one JSON line per call (passwords masked)
    double lock_wait = 10;    // ONEC_EMU_LOCK_WAIT: seconds to wait for a busy infobase before failing
};
Settings load_settings(const fs::path& program_dir);

// Lines a command reports; written to the /Out (or --out) file, or to standard output without one.
class OutLog {
public:
    void line(const std::string& text) { lines_.push_back(text); }
    const std::vector<std::string>& lines() const { return lines_; }
    // Writes the log; `bom` puts a UTF-8 byte-order mark first. False when the file cannot be written.
    bool flush(const std::optional<fs::path>& path, bool bom) const;

private:
    std::vector<std::string> lines_;
};

// Files of one configuration: dump-relative path with '/' → content (bytes).
using FileSet = std::map<std::string, std::string>;

// --- state of one infobase (the JSON inside 1Cv8.1CD) ---
inline constexpr const char* BASE_FILE = "1Cv8.1CD";
inline constexpr const char* STATE_FORMAT = "onec-emulator-infobase/1";
inline constexpr const char* DT_FORMAT = "onec-emulator-dt/1";
inline constexpr const char* CF_FORMAT = "onec-emulator-cf/1";
inline constexpr const char* EPF_FORMAT = "onec-emulator-epf/1";
inline constexpr const char* DUMP_INFO = "ConfigDumpInfo.xml";
inline constexpr const char* DUMP_INFO_VERSION = "2.18";

Json new_state(const std::string& locale);                      // an empty infobase with the empty configuration
Json load_state(const fs::path& dir);                           // throws Failure when absent or unreadable
void save_state(const fs::path& dir, const Json& state);        // atomic replace of 1Cv8.1CD
void check_state(const Json& state, const std::string& where);  // throws Failure when not our format
Json* find_extension(Json& state, const std::string& name);     // by exact name; nullptr when absent
void check_user(const Json& state, const std::optional<std::string>& user, const std::string& password);
Json empty_extension(const std::string& name, const std::string& purpose, const std::string& prefix);

FileSet files_from_json(const Json& files);  // JSON form: text or {"base64": …} for non-UTF-8 content
Json files_to_json(const FileSet& files);

// Keeps other processes off one infobase directory while a command runs (flock on the directory);
// waits up to `wait_seconds` for a busy base, then throws Failure.
class BaseLock {
public:
    BaseLock(const fs::path& dir, double wait_seconds);
    ~BaseLock();
    BaseLock(const BaseLock&) = delete;
    BaseLock& operator=(const BaseLock&) = delete;

private:
    int fd_ = -1;
};

// --- files and text ---
std::string read_file(const fs::path& path);                    // throws Failure
void write_file(const fs::path& path, const std::string& data);  // creates parents; throws Failure
void write_file_atomic(const fs::path& path, const std::string& data);
FileSet read_tree(const fs::path& root);                         // every regular file below root
std::vector<std::string> split(const std::string& text, char sep);
std::string trim(const std::string& text);
bool iequals(const std::string& a, const std::string& b);       // ASCII letters compared without case
std::string lower_utf8(const std::string& text);                // ASCII and Cyrillic lower case
std::u32string to_u32(const std::string& utf8);
std::string to_utf8(const std::u32string& text);
bool valid_utf8(const std::string& text);
std::string hash_hex(const std::string& data);                  // FNV-1a 64, for change detection only
std::string in_quotes(const std::string& text);                    // 'x' for messages

// --- checkers ---
struct XmlReport {
    bool ok = true;
    int line = 0;
    std::string error;
    std::string root;         // name of the root element
    std::string first_child;  // name of the root's first child element
};
XmlReport check_xml(const std::string& text);

struct ModuleFinding {
    int line;
    int col;
    std::string message;
};
std::vector<ModuleFinding> check_module(const std::string& text);
std::string module_object_path(const std::string& relpath);  // CommonModules/X/Ext/Module.bsl → CommonModule.X.Module

// --- artifacts shared by 1cv8 and ibcmd ---
std::string dump_info_text(const FileSet& files);  // ConfigDumpInfo.xml of a hierarchical dump
void require_parent(const fs::path& file);         // throws Failure when the file's directory is missing
Json read_json_file(const fs::path& file, const char* format, const std::string& what);  // one of our artifact formats
// Puts a .cf/.cfe document into the state: the main configuration, or the extension (created when absent).
void load_cf_into(Json& state, const Json& cf, const std::optional<std::string>& extension, const std::string& source);

// --- cluster description (rac, and /S connections of 1cv8) ---
Json load_clusters(const Settings& settings, const std::string& ras);  // throws Failure when ras is unreachable
void save_clusters(const Settings& settings, const Json& doc);
fs::path server_db_dir(const Settings& settings, const std::string& db_server, const std::string& db_name);

// --- the three programs ---
int run_designer_program(const Settings& settings, const std::vector<std::string>& args);
int run_ibcmd_program(const Settings& settings, const std::vector<std::string>& args);
int run_rac_program(const Settings& settings, const std::vector<std::string>& args);

}  // namespace emu
