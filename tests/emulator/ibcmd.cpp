// The ibcmd role of the platform stand-in: infobase subcommands against client-server
// databases kept under the server root, with DBMS credentials checked against dbms.json.
#include "emulator.h"

#include <algorithm>
#include <set>

namespace emu {

namespace {

// One ibcmd subcommand: the words that name it, the exact number of path arguments it takes, the
// options it accepts without a value, and the options of its own that take a value in addition to
// COMMON.
struct IbcmdSpec {
    std::vector<std::string> words;
    size_t positional;
    std::set<std::string> flags;
    std::set<std::string> valued;
};

// Options every subcommand accepts with a value; parse refuses any other option that is neither
// among the matched spec's flags nor in its valued set.
const std::set<std::string> COMMON{"--dbms",        "--database-server", "--database-user", "--db-user", "--database-password",
                                   "--db-password", "--database-name",   "--data",          "--name",    "--user",
                                   "--password"};

// Each command is matched by its leading words, so options must follow those words; for example
// infobase config load takes one .cf path and an optional --extension=<name>.
const std::vector<IbcmdSpec>& specs() {
    static const std::vector<IbcmdSpec> all{
        {{"infobase", "dump"}, 1, {}, {}},
        {{"infobase", "create"}, 0, {"--create-database"}, {"--restore"}},
        {{"infobase", "restore"}, 1, {}, {}},
        {{"infobase", "config", "load"}, 1, {}, {"--extension"}},
        {{"infobase", "config", "apply"}, 0, {"--force"}, {"--extension"}},
        {{"infobase", "config", "export"}, 1, {}, {"--extension"}},
        {{"infobase", "config", "extension", "create"}, 0, {}, {"--name-prefix", "--purpose"}},
    };
    return all;
}

// The parsed command line: the joined command words, each option at most once except --name, which
// may repeat and is gathered into names, and the positional paths.
struct Call {
    const IbcmdSpec* spec = nullptr;
    std::string command;
    std::map<std::string, std::string> options;
    std::vector<std::string> names;  // every --name value, in order
    std::vector<std::string> positional;
    std::optional<fs::path> out;
    bool has(const std::string& o) const { return options.count(o) != 0; }
    std::string opt(const std::string& o) const { return has(o) ? options.at(o) : ""; }
};

// Picks the spec whose words are a prefix of args, and the longest such list wins. With no match,
// the error quotes up to four leading non-option words, so infobase frob --dbms=x reports
// 'infobase frob'.
const IbcmdSpec& match_command(const std::vector<std::string>& args) {
    const IbcmdSpec* best = nullptr;
    for (const auto& s : specs()) {
        if (args.size() < s.words.size() || !std::equal(s.words.begin(), s.words.end(), args.begin())) continue;
        if (best == nullptr || s.words.size() > best->words.size()) best = &s;
    }
    if (best == nullptr) {
        std::string given;
        for (size_t i = 0; i < args.size() && i < 4 && args[i].rfind("--", 0) != 0; ++i) given += (given.empty() ? "" : " ") + args[i];
        throw Failure("unknown command " + in_quotes(given));
    }
    return *best;
}

Call parse(const std::vector<std::string>& args, std::optional<fs::path>& out) {
    Call call;
    call.spec = &match_command(args);
    for (const auto& w : call.spec->words) call.command += (call.command.empty() ? "" : " ") + w;
    for (size_t i = call.spec->words.size(); i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            call.positional.push_back(arg);
            continue;
        }
        size_t eq = arg.find('=');
        std::string key = arg.substr(0, eq);
        // Only --out and --purpose may take their value from the next argument, as in --purpose
        // add-on; every other valued option needs the key=value form.
        bool separate_value = eq == std::string::npos && (key == "--out" || key == "--purpose");
        std::string value;
        if (separate_value) {
            if (i + 1 >= args.size()) throw Failure("option " + key + " needs a value");
            value = args[++i];
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        }
        // Flags such as --force must stand alone, so --force=1 is refused.
        bool flag = call.spec->flags.count(key) != 0;
        // --out is checked here but not stored, because prescan_out has already taken it so that
        // failures from parsing still reach the log.
        if (key == "--out") {
            if (value.empty()) throw Failure("option --out needs a value");
            continue;  // taken by the caller before parsing
        } else if (flag) {
            if (eq != std::string::npos) throw Failure("option " + key + " takes no value");
        } else if (!COMMON.count(key) && !call.spec->valued.count(key)) {
            throw Failure("unknown option " + key + " for " + call.command);
        } else if (eq == std::string::npos && !separate_value) {
            throw Failure("option " + key + " needs a value (" + key + "=<value>)");
        }
        if (key == "--name") {
            call.names.push_back(value);
            continue;
        }
        // Repeating any option except --name is an error, even with the same value.
        if (call.has(key)) throw Failure("option " + key + " is given twice");
        call.options[key] = value;
    }
    // The count of non-option arguments must equal the spec's count exactly; infobase dump with no
    // path fails here.
    if (call.positional.size() != call.spec->positional)
        throw Failure(call.command + " takes " + std::to_string(call.spec->positional) + " path argument(s), got " +
                      std::to_string(call.positional.size()));
    call.out = out;
    return call;
}

// Finds the --out log path before full parsing, so a failure raised by parse itself is written to
// that log; a trailing --out with no value and an empty --out= are ignored here.
std::optional<fs::path> prescan_out(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size()) return fs::path(args[i + 1]);
        if (args[i].rfind("--out=", 0) == 0 && args[i].size() > 6) return fs::path(args[i].substr(6));
    }
    return std::nullopt;
}

