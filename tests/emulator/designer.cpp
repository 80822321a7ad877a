// The 1cv8 role of the platform stand-in: DESIGNER batch commands, ENTERPRISE /Execute and
// CREATEINFOBASE, with a strict reading of the command line and a /Out log in UTF-8 with a BOM.
#include "emulator.h"

#include <algorithm>
#include <set>

namespace emu {

namespace {

// Process exit codes: 1 for a failed run, 101 when a check ran but reported findings.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_FINDINGS = 101;

// Context keys accepted by /CheckModules and /CheckConfig. check_config runs the module check only
// when one of these is given.
const std::set<std::string> CONTEXTS{"-ThinClient", "-WebClient", "-Server", "-ExternalConnection", "-ThickClientOrdinaryApplication",
                                     "-ThickClientManagedApplication", "-MobileAppClient", "-MobileAppServer", "-ExtendedModulesCheck"};

std::set<std::string> with_contexts(std::set<std::string> keys) {
    keys.insert(CONTEXTS.begin(), CONTEXTS.end());
    return keys;
}

// Grammar of one batch command: how many path arguments follow it, which options it takes.
struct BatchSpec {
    std::string key;
    size_t positional;
    // Flags take no value. Each option in `valued` takes the next argument as its value.
    std::set<std::string> flags;
    std::set<std::string> valued;
};

// Built once. parse() matches keys case-insensitively, and run_batch looks handlers up by these
// exact spellings.
const std::vector<BatchSpec>& batch_specs() {
    static const std::vector<BatchSpec> specs{
        {"/CheckConfig", 0,
         with_contexts({"-ConfigLogIntegrity", "-IncorrectReferences", "-DistributiveModules", "-UnreferenceProcedures",
                        "-HandlersExistence", "-EmptyHandlers", "-CheckUseModality", "-UnsupportedFunctional", "-AllExtensions"}),
         {"-Extension"}},
        {"/DumpDBCfgList", 0, {"-AllExtensions"}, {"-Extension"}},
        {"/DumpIB", 1, {}, {}},
        {"/RestoreIB", 1, {}, {}},
        {"/DumpCfg", 1, {}, {"-Extension"}},
        {"/LoadCfg", 1, {}, {"-Extension"}},
        {"/UpdateDBCfg", 0, {"-Server"}, {"-Extension"}},
        {"/DeleteCfg", 0, {}, {"-Extension"}},
        {"/DumpConfigToFiles", 1, {"-update", "-force"}, {"-Format", "-Extension"}},
        {"/LoadConfigFromFiles", 1, {"-updateConfigDumpInfo"}, {"-Extension", "-files"}},
        {"/CheckModules", 0, CONTEXTS, {"-Extension"}},
        {"/DumpExternalDataProcessorOrReportToFiles", 2, {}, {}},
        {"/LoadExternalDataProcessorOrReportFromFiles", 2, {}, {}},
    };
    return specs;
}

// One batch command after parsing: its canonical key, its path arguments and its options.
struct Batch {
    std::string key;
    std::vector<std::string> args;
    std::map<std::string, std::string> options;  // canonical option name → value ("" for flags)
    std::vector<std::string> flags;              // flags in the caller's order
    bool has(const std::string& o) const { return options.count(o) != 0; }
    std::string opt(const std::string& o) const { return has(o) ? options.at(o) : ""; }
};

struct CommandLine {
    std::string mode;
    std::optional<std::string> file, server, user, execute, c_param, add_to_list;
    std::string password;
    std::optional<fs::path> out;
    bool no_dialogs = false, no_messages = false;
    std::string conn_string;
    std::vector<Batch> batches;
};

// Returns the table's spelling of a case-insensitive match, so "-extension" is stored as
// "-Extension" and later has()/opt() lookups work.
std::optional<std::string> canonical(const std::set<std::string>& names, const std::string& arg) {
    for (const auto& n : names)
        if (iequals(n, arg)) return n;
    return std::nullopt;
}

// Case-insensitive prefix test for keys whose value is attached, such as "/Nadmin".
bool prefixed(const std::string& arg, const char* key) {
    std::string k = key;
    return arg.size() >= k.size() && iequals(arg.substr(0, k.size()), k);
}

// Reads the options of a batch command starting at args[i]; returns the index after them.
size_t read_batch(const BatchSpec& spec, const std::vector<std::string>& args, size_t i, Batch& batch) {
    batch.key = spec.key;
    // Path arguments are taken as they are, even when they begin with '-' or '/'.
    for (size_t k = 0; k < spec.positional; ++k) {
        if (i >= args.size()) throw Failure(spec.key + " needs " + std::to_string(spec.positional) + " path argument(s)");
        batch.args.push_back(args[i++]);
    }
    // Options are the following arguments that start with '-'. The first argument that does not,
    // usually the next '/' command, ends this command.
    while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
        const std::string& arg = args[i++];
        if (auto flag = canonical(spec.flags, arg)) {
            if (batch.has(*flag)) throw Failure("option " + *flag + " of " + spec.key + " is given twice");
            batch.options[*flag] = "";
            batch.flags.push_back(*flag);
        } else if (auto valued = canonical(spec.valued, arg)) {
            if (batch.has(*valued)) throw Failure("option " + *valued + " of " + spec.key + " is given twice");
            // A value that begins with '-' or '/' is taken for a missing value rather than
            // accepted.
            if (i >= args.size() || args[i].empty() || args[i][0] == '-' || args[i][0] == '/') throw Failure("option " + *valued + " of " + spec.key + " needs a value");
            batch.options[*valued] = args[i++];
        } else {
            throw Failure("unknown option " + arg + " of " + spec.key);
        }
    }
    return i;
}

// The first argument picks the mode, case-insensitively, and CREATEINFOBASE must be followed by
// its connection string. Keys are then checked in order: common keys, then per-mode keys. In
// DESIGNER mode anything else must be a batch command, and the commands are collected in the order
// given.
CommandLine parse(const std::vector<std::string>& args) {
    CommandLine cl;
    if (args.empty()) throw Failure("no mode given: DESIGNER, ENTERPRISE or CREATEINFOBASE expected");
    for (const char* mode : {"DESIGNER", "ENTERPRISE", "CREATEINFOBASE"})
        if (iequals(args[0], mode)) cl.mode = mode;
    if (cl.mode.empty()) throw Failure("unknown mode " + args[0] + ": DESIGNER, ENTERPRISE or CREATEINFOBASE expected");
    size_t i = 1;
    if (cl.mode == "CREATEINFOBASE") {
        if (i >= args.size() || args[i].empty() || args[i][0] == '/') throw Failure("CREATEINFOBASE needs a connection string");
        cl.conn_string = args[i++];
    }
    // Takes the next argument whatever it is, so "/F /S" sets the file to "/S".
    auto value = [&](const std::string& key) {
        if (i >= args.size()) throw Failure("key " + key + " needs a value");
        return args[i++];
    };
    while (i < args.size()) {
        const std::string arg = args[i++];
        bool designer = cl.mode == "DESIGNER", enterprise = cl.mode == "ENTERPRISE", create = cl.mode == "CREATEINFOBASE";
        if (iequals(arg, "/Out")) {
            cl.out = value("/Out");
        } else if (iequals(arg, "/DisableStartupDialogs")) {
            cl.no_dialogs = true;
        } else if (iequals(arg, "/DisableStartupMessages")) {
            cl.no_messages = true;
        } else if (!create && iequals(arg, "/F")) {
            cl.file = value("/F");
        } else if (!create && iequals(arg, "/S")) {
            cl.server = value("/S");
        } else if (!create && prefixed(arg, "/N")) {
            if (arg.size() == 2) throw Failure("key /N needs the user name attached");
            cl.user = arg.substr(2);
        } else if (!create && prefixed(arg, "/P")) {
            // An empty attached password, plain "/P", is allowed and means an empty password.
            cl.password = arg.substr(2);
        } else if (enterprise && iequals(arg, "/Execute")) {
            cl.execute = value("/Execute");
        } else if (enterprise && prefixed(arg, "/C")) {
            if (arg.size() == 2) throw Failure("key /C needs its parameters attached");
            cl.c_param = arg.substr(2);
        } else if (create && iequals(arg, "/AddToList")) {
            // The list name is optional: it is consumed only when the next argument is not a key,
            // and otherwise it is empty.
            cl.add_to_list = i < args.size() && !args[i].empty() && args[i][0] != '/' ? args[i++] : "";
        } else if (designer) {
            auto spec = std::find_if(batch_specs().begin(), batch_specs().end(), [&](const BatchSpec& s) { return iequals(s.key, arg); });
            if (spec == batch_specs().end()) throw Failure(arg.empty() || arg[0] != '/' ? "unexpected argument " + in_quotes(arg) : "unknown key " + arg);
            Batch batch;
            i = read_batch(*spec, args, i, batch);
            cl.batches.push_back(batch);
        } else {
            throw Failure(arg.empty() || arg[0] != '/' ? "unexpected argument " + in_quotes(arg) : "unknown key " + arg + " in " + cl.mode + " mode");
        }
    }
    // Both keys are required in every mode.
    if (!cl.no_dialogs || !cl.no_messages)
        throw Failure("a batch run needs /DisableStartupDialogs and /DisableStartupMessages, or it may stop at a dialog");
    return cl;
}

// ---------------------------------------------------------------- connection

struct Target {
    // The connected infobase: its directory, the lock held for as long as the Target lives, and
    // the loaded state.
    fs::path dir;
    std::unique_ptr<BaseLock> lock;
    Json state;
};

// Exactly one of /F and /S must be given. A file infobase must already hold BASE_FILE. A server
// infobase is looked up in the cluster description and mapped to a directory under server_root.
Target connect(const Settings& settings, const CommandLine& cl) {
    if (cl.file && cl.server) throw Failure("both /F and /S given: name one infobase");
    if (!cl.file && !cl.server) throw Failure("no infobase given: pass /F <directory> or /S <server>/<infobase>");
    Target t;
    if (cl.file) {
        t.dir = *cl.file;
        std::error_code ec;
        if (!fs::is_regular_file(t.dir / BASE_FILE, ec)) throw Failure("infobase not found: " + t.dir.string() + " has no " + BASE_FILE);
    } else {
        // Splits at the last '/': "srv:1541/Acc" gives server "srv:1541" and infobase "Acc". A
        // value with nothing before or after the slash is refused.
        size_t slash = cl.server->rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == cl.server->size())
            throw Failure("bad /S value " + in_quotes(*cl.server) + ": <server>/<infobase> expected");
        std::string srvr = cl.server->substr(0, slash), ref = cl.server->substr(slash + 1);
        Json doc = load_clusters(settings, "");
        const Json* found = nullptr;
        for (const auto& cluster : doc["clusters"]) {
            std::string host = cluster.value("host", "localhost");
            // A server is matched either by host alone or by host:port, with the port defaulting
            // to 1541. Infobase names match case-insensitively, and the last match across all
            // clusters wins.
            std::string port = cluster.contains("port") ? cluster["port"].dump() : "1541";
            if (srvr != host && srvr != host + ":" + port) continue;
            if (!cluster.contains("infobases")) continue;
            for (const auto& ib : cluster["infobases"])
                if (lower_utf8(ib.value("name", "")) == lower_utf8(ref)) found = &ib;
        }
        if (found == nullptr) throw Failure("infobase " + in_quotes(ref) + " is not registered on server " + srvr);
        if (found->value("db_server", "").empty() || found->value("db_name", "").empty())
            throw Failure("infobase " + in_quotes(ref) + " on server " + srvr + " has no database");
        t.dir = server_db_dir(settings, found->value("db_server", ""), found->value("db_name", ""));
    }
    // The lock is taken before the state is read, so the read and every later save happen under
    // the same lock.
    t.lock = std::make_unique<BaseLock>(t.dir, settings.lock_wait);
    t.state = load_state(t.dir);
    return t;
}

