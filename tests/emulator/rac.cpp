// The rac role of the platform stand-in: cluster and infobase listings from the cluster
// description file, and the scheduled-jobs deny flag written back to it.
#include "emulator.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace emu {

namespace {

// A parsed rac call: the administration server address, the command words joined by spaces, and
// each --key=value option.
struct RacCall {
    std::string ras;
    std::string command;
    std::map<std::string, std::string> options;
    bool has(const std::string& o) const { return options.count(o) != 0; }
    std::string opt(const std::string& o) const { return has(o) ? options.at(o) : ""; }
};

// Each known command mapped to the options it accepts; cluster list takes none.
const std::map<std::string, std::set<std::string>>& commands() {
    static const std::set<std::string> creds{"--cluster-user", "--cluster-pwd"};
    static const std::map<std::string, std::set<std::string>> all{
        {"cluster list", {}},
        {"infobase summary list", {"--cluster", "--cluster-user", "--cluster-pwd"}},
        {"infobase info", {"--cluster", "--infobase", "--cluster-user", "--cluster-pwd", "--infobase-user", "--infobase-pwd"}},
        {"infobase update",
         {"--cluster", "--infobase", "--cluster-user", "--cluster-pwd", "--infobase-user", "--infobase-pwd", "--scheduled-jobs-deny"}},
    };
    return all;
}

// Expects host:port first, then command words up to the first argument starting with --, then only
// --key=value options, each given once. For example localhost:1545 infobase info --cluster=c1
// --infobase=b1 gives command infobase info with two options; a plain word after the options is an
// unexpected argument.
RacCall parse(const std::vector<std::string>& args) {
    RacCall call;
    if (args.empty() || args[0].rfind("--", 0) == 0 || args[0].find(':') == std::string::npos)
        throw Failure("the administration server address <host>:<port> must come first");
    call.ras = args[0];
    size_t i = 1;
    for (; i < args.size() && args[i].rfind("--", 0) != 0; ++i) call.command += (call.command.empty() ? "" : " ") + args[i];
    auto spec = commands().find(call.command);
    if (spec == commands().end()) throw Failure("unknown command " + in_quotes(call.command));
    for (; i < args.size(); ++i) {
        size_t eq = args[i].find('=');
        std::string key = args[i].substr(0, eq);
        if (args[i].rfind("--", 0) != 0) throw Failure("unexpected argument " + in_quotes(args[i]));
        if (!spec->second.count(key)) throw Failure("unknown option " + key + " for " + call.command);
        if (eq == std::string::npos) throw Failure("option " + key + " needs a value (" + key + "=<value>)");
        if (call.has(key)) throw Failure("option " + key + " is given twice");
        call.options[key] = args[i].substr(eq + 1);
    }
    return call;
}

// Prints one record as aligned key : value lines, padding each key to the longest one, then a
// blank line; with keys infobase and name, name is padded to eight characters.
void print_record(const std::vector<std::pair<std::string, std::string>>& fields) {
    size_t width = 0;
    for (const auto& f : fields) width = std::max(width, f.first.size());
    for (const auto& [key, value] : fields) std::printf("%-*s : %s\n", static_cast<int>(width), key.c_str(), value.c_str());
    std::printf("\n");
}

// --cluster is required by every command except cluster list, and it must equal a cluster's
// cluster field exactly.
Json& find_cluster(Json& doc, const RacCall& call) {
    if (call.opt("--cluster").empty()) throw Failure("--cluster is required");
    for (auto& c : doc["clusters"])
        if (c.value("cluster", "") == call.opt("--cluster")) return c;
    throw Failure("cluster " + call.opt("--cluster") + " not found");
}

// A cluster with an admin entry needs --cluster-user. Both user and password must equal the stored
// ones, and a missing --cluster-pwd counts as an empty password.
void cluster_auth(const Json& cluster, const RacCall& call) {
    if (!cluster.contains("admin")) return;  // a cluster without administrators accepts anyone
    if (!call.has("--cluster-user")) throw Failure("cluster administrator is not authenticated: give --cluster-user and --cluster-pwd");
    if (cluster["admin"].value("user", "") != call.opt("--cluster-user") || cluster["admin"].value("password", "") != call.opt("--cluster-pwd"))
        throw Failure("cluster administrator authentication failed for " + in_quotes(call.opt("--cluster-user")));
}

// Adds an empty infobases array to a cluster that lacks one; the document is written back only by
// infobase update.
Json& find_infobase(Json& cluster, const RacCall& call) {
    if (call.opt("--infobase").empty()) throw Failure("--infobase is required");
    if (!cluster.contains("infobases")) cluster["infobases"] = Json::array();
    for (auto& ib : cluster["infobases"])
        if (ib.value("infobase", "") == call.opt("--infobase")) return ib;
    throw Failure("infobase " + call.opt("--infobase") + " not found in cluster " + cluster.value("cluster", ""));
}

// An infobase whose database is known checks its own users, as the server would.
void infobase_auth(const Settings& settings, const Json& ib, const RacCall& call) {
    // The user check runs only when the infobase names its database server and database, a server
    // root is set and that database holds a base file; otherwise any infobase user is accepted.
    if (ib.value("db_server", "").empty() || ib.value("db_name", "").empty() || settings.server_root.empty()) return;
    fs::path db = server_db_dir(settings, ib["db_server"], ib["db_name"]);
    std::error_code ec;
    if (!fs::is_regular_file(db / BASE_FILE, ec)) return;
    check_user(load_state(db), call.has("--infobase-user") ? std::optional(call.opt("--infobase-user")) : std::nullopt,
               call.opt("--infobase-pwd"));
}

// An infobase without the flag reports off.
std::string deny_flag(const Json& ib) { return ib.value("scheduled-jobs-deny", "off"); }

int execute(const Settings& settings, const RacCall& call) {
    // The cluster description is loaded afresh for each command, and load_clusters fails when the
    // given address cannot be reached.
    Json doc = load_clusters(settings, call.ras);
    if (call.command == "cluster list") {
        // Absent fields get defaults, host localhost and port 1541; a stored port is printed as
        // JSON, so a number appears bare.
        for (const auto& c : doc["clusters"])
            print_record({{"cluster", c.value("cluster", "")},
                          {"host", c.value("host", "localhost")},
                          {"port", c.contains("port") ? c["port"].dump() : "1541"},
                          {"name", "\"" + c.value("name", "") + "\""}});
        return 0;
    }
    Json& cluster = find_cluster(doc, call);
    cluster_auth(cluster, call);
    if (call.command == "infobase summary list") {
        for (const auto& ib : cluster.value("infobases", Json::array()))
            print_record({{"infobase", ib.value("infobase", "")}, {"name", ib.value("name", "")}, {"descr", "\"" + ib.value("descr", "") + "\""}});
        return 0;
    }
    Json& ib = find_infobase(cluster, call);
    infobase_auth(settings, ib, call);
    if (call.command == "infobase info") {
        print_record({{"infobase", ib.value("infobase", "")},
                      {"name", ib.value("name", "")},
                      {"db-server", ib.value("db_server", "")},
                      {"db-name", ib.value("db_name", "")},
                      {"scheduled-jobs-deny", deny_flag(ib)}});
        return 0;
    }
    // update accepts only on or off, stores the value on the infobase and then saves the whole
    // document back.
    if (!call.has("--scheduled-jobs-deny")) throw Failure("infobase update needs --scheduled-jobs-deny=on|off");
    std::string deny = call.opt("--scheduled-jobs-deny");
    if (deny != "on" && deny != "off") throw Failure("--scheduled-jobs-deny must be on or off, got " + in_quotes(deny));
    ib["scheduled-jobs-deny"] = deny;
    save_clusters(settings, doc);
    return 0;
}

}  // namespace

int run_rac_program(const Settings& settings, const std::vector<std::string>& args) {
    try {
        return execute(settings, parse(args));
    } catch (const Failure& f) {
        // Standard output is flushed first so that any records already printed come before the
        // error message when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "rac: %s\n", f.what());
        return f.code;
    }
}

}  // namespace emu