// Checks the DBMS options and credentials; returns the database directory.
fs::path connect_dbms(const Settings& settings, const Call& call) {
    // The --dbms value is compared in lower case, so PostgreSQL passes; its presence is checked
    // before its value, so a missing --dbms reports that it is required.
    static const std::set<std::string> DBMS{"postgresql", "mssqlserver", "ibmdb2", "oracledatabase"};
    std::string dbms = lower_utf8(call.opt("--dbms"));
    if (!call.has("--dbms")) throw Failure("--dbms is required");
    if (!DBMS.count(dbms)) throw Failure("unknown DBMS type " + in_quotes(call.opt("--dbms")));
    for (const char* key : {"--database-server", "--database-name", "--data"})
        if (call.opt(key).empty()) throw Failure(std::string(key) + " is required");
    // The DBMS user must come from exactly one of the two spellings, so neither or both fail. The
    // password is optional and defaults to empty, but it too may be given only once.
    if (call.has("--database-user") == call.has("--db-user")) throw Failure("give the DBMS user once: --database-user or --db-user");
    if (call.has("--database-password") && call.has("--db-password")) throw Failure("give the DBMS password once");
    std::string user = call.has("--db-user") ? call.opt("--db-user") : call.opt("--database-user");
    std::string password = call.has("--db-password") ? call.opt("--db-password") : call.opt("--database-password");
    std::string server = call.opt("--database-server");

    // The database directory sits under the server's directory, whose dbms.json stands for the
    // DBMS server; without that file the server counts as not answering.
    fs::path db = server_db_dir(settings, server, call.opt("--database-name"));
    std::error_code ec;
    fs::path server_file = db.parent_path() / "dbms.json";
    if (!fs::is_regular_file(server_file, ec)) throw Failure("cannot connect to DBMS server " + server + ": no answer");
    Json desc;
    try {
        desc = Json::parse(read_file(server_file));
    } catch (const Json::exception&) {
        throw Failure("DBMS server description is not valid JSON: " + server_file.string());
    }
    // An optional dbms field must name the same type. users maps each user to a password, and the
    // given password must equal the stored one exactly.
    if (desc.contains("dbms") && lower_utf8(desc["dbms"].get<std::string>()) != dbms)
        throw Failure("DBMS server " + server + " is not " + dbms);
    const Json users = desc.value("users", Json::object());
    if (!users.contains(user) || users[user].get<std::string>() != password)
        throw Failure("DBMS authentication failed for user " + in_quotes(user) + " on " + server);
    // The --data directory is created, and any error from that is ignored.
    fs::create_directories(call.opt("--data"), ec);
    return db;
}

// Tells a missing database (no directory) apart from a database that exists but holds no base
// file, which load_db reports.
void require_db(const fs::path& db, const Call& call) {
    std::error_code ec;
    if (!fs::is_directory(db, ec)) throw Failure("database " + in_quotes(call.opt("--database-name")) + " does not exist on " + call.opt("--database-server"));
}

Json load_db(const fs::path& db, const Call& call) {
    std::error_code ec;
    if (!fs::is_regular_file(db / BASE_FILE, ec)) throw Failure("database " + in_quotes(call.opt("--database-name")) + " holds no infobase");
    return load_state(db);
}

void authenticate(const Json& state, const Call& call) {
    check_user(state, call.has("--user") ? std::optional(call.opt("--user")) : std::nullopt, call.opt("--password"));
}

// The target of the config commands: the main configuration, or the named extension, which must
// already exist.
Json& config_of(Json& state, const Call& call) {
    if (!call.has("--extension")) return state["config"];
    Json* ext = find_extension(state, call.opt("--extension"));
    if (ext == nullptr) throw Failure("extension " + in_quotes(call.opt("--extension")) + " not found; create it with config extension create");
    return *ext;
}