// ---------------------------------------------------------------- helpers

struct Run {
    Target& target;
    OutLog& out;
    bool dirty = false;
};

std::string scope_of(const Batch& b) { return b.has("-Extension") ? b.opt("-Extension") : "Configuration"; }

// The configuration a command addresses: the main one or the named extension.
Json& target_config(Json& state, const Batch& b) {
    // Returns a reference into state, so handlers change the infobase in place. A named extension
    // that does not exist throws.
    if (!b.has("-Extension")) return state["config"];
    Json* ext = find_extension(state, b.opt("-Extension"));
    if (ext == nullptr) throw Failure("extension " + in_quotes(b.opt("-Extension")) + " not found in the infobase");
    return *ext;
}

}  // namespace

// The directory must already exist and is not created. A bare file name is checked against ".".
void require_parent(const fs::path& file) {
    std::error_code ec;
    fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!fs::is_directory(parent, ec)) throw Failure("cannot write " + file.string() + ": directory " + parent.string() + " does not exist");
}

// The file must be a JSON object whose "format" equals `format`. A parse error and a wrong format
// produce the same message.
Json read_json_file(const fs::path& file, const char* format, const std::string& what) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw Failure("file not found: " + file.string());
    try {
        Json doc = Json::parse(read_file(file));
        if (doc.is_object() && doc.value("format", "") == format) return doc;
    } catch (const Json::exception&) {
    }
    throw Failure(file.string() + " is not " + what);
}

namespace {

// Drops a namespace prefix: "md:Configuration" gives "Configuration".
std::string local_name(const std::string& tag) {
    size_t colon = tag.find(':');
    return colon == std::string::npos ? tag : tag.substr(colon + 1);
}

// Only paths ending in ".xml" are checked, and a non-empty `only` restricts the check further. The
// first malformed file throws, with its path and line.
void check_xml_files(const FileSet& files, const std::vector<std::string>& only = {}) {
    for (const auto& [path, data] : files) {
        if (path.size() < 4 || path.substr(path.size() - 4) != ".xml") continue;
        if (!only.empty() && std::find(only.begin(), only.end(), path) == only.end()) continue;
        XmlReport r = check_xml(data);
        if (!r.ok) throw Failure(path + "(" + std::to_string(r.line) + "): malformed XML: " + r.error);
    }
}

// Checks each ".bsl" file and writes one line per finding, for example "{Configuration
// Catalog.Goods.ObjectModule(12,5)}: 'If' is not closed: 'EndIf' expected". Returns how many lines
// were written.
int module_findings(const Json& config, const std::string& scope, OutLog& out) {
    int count = 0;
    for (const auto& [path, text] : files_from_json(config.value("files", Json::object()))) {
        if (path.size() < 4 || path.substr(path.size() - 4) != ".bsl") continue;
        for (const auto& f : check_module(text)) {
            out.line("{" + scope + " " + module_object_path(path) + "(" + std::to_string(f.line) + "," + std::to_string(f.col) + ")}: " + f.message);
            ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------- dump bookkeeping

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

std::string xml_unescape(std::string s) {
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1)) s.replace(p, std::string(from).size(), to);
    return s;
}

}  // namespace

// Lists each file's path and hash. An incremental dump reads these back to skip unchanged files
// and to find removed ones.
std::string dump_info_text(const FileSet& files) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ConfigDumpInfo xmlns=\"urn:onec-emulator:dump-info\" format=\"" +
                       std::string(DUMP_INFO_VERSION) + "\">\n";
    for (const auto& [path, data] : files) text += "\t<File path=\"" + xml_escape(path) + "\" hash=\"" + hash_hex(data) + "\"/>\n";
    return text + "</ConfigDumpInfo>\n";
}