void execute(const Settings& settings, const Call& call) {
    // Only extension create accepts two --name values, and the last one is the extension name;
    // other commands take at most one, which infobase create uses as the infobase name.
    if (call.names.size() > (call.command == "infobase config extension create" ? 2u : 1u)) throw Failure("option --name is given too often");
    fs::path db = connect_dbms(settings, call);
    std::error_code ec;
    if (call.command == "infobase create") {
        if (!fs::is_directory(db, ec)) {
            if (!call.has("--create-database"))
                throw Failure("database " + in_quotes(call.opt("--database-name")) + " does not exist; pass --create-database");
            fs::create_directories(db, ec);
        }
        // The lock is taken before the test for the base file, so two concurrent creates cannot
        // both write a new infobase into one database.
        BaseLock lock(db, settings.lock_wait);
        if (fs::exists(db / BASE_FILE, ec)) throw Failure("database " + in_quotes(call.opt("--database-name")) + " already holds an infobase");
        // A --restore dump replaces the empty state wholesale after its format check; a --name
        // given as well then overrides the restored name.
        Json state = new_state("ru_RU");
        if (call.has("--restore")) {
            Json dt = read_json_file(call.opt("--restore"), DT_FORMAT, "an infobase dump (.dt)");
            check_state(dt["infobase"], call.opt("--restore"));
            state = dt["infobase"];
        }
        if (!call.names.empty()) state["name"] = call.names.front();
        save_state(db, state);
        return;
    }
    require_db(db, call);
    // Every other command needs an existing database and infobase, and holds the lock from loading
    // through saving so that no other process interleaves with the read-modify-write.
    BaseLock lock(db, settings.lock_wait);
    Json state = load_db(db, call);
    const std::string& cmd = call.command;
    if (cmd == "infobase dump") {
        fs::path file = call.positional[0];
        require_parent(file);
        // infobase dump writes the state wrapped with the dump format tag and returns before the
        // infobase user check below, without saving.
        write_file(file, Json{{"format", DT_FORMAT}, {"infobase", state}}.dump(1) + "\n");
        return;
    }
    // Each command from here on checks the --user and --password given against the users of the
    // loaded state.
    authenticate(state, call);
    if (cmd == "infobase restore") {
        Json dt = read_json_file(call.positional[0], DT_FORMAT, "an infobase dump (.dt)");
        check_state(dt["infobase"], call.positional[0]);
        state = dt["infobase"];
    } else if (cmd == "infobase config load") {
        Json cf = read_json_file(call.positional[0], CF_FORMAT, "a configuration file (.cf/.cfe)");
        // With --extension, config_of is called only to fail early when that extension does not
        // exist.
        if (call.has("--extension")) config_of(state, call);
        load_cf_into(state, cf, call.has("--extension") ? std::optional(call.opt("--extension")) : std::nullopt, call.positional[0]);
    } else if (cmd == "infobase config apply") {
        // The target is looked up before the --force check, so a missing extension is reported
        // even without --force; apply only marks the target as applied.
        Json& config = config_of(state, call);
        if (!call.has("--force")) throw Failure("applying the configuration needs confirmation; pass --force");
        config["applied"] = true;
    } else if (cmd == "infobase config export") {
        // Export writes each file of the target configuration under the directory, plus a
        // ConfigDumpInfo.xml built from the same files, and saves nothing.
        FileSet files = files_from_json(config_of(state, call)["files"]);
        fs::path dir = call.positional[0];
        fs::create_directories(dir, ec);
        for (const auto& [path, data] : files) write_file(dir / path, data);
        write_file(dir / DUMP_INFO, dump_info_text(files));
        return;
    } else if (cmd == "infobase config extension create") {
        if (call.names.empty() || call.names.back().empty()) throw Failure("config extension create needs --name=<extension>");
        std::string name = call.names.back();
        if (find_extension(state, name) != nullptr) throw Failure("extension " + in_quotes(name) + " already exists");
        // The purpose defaults to customization and must be one of the three listed values;
        // without --name-prefix the prefix is empty.
        std::string purpose = call.has("--purpose") ? call.opt("--purpose") : "customization";
        if (purpose != "customization" && purpose != "add-on" && purpose != "patch")
            throw Failure("unknown extension purpose " + in_quotes(purpose) + ": customization, add-on or patch");
        state["extensions"].push_back(empty_extension(name, purpose, call.opt("--name-prefix")));
    }
    // Reached only by restore, load, apply and extension create, each of which changes the state.
    save_state(db, state);
}

}  // namespace

// Failures from parse and execute become the single log line and set the exit code; other
// exceptions leave this function. When the log cannot be written, the exit code is 1 whatever the
// command's own result.
int run_ibcmd_program(const Settings& settings, const std::vector<std::string>& args) {
    OutLog out;
    std::optional<fs::path> out_path = prescan_out(args);
    int code = 0;
    try {
        Call call = parse(args, out_path);
        execute(settings, call);
    } catch (const Failure& f) {
        out.line(f.what());
        code = f.code;
    }
    if (!out.flush(out_path, false)) {
        std::fprintf(stderr, "ibcmd: cannot write the --out log %s\n", out_path->c_str());
        return 1;
    }
    return code;
}

}  // namespace emu