namespace {

struct DumpInfo {
    std::string format;
    std::map<std::string, std::string> hashes;
};

// The value of attribute `name` inside text[from, to), or nullopt.
std::optional<std::string> attribute(const std::string& text, size_t from, size_t to, const std::string& name) {
    // `begin` skips the name plus three characters: the leading space, '=' and the opening quote.
    // A match found at or after `to` belongs to a later element and is ignored.
    size_t at = text.find(" " + name + "=\"", from);
    if (at == std::string::npos || at >= to) return std::nullopt;
    size_t begin = at + name.size() + 3, end = text.find('"', begin);
    if (end == std::string::npos || end > to) return std::nullopt;
    return text.substr(begin, end - begin);
}

// Scans the text for attributes instead of parsing XML. A missing root leaves the format empty,
// and File entries lacking path or hash are skipped.
DumpInfo parse_dump_info(const std::string& text) {
    DumpInfo info;
    size_t root = text.find("<ConfigDumpInfo");
    if (root != std::string::npos) info.format = attribute(text, root, text.find('>', root), "format").value_or("");
    for (size_t at = text.find("<File "); at != std::string::npos; at = text.find("<File ", at + 1)) {
        size_t end = text.find("/>", at);
        auto path = attribute(text, at, end, "path");
        auto hash = attribute(text, at, end, "hash");
        if (path && hash) info.hashes[xml_unescape(*path)] = *hash;
    }
    return info;
}

// ---------------------------------------------------------------- batch commands

void check_config(Run& run, const Batch& b) {
    Json& config = target_config(run.target.state, b);
    FileSet files = files_from_json(config["files"]);
    std::string scope = scope_of(b);
    int findings = 0;
    if (!files.count("Configuration.xml")) {
        run.out.line(scope + ": Configuration.xml is missing");
        ++findings;
    }
    for (const auto& [path, data] : files) {
        std::vector<std::string> parts = split(path, '/');
        // For example, "Catalogs/Goods/Ext/ObjectModule.bsl" requires "Catalogs/Goods.xml".
        // Configuration-level paths of one or two parts, and those under "Ext", are not checked.
        if (parts.size() < 3 || parts[0] == "Ext") continue;
        std::string desc = parts[0] + "/" + parts[1] + ".xml";
        if (!files.count(desc)) {
            run.out.line(scope + " " + parts[0] + "." + parts[1] + ": the object has files but no description " + desc);
            ++findings;
        }
    }
    if (std::any_of(b.flags.begin(), b.flags.end(), [](const std::string& f) { return CONTEXTS.count(f) != 0; }))
        findings += module_findings(config, scope, run.out);
    if (findings > 0) throw Failure("configuration check found " + std::to_string(findings) + " error(s)", EXIT_FINDINGS);
    run.out.line("Configuration check: no errors found");
}

void dump_cfg_list(Run& run, const Batch& b) {
    if (!b.has("-AllExtensions") && !b.has("-Extension")) throw Failure("/DumpDBCfgList needs -AllExtensions or -Extension <name>");
    if (b.has("-Extension")) {
        // Called only for its check: it throws when the named extension does not exist.
        target_config(run.target.state, b);
        run.out.line(b.opt("-Extension"));
        return;
    }
    for (const auto& ext : run.target.state["extensions"]) run.out.line(ext.value("name", ""));
}

void dump_ib(Run& run, const Batch& b) {
    fs::path file = b.args[0];
    require_parent(file);
    // The whole infobase state, users and data included, is wrapped in a DT_FORMAT document.
    write_file(file, Json{{"format", DT_FORMAT}, {"infobase", run.target.state}}.dump(1) + "\n");
}

void restore_ib(Run& run, const Batch& b) {
    Json dt = read_json_file(b.args[0], DT_FORMAT, "an infobase dump (.dt)");
    check_state(dt["infobase"], b.args[0]);
    // Replaces the whole state; marking it dirty makes designer() save it after this command.
    run.target.state = dt["infobase"];
    run.dirty = true;
}

// Writes the configuration's files under CF_FORMAT. For an extension it also stores the name,
// purpose and prefix that load_cf_into uses to recreate it.
void dump_cfg(Run& run, const Batch& b) {
    Json& config = target_config(run.target.state, b);
    fs::path file = b.args[0];
    require_parent(file);
    Json cf{{"format", CF_FORMAT}, {"kind", b.has("-Extension") ? "extension" : "configuration"}};
    if (b.has("-Extension")) {
        cf["name"] = config["name"];
        cf["purpose"] = config.value("purpose", "customization");
        cf["name_prefix"] = config.value("name_prefix", "");
    }
    cf["files"] = config["files"];
    write_file(file, cf.dump(1) + "\n");
}

}  // namespace

// The file's kind must agree with whether -Extension was given. Loaded files replace the target's
// files and leave it unapplied until /UpdateDBCfg. A missing extension is created first, using the
// purpose and prefix from the file.
void load_cf_into(Json& state, const Json& cf, const std::optional<std::string>& extension, const std::string& source) {
    std::string kind = cf.value("kind", "");
    if (extension && kind != "extension") throw Failure(source + " holds a configuration, not an extension");
    if (!extension && kind != "configuration") throw Failure(source + " holds an extension; load it with -Extension");
    if (!extension) {
        state["config"]["files"] = cf["files"];
        state["config"]["applied"] = false;
        return;
    }
    Json* ext = find_extension(state, *extension);
    if (ext == nullptr) {
        state["extensions"].push_back(empty_extension(*extension, cf.value("purpose", "customization"), cf.value("name_prefix", "")));
        ext = &state["extensions"].back();
    }
    (*ext)["files"] = cf["files"];
    (*ext)["applied"] = false;
}

namespace {

void load_cfg(Run& run, const Batch& b) {
    Json cf = read_json_file(b.args[0], CF_FORMAT, "a configuration file (.cf/.cfe)");
    load_cf_into(run.target.state, cf, b.has("-Extension") ? std::optional(b.opt("-Extension")) : std::nullopt, b.args[0]);
    run.dirty = true;
}

// Only marks the configuration or extension as applied; its files are not changed.
void update_db_cfg(Run& run, const Batch& b) {
    Json& config = target_config(run.target.state, b);
    config["applied"] = true;
    run.dirty = true;
}

void delete_cfg(Run& run, const Batch& b) {
    if (!b.has("-Extension")) throw Failure("/DeleteCfg needs -Extension <name>");
    // Called only to check that the extension exists, so deleting an unknown one throws.
    target_config(run.target.state, b);
    Json& exts = run.target.state["extensions"];
    for (size_t k = 0; k < exts.size(); ++k)
        if (exts[k].value("name", "") == b.opt("-Extension")) exts.erase(k);
    run.dirty = true;
}

// Plain writes each file as a flat name, with '/' replaced by '.', so "Catalogs/Goods.xml" becomes
// "Catalogs.Goods.xml", and writes no bookkeeping. Hierarchical writes the tree and then
// DUMP_INFO.
void dump_config_to_files(Run& run, const Batch& b) {
    Json& config = target_config(run.target.state, b);
    FileSet files = files_from_json(config["files"]);
    std::string format = b.has("-Format") ? b.opt("-Format") : "Hierarchical";
    if (iequals(format, "Hierarchical")) format = "Hierarchical";
    else if (iequals(format, "Plain")) format = "Plain";
    else throw Failure("-Format must be Hierarchical or Plain, got " + in_quotes(format));
    if (b.has("-force") && !b.has("-update")) throw Failure("-force works only with -update");
    if (b.has("-update") && format == "Plain") throw Failure("-update works only with the Hierarchical format");
    fs::path dir = b.args[0];
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) throw Failure("cannot create directory " + dir.string());

    if (format == "Plain") {
        for (const auto& [path, data] : files) {
            std::string flat = path;
            std::replace(flat.begin(), flat.end(), '/', '.');
            write_file(dir / flat, data);
        }
        return;
    }
    // `old` holds the hashes from the previous dump. `full` stays true unless -update finds a
    // listing of this platform's format. With -force and another format every file is rewritten,
    // but removals still follow the old listing.
    std::map<std::string, std::string> old;
    bool full = true;
    if (b.has("-update")) {
        if (!fs::is_regular_file(dir / DUMP_INFO, ec))
            throw Failure("incremental dump needs " + std::string(DUMP_INFO) + " in " + dir.string() + "; make a full dump first");
        DumpInfo info = parse_dump_info(read_file(dir / DUMP_INFO));
        if (info.format != DUMP_INFO_VERSION && !b.has("-force"))
            throw Failure("the dump in " + dir.string() + " has format " + in_quotes(info.format) + ", this platform writes " + DUMP_INFO_VERSION +
                          "; pass -force for a full dump");
        full = info.format != DUMP_INFO_VERSION;
        old = info.hashes;
    }
    // An incremental dump leaves unchanged files alone and removes the ones the configuration dropped.
    for (const auto& [path, data] : files) {
        auto it = old.find(path);
        // A file is skipped only when its hash is unchanged and it still exists on disk, so a
        // deleted file is restored.
        if (!full && it != old.end() && it->second == hash_hex(data) && fs::is_regular_file(dir / path, ec)) continue;
        write_file(dir / path, data);
    }
    for (const auto& [path, hash] : old)
        if (!files.count(path)) fs::remove(dir / path, ec);
    // The listing is written last, after all files, and describes the current set.
    write_file(dir / DUMP_INFO, dump_info_text(files));
}

// The object a dump path belongs to ("Folder/Name"), or empty for configuration-level files.
std::string object_of(const std::string& path) {
    // For example, "Catalogs/Goods.xml" and "Catalogs/Goods/Ext/ObjectModule.bsl" both give
    // "Catalogs/Goods", while "Configuration.xml" and paths under "Ext" give "".
    std::vector<std::string> parts = split(path, '/');
    if (parts.size() < 2 || parts[0] == "Ext") return "";
    if (parts.size() == 2) {
        if (parts[1].size() <= 4 || parts[1].substr(parts[1].size() - 4) != ".xml") return "";
        return parts[0] + "/" + parts[1].substr(0, parts[1].size() - 4);
    }
    return parts[0] + "/" + parts[1];
}

// Loads only the files listed in -files, which requires DUMP_INFO in the directory. Each object
// touched by the list must come with its description and every file of its directory. Those
// objects are then replaced whole, and other listed files are merged in.
void load_partial(Run& run, const Batch& b, const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / DUMP_INFO, ec))
        throw Failure("a load with -files needs " + std::string(DUMP_INFO) + " in " + dir.string());
    std::vector<std::string> listed;
    for (const auto& item : split(b.opt("-files"), ',')) {
        std::string p = trim(item);
        if (p.empty()) continue;
        std::vector<std::string> parts = split(p, '/');
        // Entries must be relative paths inside dir: absolute paths, backslashes and ".." parts
        // are refused.
        if (p[0] == '/' || p.find('\\') != std::string::npos || std::find(parts.begin(), parts.end(), "..") != parts.end())
            throw Failure("-files entry " + in_quotes(p) + " is not a relative path inside " + dir.string());
        if (!fs::is_regular_file(dir / p, ec)) throw Failure("file listed in -files not found: " + (dir / p).string());
        listed.push_back(p);
    }
    if (listed.empty()) throw Failure("-files lists no files");
    std::set<std::string> given(listed.begin(), listed.end());
    std::set<std::string> objects;
    for (const auto& p : listed)
        if (!object_of(p).empty()) objects.insert(object_of(p));
    for (const auto& obj : objects) {
        if (!given.count(obj + ".xml")) throw Failure("object " + obj + " is listed without its description file " + obj + ".xml");
        if (!fs::is_directory(dir / obj, ec)) continue;
        for (const auto& [rel, data] : read_tree(dir / obj)) {
            std::string full = obj + "/" + rel;
            if (!given.count(full)) throw Failure("object " + obj + " is listed without " + full + ", a file of its directory");
        }
    }
    FileSet incoming;
    for (const auto& p : listed) incoming[p] = read_file(dir / p);
    check_xml_files(incoming);
    Json& config = target_config(run.target.state, b);
    FileSet files = files_from_json(config["files"]);
    // Every stored file of a touched object, its .xml and everything under Folder/Name/, is
    // removed before the incoming files are added. Files the object no longer has therefore
    // disappear.
    for (const auto& obj : objects)
        for (auto it = files.begin(); it != files.end();)
            it = (it->first == obj + ".xml" || it->first.rfind(obj + "/", 0) == 0) ? files.erase(it) : std::next(it);
    for (const auto& [p, data] : incoming)
        if (p != DUMP_INFO) files[p] = data;
    config["files"] = files_to_json(files);
    config["applied"] = false;
    run.dirty = true;
}

// Without -files, the whole tree except DUMP_INFO replaces the target's files. All XML is checked
// first, and Configuration.xml must have a MetaDataObject root holding Configuration. A missing
// extension is created with purpose "customization".
void load_config_from_files(Run& run, const Batch& b) {
    fs::path dir = b.args[0];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Failure("directory not found: " + dir.string());
    if (b.has("-files")) return load_partial(run, b, dir);
    FileSet files = read_tree(dir);
    files.erase(DUMP_INFO);
    check_xml_files(files);
    if (!files.count("Configuration.xml")) throw Failure("Configuration.xml not found in " + dir.string());
    XmlReport root = check_xml(files["Configuration.xml"]);
    if (local_name(root.root) != "MetaDataObject" || local_name(root.first_child) != "Configuration")
        throw Failure("Configuration.xml(1): the root element must be MetaDataObject holding Configuration");
    Json& state = run.target.state;
    if (b.has("-Extension") && find_extension(state, b.opt("-Extension")) == nullptr)
        state["extensions"].push_back(empty_extension(b.opt("-Extension"), "customization", ""));
    Json& config = target_config(state, b);
    config["files"] = files_to_json(files);
    config["applied"] = false;
    run.dirty = true;
}

void check_modules(Run& run, const Batch& b) {
    // For this command every flag is a context key, so an empty flag list means no context was
    // named.
    if (b.flags.empty()) throw Failure("/CheckModules needs at least one context key such as -ThinClient or -Server");
    Json& config = target_config(run.target.state, b);
    int findings = module_findings(config, scope_of(b), run.out);
    if (findings > 0) throw Failure("module check found " + std::to_string(findings) + " error(s)", EXIT_FINDINGS);
    run.out.line("Module check: no errors found");
}

// Unpacks the files of an external processor or report into dir, which is created if needed; the
// infobase is not touched.
void dump_external(Run&, const Batch& b) {
    fs::path dir = b.args[0];
    Json epf = read_json_file(b.args[1], EPF_FORMAT, "an external data processor or report");
    std::error_code ec;
    fs::create_directories(dir, ec);
    FileSet files = files_from_json(epf["files"]);
    for (const auto& [path, data] : files) write_file(dir / path, data);
}

// dir must hold exactly one top-level .xml file. Its root must be MetaDataObject holding
// ExternalDataProcessor for .epf or ExternalReport for .erf. The whole tree is packed under the
// name of that file's stem.
void load_external(Run&, const Batch& b) {
    fs::path dir = b.args[0], file = b.args[1];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Failure("directory not found: " + dir.string());
    std::string ext = lower_utf8(file.extension().string());
    if (ext != ".epf" && ext != ".erf") throw Failure("target " + file.string() + " must end in .epf or .erf");
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".xml") roots.push_back(entry.path());
    if (roots.size() != 1) throw Failure("expected one root XML file in " + dir.string() + ", found " + std::to_string(roots.size()));
    FileSet files = read_tree(dir);
    check_xml_files(files);
    std::string root_name = roots[0].filename().string();
    XmlReport root = check_xml(files[root_name]);
    std::string expected = ext == ".epf" ? "ExternalDataProcessor" : "ExternalReport";
    if (local_name(root.root) != "MetaDataObject" || local_name(root.first_child) != expected)
        throw Failure(root_name + "(1): the root element must be MetaDataObject holding " + expected);
    require_parent(file);
    Json epf{{"format", EPF_FORMAT}, {"kind", ext == ".epf" ? "DataProcessor" : "Report"}, {"name", roots[0].stem().string()},
             {"files", files_to_json(files)}};
    write_file(file, epf.dump(1) + "\n");
}

void run_batch(Run& run, const Batch& b) {
    static const std::map<std::string, void (*)(Run&, const Batch&)> handlers{
        {"/CheckConfig", check_config},
        {"/DumpDBCfgList", dump_cfg_list},
        {"/DumpIB", dump_ib},
        {"/RestoreIB", restore_ib},
        {"/DumpCfg", dump_cfg},
        {"/LoadCfg", load_cfg},
        {"/UpdateDBCfg", update_db_cfg},
        {"/DeleteCfg", delete_cfg},
        {"/DumpConfigToFiles", dump_config_to_files},
        {"/LoadConfigFromFiles", load_config_from_files},
        {"/CheckModules", check_modules},
        {"/DumpExternalDataProcessorOrReportToFiles", dump_external},
        {"/LoadExternalDataProcessorOrReportFromFiles", load_external},
    };
    // Every Batch key comes from batch_specs(), which has a handler for each entry here.
    handlers.at(b.key)(run, b);
}

// ---------------------------------------------------------------- modes

int designer(const Settings& settings, const CommandLine& cl, OutLog& out) {
    if (cl.batches.empty()) throw Failure("no batch command given: DESIGNER without one would open interactively");
    Target target = connect(settings, cl);
    check_user(target.state, cl.user, cl.password);
    Run run{target, out};
    for (const auto& batch : cl.batches) {
        try {
            run_batch(run, batch);
        } catch (...) {
            if (run.dirty) save_state(target.dir, target.state);
            throw;
        }
        if (run.dirty) save_state(target.dir, target.state);
        run.dirty = false;
    }
    return 0;
}

// Splits "a=1; b = x" into {a: "1", b: "x"}. Items without '=' are ignored, and a repeated key
// keeps its last value.
std::map<std::string, std::string> c_params(const std::string& text) {
    std::map<std::string, std::string> params;
    for (const auto& item : split(text, ';')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) params[trim(item.substr(0, eq))] = trim(item.substr(eq + 1));
    }
    return params;
}

// The processor file describes its own outcome in "run": a line for the log, an optional report
// written to the path named by a /C parameter, and the exit code to return. The infobase state is
// not saved.
int enterprise(const Settings& settings, const CommandLine& cl, OutLog& out) {
    if (!cl.execute) throw Failure("the client stand-in only runs /Execute <processor>");
    Target target = connect(settings, cl);
    check_user(target.state, cl.user, cl.password);
    Json epf = read_json_file(*cl.execute, EPF_FORMAT, "an external data processor");
    if (epf.value("kind", "") != "DataProcessor") throw Failure(*cl.execute + " is a report; only a data processor can be executed");
    Json outcome = epf.value("run", Json::object());
    if (outcome.contains("output")) out.line(outcome["output"].get<std::string>());
    if (outcome.contains("report_param")) {
        std::string key = outcome["report_param"];
        auto params = c_params(cl.c_param.value_or(""));
        if (!params.count(key)) throw Failure("processor " + epf.value("name", "") + " expects parameter " + key + " in /C");
        write_file(params[key], outcome.value("report", ""));
    }
    int code = outcome.value("exit_code", 0);
    return code;
}

// Parses Key=Value pairs separated by ';'. A value may be quoted, with "" standing for one quote.
// Only File and Locale are accepted, case-insensitively. For example, File="/tmp/ib";Locale=en_US
// gives File "/tmp/ib" and Locale "en_US", and the trailing ';' may be left out.
int create_infobase(const Settings& settings, const CommandLine& cl) {
    std::map<std::string, std::string> values;
    size_t i = 0;
    const std::string& s = cl.conn_string;
    while (i < s.size()) {
        size_t eq = s.find('=', i);
        if (eq == std::string::npos) throw Failure("bad connection string " + in_quotes(s));
        std::string key = trim(s.substr(i, eq - i)), value;
        i = eq + 1;
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size(); ++i) {
                if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') value += s[++i];
                else if (s[i] == '"') break;
                else value += s[i];
            }
            if (i >= s.size()) throw Failure("unclosed quote in connection string " + in_quotes(s));
            ++i;
        } else {
            while (i < s.size() && s[i] != ';') value += s[i++];
        }
        // After a value only ';' or the end of the string may follow; File="a"x is refused.
        if (i < s.size() && s[i] != ';') throw Failure("bad connection string " + in_quotes(s));
        ++i;
        std::string canon;
        for (const char* k : {"File", "Locale"})
            if (iequals(key, k)) canon = k;
        if (canon.empty()) throw Failure("connection string key " + in_quotes(key) + " is not supported; give File=\"<dir>\";Locale=\"<locale>\";");
        values[canon] = value;
    }
    if (values["File"].empty()) throw Failure("connection string names no infobase: File=\"<directory>\" expected");
    fs::path dir = values["File"];
    std::error_code ec;
    // An existing infobase is never overwritten. The new state is saved under the directory lock,
    // with ru_RU as the locale when none is given.
    if (fs::exists(dir / BASE_FILE, ec)) throw Failure("an infobase already exists in " + dir.string());
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) throw Failure("cannot create directory " + dir.string());
    BaseLock lock(dir, settings.lock_wait);
    save_state(dir, new_state(values.count("Locale") ? values["Locale"] : "ru_RU"));
    return 0;
}

// Finds /Out before parsing, so that errors from parse() still reach the log file.
std::optional<fs::path> prescan_out(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i)
        if (iequals(args[i], "/Out") && i + 1 < args.size()) return fs::path(args[i + 1]);
    return std::nullopt;
}

}  // namespace

// Every failure becomes a log line. A Failure's own code becomes the exit code, and other
// exceptions give 1. If the log cannot be written, its lines go to stderr and the exit code is 1.
int run_designer_program(const Settings& settings, const std::vector<std::string>& args) {
    OutLog out;
    std::optional<fs::path> out_path = prescan_out(args);
    int code = 0;
    try {
        CommandLine cl = parse(args);
        if (cl.mode == "DESIGNER") code = designer(settings, cl, out);
        else if (cl.mode == "ENTERPRISE") code = enterprise(settings, cl, out);
        else code = create_infobase(settings, cl);
    } catch (const Failure& f) {
        out.line(f.what());
        code = f.code;
    } catch (const std::exception& e) {
        out.line(std::string("error: ") + e.what());
        code = EXIT_FAILED;
    }
    if (!out.flush(out_path, true)) {
        // out_path is set here, since flushing to stdout always succeeds.
        std::fprintf(stderr, "1cv8: cannot write the /Out log %s\n", out_path->c_str());
        for (const auto& l : out.lines()) std::fprintf(stderr, "%s\n", l.c_str());
        return EXIT_FAILED;
    }
    return code;
}

}  // namespace emu
