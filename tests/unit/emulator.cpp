// Tests of the 1C platform stand-in: the built onec-emulator binary run through links named
// 1cv8, ibcmd and rac in a temporary tree, the way the system and the end-to-end tests call it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Runs the onec-emulator binary as a black box through links named 1cv8, ibcmd and rac, each in a
// fresh temporary tree, and checks exit codes, the log files the programs write and the JSON state
// they leave behind. The Emulator fixture builds the tree in SetUp and runs each program as a
// child process whose environment it controls. Helpers put together argument lists for the three
// programs and set up infobases, module source trees, DBMS server directories and cluster files.
// Tests also read and rewrite an infobase's state file directly, to seed users, data or flags, or
// to inspect what a command changed. Every ONEC_EMU_ variable the test runner inherited is dropped
// from the child's environment, so only the knobs a test puts into env reach the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The three-byte UTF-8 byte order mark that onec() expects at the start of every /Out log and
// strips before the text is compared.
const std::string BOM = "\xEF\xBB\xBF";

// The outcome of one child run. code stays -1 when the child did not exit normally, and also when
// run() returned at once for a background child.
struct Result {
    int code = -1;
    std::string out;  // the /Out or --out log (BOM removed) or standard output
    // Standard error captured through the stderr file; empty for background runs, whose output is
    // never read.
    std::string err;
};

// Reads the whole file as raw bytes. A missing file gives an empty string rather than an error, so
// a program that wrote no log simply shows up as empty text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent directories first, so a test can write a deep path such as
// CommonModules/Tools/Ext/Module.bsl in one call. The file is truncated and written in binary
// mode, so the text lands byte for byte.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Builds a minimal metadata description: a MetaDataObject root holding one element named by kind,
// with a Properties/Name child. For example, kind CommonModule and name Tools give the description
// for the common module Tools.
std::string object_xml(const std::string& kind, const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaDataObject xmlns=\"urn:test\">\n\t<" + kind + ">\n\t\t<Properties>\n\t\t\t<Name>" +
           name + "</Name>\n\t\t</Properties>\n\t</" + kind + ">\n</MetaDataObject>\n";
}

// A well-formed module; line 9 closes the conditional opened at line 3, column 2.
const std::string GOOD_MODULE =
    "Функция Сумма(А, Б) Экспорт\n"
    "\tРезультат = 0;\n"
    "\tЕсли А > Б Тогда\n"
    "\t\tРезультат = А;\n"
    "\tИначеЕсли А = Б Тогда\n"
    "\t\tРезультат = 0;\n"
    "\tИначе\n"
    "\t\tРезультат = Б;\n"
    "\tКонецЕсли;\n"
    "\tВозврат Результат;\n"
    "КонецФункции\n";

// Each test gets its own fixture instance, so root, bin and env start fresh for every test.
class Emulator : public ::testing::Test {
protected:
    // root is the whole temporary tree. bin is laid out like a platform install directory and
    // holds the three links, plus the settings file in one test.
    fs::path root, bin;
    // Variables appended to every child's environment. Tests set ONEC_EMU_ knobs here and erase
    // them to see how a program behaves without them.
    std::map<std::string, std::string> env;

    // The process id plus a random number keeps trees from parallel test processes apart.
    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("onec-emulator-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        bin = root / "opt" / "8.3.24.1467";
        fs::create_directories(bin);
        // All three links point at the same binary. The binary chooses its behaviour from the name
        // it was started under, which RefusesAnUnknownProgramName tests with a fourth name.
        for (const char* name : {"1cv8", "ibcmd", "rac"}) fs::create_symlink(fs::path(ONDREL_BINARY_DIR) / "onec-emulator", bin / name);
        // Server infobases made by ibcmd land under root/dbms, for example dbms/pg1/prod/1Cv8.1CD.
        // That is where dbms_server writes its server files and where tests read the state back.
        env["ONEC_EMU_SERVER_ROOT"] = (root / "dbms").string();
    }
    // Removal errors go into the error_code, so a failed cleanup never throws and never turns a
    // passing test into a failing one.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Runs one program of the tree; standard output and error go through files.
    Result run(const fs::path& program, const std::vector<std::string>& args, pid_t* background = nullptr) {
        // The child's environment is the inherited one without its ONEC_EMU_ entries, followed by
        // everything in env.
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("ONEC_EMU_", 0) != 0) vars.emplace_back(*e);
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        // envp and argv hold pointers into vars and all. Those vectors must not grow or shrink
        // before posix_spawn returns, or the pointers would dangle.
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> all{program.string()};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Output goes to files rather than pipes, so a child that writes a lot cannot block on a
        // full pipe. Every call truncates and reuses the same two files, so each run overwrites
        // the output of the one before.
        fs::path out = root / "stdout", err = root / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        // posix_spawn does no PATH search; program must be a path that resolves, here a link under
        // bin.
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A nonzero rc means the child never started, which is reported as an exception rather
        // than as a Result.
        if (rc != 0) throw std::runtime_error("spawn failed");
        Result r;
        // For a background run the caller gets the pid and must wait for or kill the child itself.
        // The returned Result keeps code -1 and empty texts.
        if (background != nullptr) {
            *background = pid;
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal reports -1, the same value as a run that was never waited
        // for.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // 1cv8 in the mode with its arguments, then the /Out log; the log must start with a BOM.
    Result onec(const std::vector<std::string>& args) {
        // The old log is deleted first. A run that writes no log then reads as empty text and
        // fails the BOM check, instead of passing on a stale log.
        fs::path log = root / "out.log";
        fs::remove(log);
        std::vector<std::string> all = args;
        // /Out and its path always come after the mode and batch arguments the caller gave.
        all.insert(all.end(), {"/Out", log.string()});
        Result r = run(bin / "1cv8", all);
        std::string text = slurp(log);
        EXPECT_EQ(text.substr(0, 3), BOM) << "the /Out log must start with a byte-order mark";
        // The min keeps substr from throwing when the log is shorter than three bytes. A missing
        // log reads as "", and substr(0) of it is still "".
        r.out = text.substr(std::min<size_t>(3, text.size()));
        return r;
    }

    // Argument order is DESIGNER /F base, then the auth keys, then the two startup-suppressing
    // keys, then the batch commands. DesignerRefusesWhatItDoesNotKnow shows that leaving out
    // /DisableStartupDialogs is refused.
    Result designer(const fs::path& base, const std::vector<std::string>& batch, const std::vector<std::string>& auth = {}) {
        std::vector<std::string> args{"DESIGNER", "/F", base.string()};
        args.insert(args.end(), auth.begin(), auth.end());
        args.insert(args.end(), {"/DisableStartupDialogs", "/DisableStartupMessages"});
        args.insert(args.end(), batch.begin(), batch.end());
        return onec(args);
    }

    // Creates a file infobase through CREATEINFOBASE with the connection string
    // File="dir";Locale="ru_RU";. A failure is only an EXPECT, so the test goes on with a path
    // that may hold no base.
    fs::path make_base(const std::string& name) {
        fs::path dir = root / name;
        Result r = onec({"CREATEINFOBASE", "File=\"" + dir.string() + "\";Locale=\"ru_RU\";", "/DisableStartupDialogs", "/DisableStartupMessages"});
        EXPECT_EQ(r.code, 0) << r.out;
        return dir;
    }

    // The infobase file 1Cv8.1CD holds JSON state. Parsing throws if a command left it in another
    // form.
    Json state(const fs::path& base) { return Json::parse(slurp(base / "1Cv8.1CD")); }
    // Replaces the state file with the given JSON, indented by two spaces. Tests use this to seed
    // users, data or module files between runs.
    void set_state(const fs::path& base, const Json& s) { put(base / "1Cv8.1CD", s.dump(2)); }

    // A source tree with Configuration.xml and a common module Tools holding `module`.
    fs::path sources(const std::string& name, const std::string& module) {
        // Gives the directory, usable with /LoadConfigFromFiles for the main configuration or with
        // -Extension for an extension.
        fs::path dir = root / name;
        put(dir / "Configuration.xml", object_xml("Configuration", name));
        put(dir / "CommonModules/Tools.xml", object_xml("CommonModule", "Tools"));
        put(dir / "CommonModules/Tools/Ext/Module.bsl", module);
        return dir;
    }

    // Points ONEC_EMU_CLUSTERS at root/clusters.json and writes the document there. rac reads this
    // file, and KeepsTheScheduledJobsDenyFlag reads it back after an update.
    void write_clusters(const Json& doc) {
        env["ONEC_EMU_CLUSTERS"] = (root / "clusters.json").string();
        put(root / "clusters.json", doc.dump(2));
    }
    // Registers DBMS server directory root/dbms/<server> with a dbms.json naming the DBMS type and
    // one user, postgres. The default password in dbms_options matches that user's password.
    void dbms_server(const std::string& server) {
        put(root / "dbms" / server / "dbms.json", Json{{"dbms", "postgresql"}, {"users", {{"postgres", "pg-secret"}}}}.dump());
    }
    // Element order matters: index 0 is --dbms and index 1 is --database-server.
    // IbcmdRefusesBadConnections overwrites those elements by position.
    std::vector<std::string> dbms_options(const std::string& db, const std::string& password = "pg-secret") {
        return {"--dbms=PostgreSQL", "--database-server=pg1", "--db-user=postgres", "--database-password=" + password,
                "--database-name=" + db, "--data=" + (root / "data").string()};
    }
    // Same pattern as onec() but with --out. No BOM is checked here, and the log text replaces
    // standard output in Result::out.
    Result ibcmd(std::vector<std::string> args) {
        fs::path log = root / "ibcmd.log";
        fs::remove(log);
        args.insert(args.end(), {"--out", log.string()});
        Result r = run(bin / "ibcmd", args);
        r.out = slurp(log);
        return r;
    }
    // Joins two argument lists by value. Tests nest it, as in cat(cat({"infobase", "create"},
    // dbms_options(...)), {...}).
    std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// ------------------------------------------------------------------ command line

TEST_F(Emulator, RefusesAnUnknownProgramName) {
    // A fourth name linked to the same binary must be refused with exit code 2 and a stderr
    // message naming the three accepted programs.
    fs::create_symlink(fs::path(ONDREL_BINARY_DIR) / "onec-emulator", bin / "1cv8c");
    Result r = run(bin / "1cv8c", {"DESIGNER"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("1cv8, ibcmd or rac"), std::string::npos);
}

// Each case pairs an argument list with a substring that must appear in the /Out log. Every case
// must end with a nonzero code.
TEST_F(Emulator, DesignerRefusesWhatItDoesNotKnow) {
    fs::path base = make_base("ib");
    // An existing directory with no base file in it, used for the "infobase not found" case.
    fs::path empty = root / "empty";
    fs::create_directories(empty);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string b = base.string();
    const std::vector<Case> cases{
        {{"DESIGNER", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages", "/Foo"}, "unknown key /Foo"},
        {{"DESIGNER", "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList", "-AllExtensions"}, "no infobase given"},
        {{"DESIGNER", "/F", empty.string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList", "-AllExtensions"},
         "infobase not found"},
        {{"DESIGNER", "/F", b, "/S", "srv/ib", "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList", "-AllExtensions"},
         "both /F and /S"},
        {{"DESIGNER", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages", "/CheckModules", "-Serverr"}, "unknown option -Serverr"},
        {{"DESIGNER", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages", "/CheckModules"}, "at least one context"},
        {{"DESIGNER", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpCfg", "x.cfe", "-Extension"}, "needs a value"},
        {{"DESIGNER", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages"}, "no batch command"},
        {{"DESIGNER", "/F", b, "/DisableStartupMessages", "/DumpDBCfgList", "-AllExtensions"}, "/DisableStartupDialogs"},
        {{"DESIGNER", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList", "-AllExtensions", "stray"},
         "unexpected argument 'stray'"},
        {{"ENTERPRISE", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages"}, "only runs /Execute"},
        {{"ENTERPRISE", "/F", b, "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpIB", "x.dt"}, "unknown key /DumpIB in ENTERPRISE"},
        {{"CREATEINFOBASE", "Srvr=\"s\";Ref=\"r\";", "/DisableStartupDialogs", "/DisableStartupMessages"}, "key 'Srvr' is not supported"},
        {{"CREATEINFOBASE", "Locale=\"ru_RU\";", "/DisableStartupDialogs", "/DisableStartupMessages"}, "names no infobase"},
        {{"CREATEINFOBASE", "File=\"" + b + "\";", "/DisableStartupDialogs", "/DisableStartupMessages"}, "already exists"},
    };
    // c.args.back() in the failure message identifies which case failed.
    for (const auto& c : cases) {
        Result r = onec(c.args);
        EXPECT_NE(r.code, 0) << c.args.back();
        EXPECT_NE(r.out.find(c.message), std::string::npos) << "expected '" << c.message << "' in: " << r.out;
    }
}

// With no value after /Out there is nowhere to write a log, so the message goes to standard output
// with exit code 1.
TEST_F(Emulator, MissingOutValueFailsOnTheConsole) {
    fs::path base = make_base("ib");
    Result r = run(bin / "1cv8", {"DESIGNER", "/F", base.string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList",
                                  "-AllExtensions", "/Out"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("/Out needs a value"), std::string::npos);
}

// When the /Out log cannot be opened, the message goes to standard error instead.
TEST_F(Emulator, OutLogInAMissingDirectoryFails) {
    fs::path base = make_base("ib");
    Result r = run(bin / "1cv8", {"DESIGNER", "/F", base.string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpDBCfgList",
                                  "-AllExtensions", "/Out", (root / "no/such/dir/x.log").string()});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("cannot write the /Out log"), std::string::npos);
}

TEST_F(Emulator, AuthenticatesAgainstTheInfobaseUsers) {
    fs::path base = make_base("ib");
    Json s = state(base);
    // Two users: one with a password and one with an empty password. Once a base has users,
    // anonymous calls are refused.
    s["users"] = Json::array({{{"name", "Администратор"}, {"password", "s3cret"}}, {{"name", "Reader"}, {"password", ""}}});
    set_state(base, s);
    struct Case {
        std::vector<std::string> auth;
        bool ok;
        std::string message;
    };
    // The cases show that user names match regardless of letter case. A user with an empty
    // password may pass a bare /P or leave out /P entirely.
    const std::vector<Case> cases{
        {{}, false, "authentication required"},
        {{"/NАдминистратор", "/Pwrong"}, false, "wrong password"},
        {{"/NНикто", "/Ps3cret"}, false, "no user"},
        {{"/NАдминистратор", "/Ps3cret"}, true, ""},
        {{"/NАДМИНИСТРАТОР", "/Ps3cret"}, true, ""},
        {{"/NReader", "/P"}, true, ""},
        {{"/NReader"}, true, ""},
    };
    for (const auto& c : cases) {
        Result r = designer(base, {"/DumpDBCfgList", "-AllExtensions"}, c.auth);
        // Only the success flag is compared; the message is checked only for cases that must fail.
        EXPECT_EQ(r.code == 0, c.ok) << r.out;
        if (!c.ok) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
    }
}

TEST_F(Emulator, CommandsAgainstOneBaseAreArbitratedByItsLock) {
    fs::path base = make_base("ib");
    // With ONEC_EMU_LOCK_WAIT at 0 the child must fail while the test holds the lock, rather than
    // hang the test.
    env["ONEC_EMU_LOCK_WAIT"] = "0";
    // The lock is an exclusive flock on the infobase directory. It is held for the whole designer
    // run and released when fd is closed.
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Result r = designer(base, {"/DumpDBCfgList", "-AllExtensions"});
    ::close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("locked by another session"), std::string::npos);
}

// ------------------------------------------------------------------ infobase and extensions

TEST_F(Emulator, CreatedBaseIsADirectoryWhoseBaseFileCanBeCopied) {
    fs::path base = make_base("ib");
    // The locale comes from the Locale key of the CREATEINFOBASE connection string in make_base.
    EXPECT_EQ(state(base)["locale"], "ru_RU");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("ext", GOOD_MODULE).string(), "-Extension", "Ext1"}).code, 0);
    fs::create_directories(root / "copy");
    // Only 1Cv8.1CD is copied into an empty directory. Because the copy still lists Ext1,
    // everything the base holds must live in that one file.
    fs::copy_file(base / "1Cv8.1CD", root / "copy" / "1Cv8.1CD");
    Result r = designer(root / "copy", {"/DumpDBCfgList", "-AllExtensions"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Ext1\n");
}

TEST_F(Emulator, ExtensionLifecycle) {
    fs::path base = make_base("ib");
    Result empty = designer(base, {"/DumpDBCfgList", "-AllExtensions"});
    EXPECT_EQ(empty.code, 0);
    // The list has no header or trailer, so a base without extensions gives an empty log.
    EXPECT_EQ(empty.out, "") << "an infobase without extensions lists nothing";

    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("ext", GOOD_MODULE).string(), "-Extension", "Ext1"}).code, 0);
    // Loading an extension stores it unapplied; /UpdateDBCfg with -Extension then sets applied.
    EXPECT_FALSE(state(base)["extensions"][0]["applied"]);
    ASSERT_EQ(designer(base, {"/UpdateDBCfg", "-Server", "-Extension", "Ext1"}).code, 0);
    EXPECT_TRUE(state(base)["extensions"][0]["applied"]);

    fs::path cfe = root / "out" / "ext1.cfe";
    // /DumpCfg does not create the target directory, so it fails until the next line creates it.
    EXPECT_NE(designer(base, {"/DumpCfg", cfe.string(), "-Extension", "Ext1"}).code, 0) << "the .cfe directory does not exist";
    fs::create_directories(cfe.parent_path());
    ASSERT_EQ(designer(base, {"/DumpCfg", cfe.string(), "-Extension", "Ext1"}).code, 0);

    // Load and apply in one designer call, as a tool does.
    ASSERT_EQ(designer(base, {"/LoadCfg", cfe.string(), "-Extension", "Ext2", "/UpdateDBCfg", "-Extension", "Ext2"}).code, 0);
    EXPECT_EQ(designer(base, {"/DumpDBCfgList", "-AllExtensions"}).out, "Ext1\nExt2\n");
    // Index 1 is Ext2, because extensions are listed in the order they were loaded:
    // "Ext1\nExt2\n".
    EXPECT_TRUE(state(base)["extensions"][1]["applied"]);
    // Loading a .cfe without -Extension is refused with a hint to load it as an extension.
    EXPECT_NE(designer(base, {"/LoadCfg", cfe.string()}).out.find("load it with -Extension"), std::string::npos);

    ASSERT_EQ(designer(base, {"/DeleteCfg", "-Extension", "Ext1"}).code, 0);
    EXPECT_EQ(designer(base, {"/DumpDBCfgList", "-AllExtensions"}).out, "Ext2\n");
    // Deleting an extension that is already gone reports "not found" with code 1. /UpdateDBCfg on
    // an unknown extension also gives code 1.
    Result missing = designer(base, {"/DeleteCfg", "-Extension", "Ext1"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find("extension 'Ext1' not found"), std::string::npos);
    EXPECT_EQ(designer(base, {"/UpdateDBCfg", "-Extension", "Nope"}).code, 1);
}

TEST_F(Emulator, MainConfigurationIsNotAppliedUntilUpdated) {
    fs::path base = make_base("ib");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("cfg", GOOD_MODULE).string()}).code, 0);
    // The main configuration follows the same rule as extensions: loaded unapplied, applied by
    // /UpdateDBCfg.
    EXPECT_FALSE(state(base)["config"]["applied"]);
    ASSERT_EQ(designer(base, {"/UpdateDBCfg"}).code, 0);
    EXPECT_TRUE(state(base)["config"]["applied"]);
    Result check = designer(base, {"/CheckConfig", "-ConfigLogIntegrity"});
    EXPECT_EQ(check.code, 0) << check.out;
}

TEST_F(Emulator, DumpAndRestoreCarryDataAndUsers) {
    fs::path a = make_base("a"), b = make_base("b");
    Json s = state(a);
    // A marker value in the data section shows which base's data survived the dump and restore.
    s["data"]["marker"] = "orders-2024";
    s["users"] = Json::array({{{"name", "Admin"}, {"password", "pw"}}});
    set_state(a, s);
    fs::path dt = root / "a.dt";
    // Base a now has a user, so the dump needs that user's credentials.
    ASSERT_EQ(designer(a, {"/DumpIB", dt.string()}, {"/NAdmin", "/Ppw"}).code, 0);
    ASSERT_EQ(designer(b, {"/RestoreIB", dt.string()}).code, 0);
    EXPECT_EQ(state(b)["data"]["marker"], "orders-2024");
    // The restore replaces b's users with a's, so an anonymous call on b now fails.
    EXPECT_EQ(designer(b, {"/DumpDBCfgList", "-AllExtensions"}).code, 1) << "the restored base has the source's users";

    put(root / "bogus.dt", "not a dump");
    // A file that is not a dump is refused, and the target base's data must stay as it was.
    Result bad = designer(a, {"/RestoreIB", (root / "bogus.dt").string()}, {"/NAdmin", "/Ppw"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("is not an infobase dump"), std::string::npos);
    EXPECT_EQ(state(a)["data"]["marker"], "orders-2024");
}

// ------------------------------------------------------------------ dumps and loads

TEST_F(Emulator, HierarchicalDumpCarriesBookkeepingAndPlainDoesNot) {
    fs::path base = make_base("ib");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("cfg", GOOD_MODULE).string()}).code, 0);
    fs::path hier = root / "hier", plain = root / "plain";
    // A hierarchical dump keeps nested directories and writes ConfigDumpInfo.xml, the bookkeeping
    // that -update relies on.
    ASSERT_EQ(designer(base, {"/DumpConfigToFiles", hier.string(), "-Format", "Hierarchical"}).code, 0);
    EXPECT_TRUE(fs::is_regular_file(hier / "ConfigDumpInfo.xml"));
    EXPECT_EQ(slurp(hier / "CommonModules/Tools/Ext/Module.bsl"), GOOD_MODULE);
    ASSERT_EQ(designer(base, {"/DumpConfigToFiles", plain.string(), "-Format", "Plain"}).code, 0);
    EXPECT_FALSE(fs::exists(plain / "ConfigDumpInfo.xml"));
    // A plain dump flattens each path with dots: CommonModules/Tools/Ext/Module.bsl becomes
    // CommonModules.Tools.Ext.Module.bsl.
    EXPECT_TRUE(fs::is_regular_file(plain / "CommonModules.Tools.Ext.Module.bsl"));

    // -update needs ConfigDumpInfo.xml, which the plain dump lacks.
    Result no_info = designer(base, {"/DumpConfigToFiles", plain.string(), "-update"});
    EXPECT_EQ(no_info.code, 1);
    EXPECT_NE(no_info.out.find("needs ConfigDumpInfo.xml"), std::string::npos);
    // -force alone is refused, and so is an unknown -Format value.
    EXPECT_NE(designer(base, {"/DumpConfigToFiles", hier.string(), "-force"}).out.find("-force works only with -update"), std::string::npos);
    EXPECT_NE(designer(base, {"/DumpConfigToFiles", hier.string(), "-Format", "Tree"}).code, 0);
}

TEST_F(Emulator, IncrementalDumpRewritesOnlyWhatChanged) {
    fs::path base = make_base("ib");
    fs::path src = sources("cfg", GOOD_MODULE);
    // The Old object is loaded now and removed from the sources later, so the update must delete
    // it from the dump.
    put(src / "CommonModules/Old.xml", object_xml("CommonModule", "Old"));
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", src.string()}).code, 0);
    fs::path dump = root / "dump";
    ASSERT_EQ(designer(base, {"/DumpConfigToFiles", dump.string()}).code, 0);

    fs::remove(src / "CommonModules/Old.xml");
    put(src / "CommonModules/Tools/Ext/Module.bsl", GOOD_MODULE + "// changed\n");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", src.string()}).code, 0);
    // Unchanged files keep their old stamp; a rewritten one would get a new one.
    const auto old_stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // Configuration.xml is set back 24 hours. If the update rewrote it, its timestamp would move
    // to the present and fail the check below.
    fs::last_write_time(dump / "Configuration.xml", old_stamp);
    // The dump copy of Tools.xml is changed behind the bookkeeping's back. The -update run must
    // still succeed.
    put(dump / "CommonModules/Tools.xml", "edited in the dump, unknown to the bookkeeping");
    Result r = designer(base, {"/DumpConfigToFiles", dump.string(), "-update"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "") << "a successful dump writes nothing to the log";
    // An identical timestamp shows that the unchanged file was not rewritten.
    EXPECT_EQ(fs::last_write_time(dump / "Configuration.xml"), old_stamp);
    EXPECT_EQ(slurp(dump / "CommonModules/Tools/Ext/Module.bsl"), GOOD_MODULE + "// changed\n");
    // Objects no longer in the base are removed from the dump.
    EXPECT_FALSE(fs::exists(dump / "CommonModules/Old.xml"));

    // A dump written by another platform version needs -force.
    std::string info = slurp(dump / "ConfigDumpInfo.xml");
    // Every format attribute in the bookkeeping is set to another value, so the dump looks as if
    // another platform version wrote it.
    put(dump / "ConfigDumpInfo.xml", std::regex_replace(info, std::regex("format=\"[^\"]*\""), "format=\"2.10\""));
    Result old = designer(base, {"/DumpConfigToFiles", dump.string(), "-update"});
    EXPECT_EQ(old.code, 1);
    EXPECT_NE(old.out.find("pass -force"), std::string::npos);
    EXPECT_EQ(designer(base, {"/DumpConfigToFiles", dump.string(), "-update", "-force"}).code, 0);
    // After the forced update, the bookkeeping is rewritten with the format value the program
    // itself writes.
    EXPECT_NE(slurp(dump / "ConfigDumpInfo.xml").find("format=\"2.18\""), std::string::npos);
}

TEST_F(Emulator, LoadRefusesMalformedXmlWithFileAndLine) {
    fs::path base = make_base("ib");
    fs::path src = sources("cfg", GOOD_MODULE);
    put(src / "CommonModules/Tools.xml", "<?xml version=\"1.0\"?>\n<MetaDataObject>\n\t<CommonModule>\n</MetaDataObject>\n");
    Result r = designer(base, {"/LoadConfigFromFiles", src.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("CommonModules/Tools.xml(4): malformed XML"), std::string::npos) << r.out;

    struct Case {
        std::string xml;
        int line;
    };
    for (const Case& c : std::vector<Case>{{"<a>\n<b x=1/>\n</a>", 2},
                                           {"<a>\n</a>\n<b/>", 3},
                                           {"<a>\n\n&nbsp;</a>", 3},
                                           {"<a x=\"1\" x=\"2\"/>", 1},
                                           {"<a>", 1},
                                           {"", 1}}) {
        put(src / "CommonModules/Tools.xml", c.xml);
        Result bad = designer(base, {"/LoadConfigFromFiles", src.string()});
        EXPECT_EQ(bad.code, 1) << c.xml;
        EXPECT_NE(bad.out.find("Tools.xml(" + std::to_string(c.line) + ")"), std::string::npos) << c.xml << " → " << bad.out;
    }
    // CDATA, comments, processing instructions and predefined and numeric character references are
    // all valid XML and must load.
    put(src / "CommonModules/Tools.xml", "<a><![CDATA[<x>]]><!-- <y> --><?pi x?>&amp;&#x41;</a>");
    EXPECT_EQ(designer(base, {"/LoadConfigFromFiles", src.string()}).code, 0);
}

TEST_F(Emulator, LoadAcceptsModuleCodeThatDoesNotCompile) {
    fs::path base = make_base("ib");
    // The module never closes its Если or its Функция, yet loading accepts it. Only /CheckModules
    // reports it, with exit code 101.
    Result r = designer(base, {"/LoadConfigFromFiles", sources("cfg", "Функция Ф()\n\tЕсли Истина Тогда\n").string()});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(designer(base, {"/CheckModules", "-Server"}).code, 101);
}

TEST_F(Emulator, PartialLoadNeedsWholeObjects) {
    fs::path base = make_base("ib");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("cfg", GOOD_MODULE).string()}).code, 0);
    fs::path dump = root / "dump";
    ASSERT_EQ(designer(base, {"/DumpConfigToFiles", dump.string(), "-Format", "Hierarchical"}).code, 0);
    // With a second file in the object, Tools now has a description and two module files, and a
    // partial load must name all three.
    put(dump / "CommonModules/Tools/Ext/Extra.bsl", "// a second file of the object\n");
    struct Case {
        std::string files;
        std::string message;
    };
    const std::vector<Case> cases{
        {"CommonModules/Tools/Ext/Module.bsl,CommonModules/Tools/Ext/Extra.bsl", "without its description file CommonModules/Tools.xml"},
        {"CommonModules/Tools.xml,CommonModules/Tools/Ext/Module.bsl", "without CommonModules/Tools/Ext/Extra.bsl"},
        {"CommonModules/Missing.xml", "not found"},
        {"../cfg/Configuration.xml", "not a relative path"},
    };
    for (const auto& c : cases) {
        // -files takes a comma-separated list of paths relative to the dump. A path leaving the
        // dump through .. is refused.
        Result r = designer(base, {"/LoadConfigFromFiles", dump.string(), "-files", c.files, "-updateConfigDumpInfo"});
        EXPECT_EQ(r.code, 1) << c.files;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.files << " → " << r.out;
    }
    fs::path copy = root / "nodumpinfo";
    // A copy of the dump without ConfigDumpInfo.xml shows that -updateConfigDumpInfo needs that
    // file.
    fs::copy(dump, copy, fs::copy_options::recursive);
    fs::remove(copy / "ConfigDumpInfo.xml");
    EXPECT_NE(designer(base, {"/LoadConfigFromFiles", copy.string(), "-files", "Configuration.xml", "-updateConfigDumpInfo"})
                  .out.find("needs ConfigDumpInfo.xml"),
              std::string::npos);
    // A partial load into an extension the base does not have is refused.
    Result ext = designer(base, {"/LoadConfigFromFiles", dump.string(), "-Extension", "Nope", "-files", "Configuration.xml"});
    EXPECT_NE(ext.out.find("extension 'Nope' not found"), std::string::npos);
}

// The deploy path end to end: dump, edit one module, load just that object, check.
TEST_F(Emulator, RoundTripFindsTheBrokenBlockAtItsLineAndColumn) {
    fs::path base = make_base("ib");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("cfg", GOOD_MODULE).string()}).code, 0);
    EXPECT_EQ(designer(base, {"/CheckModules", "-ThinClient", "-Server"}).code, 0);
    fs::path dump = root / "dump";
    ASSERT_EQ(designer(base, {"/DumpConfigToFiles", dump.string(), "-Format", "Hierarchical"}).code, 0);

    std::string broken = GOOD_MODULE;
    broken.erase(broken.find("\tКонецЕсли;\n"), std::string("\tКонецЕсли;\n").size());
    put(dump / "CommonModules/Tools/Ext/Module.bsl", broken);
    // Helpers is a new object with balanced English keywords. Loading it through -files adds it to
    // the base without adding any findings.
    put(dump / "CommonModules/Helpers.xml", object_xml("CommonModule", "Helpers"));
    put(dump / "CommonModules/Helpers/Ext/Module.bsl", "Procedure Run()\n    If True Then\n    EndIf;\nEndProcedure\n");
    Result load = designer(base, {"/LoadConfigFromFiles", dump.string(), "-files",
                                  "CommonModules/Tools.xml,CommonModules/Tools/Ext/Module.bsl,CommonModules/Helpers.xml,"
                                  "CommonModules/Helpers/Ext/Module.bsl",
                                  "-updateConfigDumpInfo"});
    ASSERT_EQ(load.code, 0) << load.out;
    EXPECT_TRUE(state(base)["config"]["files"].contains("CommonModules/Helpers/Ext/Module.bsl"));

    Result check = designer(base, {"/CheckModules", "-ThinClient", "-Server"});
    EXPECT_EQ(check.code, 101);
    // The finding pattern the system parses the /Out log with.
    std::regex finding(R"(\{([^\s}]+)\s+([^(}]+)\((\d+),(\d+)\)\}:\s*(.+))");
    std::vector<std::smatch> found;
    std::istringstream lines(check.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, finding)) {
            EXPECT_EQ(m[1], "Configuration");
            EXPECT_EQ(m[2], "CommonModule.Tools.Module");
            EXPECT_EQ(m[3], "3");
            EXPECT_EQ(m[4], "2");
            EXPECT_EQ(m[5], "'Если' is not closed: 'КонецЕсли' expected");
            found.push_back(m);
        }
    }
    // Exactly one finding: the broken Tools module. Helpers adds none.
    EXPECT_EQ(found.size(), 1u) << check.out;

    // The same break inside an extension names the extension as the scope.
    put(root / "ext/CommonModules/Tools/Ext/Module.bsl", broken);
    // The same broken module, loaded as extension Ext1, must be reported with Ext1 instead of
    // Configuration in the scope.
    put(root / "ext/Configuration.xml", object_xml("Configuration", "Ext1"));
    put(root / "ext/CommonModules/Tools.xml", object_xml("CommonModule", "Tools"));
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", (root / "ext").string(), "-Extension", "Ext1"}).code, 0);
    Result ext = designer(base, {"/CheckModules", "-Extension", "Ext1", "-ThinClient", "-Server"});
    EXPECT_EQ(ext.code, 101);
    EXPECT_NE(ext.out.find("{Ext1 CommonModule.Tools.Module(3,2)}: 'Если' is not closed"), std::string::npos) << ext.out;
}

TEST_F(Emulator, ModuleCheckerFindsUnbalancedBlocks) {
    fs::path base = make_base("ib");
    struct Case {
        std::string name;
        std::string module;
        std::vector<std::string> findings;  // "(line,col)}: message" endings, in order
    };
    // The first case shows that keywords inside comments, inside string literals (including |
    // continuation lines and doubled quotes), after a dot as in Объект.Если, and in # region lines
    // are not counted as blocks.
    const std::vector<Case> cases{
        {"balanced russian",
         "#Область Служебные\n&НаСервере\nПроцедура П(Знач Список)\n\t// Если без КонецЕсли в комментарии\n"
         "\tСтрока = \"Если Пока \"\"Цикл\"\"\n\t|КонецЦикла\n\t//|КонецЕсли\n\t|Попытка\";\n\tОбъект.Если = 1;\n"
         "\tДля Каждого Элемент Из Список Цикл\n\t\tПока Ложь Цикл\n\t\tКонецЦикла;\n\tКонецЦикла;\n"
         "\tДля И = 1 По 3 Цикл КонецЦикла;\n\tПопытка\n\t\tА = 1;\n\tИсключение\n\t\tВызватьИсключение;\n\tКонецПопытки;\n"
         "КонецПроцедуры\n#КонецОбласти\n",
         {}},
        {"balanced english, any letter case",
         "function F()\n\tIF a THEN\n\tELSIF b THEN\n\tELSE\n\tENDIF;\n\tWhile x Do\n\tEndDo;\n\tTry\n\tExcept\n\tEndTry;\n"
         "\treturn 1;\nendfunction\n",
         {}},
        {"closing without opening", "Процедура П()\n\tКонецЦикла;\nКонецПроцедуры\n",
         {"(2,2)}: 'КонецЦикла' without a matching opening statement"}},
        {"function left open at the end", "Function F()\n  Return 1;\n", {"(1,1)}: 'Function' is not closed: 'EndFunction' expected"}},
        {"block left open inside a procedure", "Procedure P()\n\tTry\n\t\tx = 1;\nEndProcedure\n",
         {"(2,2)}: 'Try' is not closed: 'EndTry' expected"}},
        {"else outside a conditional", "Процедура П()\n\tИначе\nКонецПроцедуры\n", {"(2,2)}: 'Иначе' is not inside a conditional block"}},
        {"loop body without its header", "Процедура П()\n\tЦикл\nКонецПроцедуры\n", {"(2,2)}: 'Цикл' without a loop header"}},
        {"loop without Do", "Процедура П()\n\tПока Истина\n\tКонецЦикла;\nКонецПроцедуры\n", {"(2,2)}: 'Пока' has no 'Цикл'"}},
        {"unterminated string", "Процедура П()\n\tА = \"текст;\nКонецПроцедуры\n",
         {"(2,6)}: unterminated string literal"}},
        {"procedure opened inside a function",
         "Функция Ф()\n\tВозврат 1;\nПроцедура П()\nКонецПроцедуры\n",
         {"(1,1)}: 'Функция' is not closed: 'КонецФункции' expected"}},
    };
    for (const auto& c : cases) {
        // Each case replaces the main configuration's Tools module, so the base is reused across
        // cases.
        ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("cfg", c.module).string()}).code, 0) << c.name;
        Result r = designer(base, {"/CheckModules", "-Server"});
        // Exit code 0 means no findings; 101 means at least one.
        EXPECT_EQ(r.code, c.findings.empty() ? 0 : 101) << c.name << ": " << r.out;
        std::vector<std::string> got;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("{Configuration CommonModule.Tools.Module", 0) == 0) got.push_back(line.substr(line.find('(')));
        EXPECT_EQ(got, c.findings) << c.name;
    }
}

TEST_F(Emulator, CheckConfigReportsObjectsWithoutDescription) {
    fs::path base = make_base("ib");
    // The module opens Процедура and never closes it.
    fs::path src = sources("cfg", "Процедура П()\n");
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", src.string()}).code, 0);
    // The integrity check alone ignores module text. Adding a context such as -ThinClient also
    // checks the modules and finds the open Процедура.
    EXPECT_EQ(designer(base, {"/CheckConfig", "-ConfigLogIntegrity"}).code, 0) << "module text is not part of the integrity check";
    Result with_modules = designer(base, {"/CheckConfig", "-ConfigLogIntegrity", "-ThinClient"});
    EXPECT_EQ(with_modules.code, 101);
    EXPECT_NE(with_modules.out.find("'Процедура' is not closed"), std::string::npos);

    Json s = state(base);
    // A module file is injected into the state with no description beside it. The integrity check
    // must name the missing Catalogs/Goods.xml.
    s["config"]["files"]["Catalogs/Goods/Ext/ObjectModule.bsl"] = "";
    set_state(base, s);
    Result r = designer(base, {"/CheckConfig", "-ConfigLogIntegrity"});
    EXPECT_EQ(r.code, 101);
    EXPECT_NE(r.out.find("no description Catalogs/Goods.xml"), std::string::npos) << r.out;
}

// ------------------------------------------------------------------ external processors and the client

TEST_F(Emulator, ExternalProcessorBuildsAndComesApart) {
    fs::path base = make_base("ib");
    fs::path src = root / "epf-src";
    // The source tree has one root description, its object module, and a form.
    put(src / "Загрузка.xml", object_xml("ExternalDataProcessor", "Загрузка"));
    put(src / "Загрузка/Ext/ObjectModule.bsl", GOOD_MODULE);
    put(src / "Загрузка/Forms/Форма.xml", object_xml("Form", "Форма"));
    fs::path epf = root / "out" / "Загрузка.epf";
    fs::create_directories(epf.parent_path());
    ASSERT_EQ(designer(base, {"/LoadExternalDataProcessorOrReportFromFiles", src.string(), epf.string()}).code, 0);

    fs::path back = root / "back";
    ASSERT_EQ(designer(base, {"/DumpExternalDataProcessorOrReportToFiles", back.string(), epf.string()}).code, 0);
    EXPECT_EQ(slurp(back / "Загрузка/Ext/ObjectModule.bsl"), GOOD_MODULE);
    // Dumping the built .epf back must give the module and the root description byte for byte.
    EXPECT_EQ(slurp(back / "Загрузка.xml"), slurp(src / "Загрузка.xml"));

    // The target's extension picks the kind: .erf expects an ExternalReport root, and .zip is
    // refused.
    Result as_report = designer(base, {"/LoadExternalDataProcessorOrReportFromFiles", src.string(), (root / "out/x.erf").string()});
    EXPECT_EQ(as_report.code, 1);
    EXPECT_NE(as_report.out.find("must be MetaDataObject holding ExternalReport"), std::string::npos);
    EXPECT_NE(designer(base, {"/LoadExternalDataProcessorOrReportFromFiles", src.string(), (root / "out/x.zip").string()}).code, 0);
    // A second root description makes the source tree ambiguous.
    put(src / "Second.xml", object_xml("ExternalDataProcessor", "Second"));
    EXPECT_NE(designer(base, {"/LoadExternalDataProcessorOrReportFromFiles", src.string(), epf.string()}).out.find("one root XML file"),
              std::string::npos);
    // Dumping an .epf that does not exist fails.
    EXPECT_NE(designer(base, {"/DumpExternalDataProcessorOrReportToFiles", back.string(), (root / "none.epf").string()}).code, 0);

    // A built processor runs in the client.
    Result run = onec({"ENTERPRISE", "/F", base.string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/Execute", epf.string()});
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST_F(Emulator, ClientRunsTheStandInTestProcessor) {
    fs::path base = make_base("ib");
    fs::path runner = root / "va.epf";
    // The .epf is written directly as JSON with a run section saying what the client does: exit
    // with code 3, print the text, and write the report to the path given by the /C parameter
    // named in report_param.
    put(runner, Json{{"format", "onec-emulator-epf/1"},
                     {"kind", "DataProcessor"},
                     {"name", "VA"},
                     {"files", Json::object()},
                     {"run", {{"exit_code", 3}, {"output", "2 scenarios failed"}, {"report_param", "ПутьКОтчёту"}, {"report", "<junit/>"}}}}
                    .dump());
    fs::path report = root / "report.xml";
    std::vector<std::string> head{"ENTERPRISE", "/F", base.string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/Execute", runner.string()};
    // The /C value is attached to the key and split by semicolons. The ПутьКОтчёту=path entry
    // tells the processor where to write the report.
    Result r = onec(cat(head, {"/CStartFeaturePath=/f;ЗакрытьTestClient;ПутьКОтчёту=" + report.string()}));
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find("2 scenarios failed"), std::string::npos);
    EXPECT_EQ(slurp(report), "<junit/>");

    // Without /C the processor's report parameter is missing, which fails with code 1.
    Result no_param = onec(head);
    EXPECT_EQ(no_param.code, 1);
    EXPECT_NE(no_param.out.find("expects parameter ПутьКОтчёту"), std::string::npos);
    // A bare /C with nothing attached is refused.
    EXPECT_NE(onec(cat(head, {"/C"})).out.find("/C needs its parameters attached"), std::string::npos);
}

// ------------------------------------------------------------------ ibcmd

TEST_F(Emulator, IbcmdCreatesDumpsAndRestoresServerBases) {
    dbms_server("pg1");
    fs::path dt = root / "prod.dt";
    // Creating a base in a database that does not yet exist needs --create-database.
    Result missing = ibcmd(cat({"infobase", "create"}, dbms_options("prod")));
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.out.find("pass --create-database"), std::string::npos) << missing.out;

    ASSERT_EQ(ibcmd(cat(cat({"infobase", "create"}, dbms_options("prod")), {"--name=Prod", "--create-database"})).code, 0);
    // The server base lives at dbms/<server>/<database>, here dbms/pg1/prod.
    EXPECT_TRUE(fs::is_regular_file(root / "dbms/pg1/prod/1Cv8.1CD"));
    // A second create into a database that already holds a base is refused, even with
    // --create-database.
    EXPECT_NE(ibcmd(cat(cat({"infobase", "create"}, dbms_options("prod")), {"--create-database"})).out.find("already holds an infobase"),
              std::string::npos);

    Json s = state(root / "dbms/pg1/prod");
    s["data"]["marker"] = "prod-data";
    set_state(root / "dbms/pg1/prod", s);
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "dump"}, dbms_options("prod")), {dt.string()})).code, 0);
    // --restore fills the new base from the dump, while --name still sets its own name.
    Result clone = ibcmd(cat(cat({"infobase", "create"}, dbms_options("copy")), {"--name=Copy", "--create-database", "--restore=" + dt.string()}));
    ASSERT_EQ(clone.code, 0) << clone.out;
    EXPECT_EQ(state(root / "dbms/pg1/copy")["data"]["marker"], "prod-data");
    EXPECT_EQ(state(root / "dbms/pg1/copy")["name"], "Copy");

    // Users are added and the data is changed, so the restore must ask for credentials and then
    // bring back the dumped data.
    s["users"] = Json::array({{{"name", "Admin"}, {"password", "ib"}}});
    s["data"]["marker"] = "changed";
    set_state(root / "dbms/pg1/prod", s);
    Result anonymous = ibcmd(cat(cat({"infobase", "restore"}, dbms_options("prod")), {dt.string()}));
    EXPECT_NE(anonymous.out.find("authentication required"), std::string::npos) << anonymous.out;
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "restore"}, dbms_options("prod")), {"--user=Admin", "--password=ib", dt.string()})).code, 0);
    EXPECT_EQ(state(root / "dbms/pg1/prod")["data"]["marker"], "prod-data");
}

TEST_F(Emulator, IbcmdRefusesBadConnections) {
    dbms_server("pg1");
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "create"}, dbms_options("prod")), {"--create-database"})).code, 0);
    // The string goes back into a path, so dt is simply root/x.dt.
    fs::path dt = (root / "x.dt").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each variant changes one option: index 1 names an unregistered server, index 0 names an
    // unknown DBMS, and --database-user gives the user a second time next to --db-user.
    std::vector<std::string> no_server = dbms_options("prod");
    no_server[1] = "--database-server=pg9";
    std::vector<std::string> both_users = dbms_options("prod");
    both_users.push_back("--database-user=postgres");
    std::vector<std::string> mysql = dbms_options("prod");
    mysql[0] = "--dbms=mysql";
    const std::vector<Case> cases{
        {cat(cat({"infobase", "dump"}, dbms_options("prod", "wrong")), {dt.string()}), "DBMS authentication failed for user 'postgres'"},
        {cat(cat({"infobase", "dump"}, dbms_options("absent")), {dt.string()}), "database 'absent' does not exist"},
        {cat(cat({"infobase", "dump"}, no_server), {dt.string()}), "cannot connect to DBMS server pg9"},
        {cat(cat({"infobase", "dump"}, both_users), {dt.string()}), "give the DBMS user once"},
        {cat(cat({"infobase", "dump"}, mysql), {dt.string()}), "unknown DBMS type 'mysql'"},
        {cat(cat({"infobase", "dump"}, dbms_options("prod")), {"--verbose", dt.string()}), "unknown option --verbose"},
        {cat({"infobase", "dump"}, dbms_options("prod")), "takes 1 path argument(s), got 0"},
        {cat({"infobase", "drop"}, dbms_options("prod")), "unknown command 'infobase drop'"},
        {cat({"infobase", "config", "apply"}, dbms_options("prod")), "pass --force"},
    };
    for (const auto& c : cases) {
        Result r = ibcmd(c.args);
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << "expected '" << c.message << "' in: " << r.out;
    }
    // Without --out the error goes to standard output, which run() captures as Result::out.
    Result console = run(bin / "ibcmd", cat(cat({"infobase", "dump"}, dbms_options("prod", "wrong")), {dt.string()}));
    EXPECT_EQ(console.code, 1);
    EXPECT_NE(console.out.find("DBMS authentication failed"), std::string::npos) << "without --out the message goes to the console";
}

TEST_F(Emulator, IbcmdManagesExtensionsAndExports) {
    dbms_server("pg1");
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "create"}, dbms_options("prod")), {"--create-database"})).code, 0);
    // An extension file made by the designer.
    fs::path base = make_base("ib");
    // The .cfe comes from a file base via the designer and is then loaded into the server base.
    ASSERT_EQ(designer(base, {"/LoadConfigFromFiles", sources("ext", GOOD_MODULE).string(), "-Extension", "Patch"}).code, 0);
    fs::path cfe = root / "patch.cfe";
    ASSERT_EQ(designer(base, {"/DumpCfg", cfe.string(), "-Extension", "Patch"}).code, 0);

    // --name=Prod here names the infobase. In extension create a second --name follows it and
    // names the extension.
    std::vector<std::string> opts = cat(dbms_options("prod"), {"--name=Prod"});
    // config load into an extension the base does not have yet is refused with a hint to create it
    // first.
    Result not_created = ibcmd(cat(cat({"infobase", "config", "load"}, opts), {"--extension=Fix", cfe.string()}));
    EXPECT_NE(not_created.out.find("create it with config extension create"), std::string::npos) << not_created.out;

    // --purpose takes its value as the next argument, unlike the --name=value options.
    Result create = ibcmd(cat(cat({"infobase", "config", "extension", "create"}, opts), {"--name=Fix", "--name-prefix=fx_", "--purpose", "patch"}));
    ASSERT_EQ(create.code, 0) << create.out;
    Json ext = state(root / "dbms/pg1/prod")["extensions"][0];
    EXPECT_EQ(ext["name"], "Fix") << "the second --name names the extension";
    EXPECT_EQ(ext["purpose"], "patch");
    EXPECT_EQ(ext["name_prefix"], "fx_");
    EXPECT_NE(ibcmd(cat(cat({"infobase", "config", "extension", "create"}, opts), {"--name=Fix"})).out.find("already exists"), std::string::npos);
    // An unknown purpose value is refused with a message naming the purpose.
    EXPECT_NE(ibcmd(cat(cat({"infobase", "config", "extension", "create"}, opts), {"--name=Y", "--purpose", "fun"})).out.find("purpose"),
              std::string::npos);

    ASSERT_EQ(ibcmd(cat(cat({"infobase", "config", "load"}, opts), {"--extension=Fix", cfe.string()})).code, 0);
    // config load leaves the extension unapplied; config apply needs --force.
    EXPECT_FALSE(state(root / "dbms/pg1/prod")["extensions"][0]["applied"]);
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "config", "apply"}, opts), {"--extension=Fix", "--force"})).code, 0);
    EXPECT_TRUE(state(root / "dbms/pg1/prod")["extensions"][0]["applied"]);

    fs::path exported = root / "configs" / "prod";
    // config export writes a tree with its ConfigDumpInfo.xml bookkeeping beside
    // Configuration.xml.
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "config", "export"}, opts), {exported.string()})).code, 0);
    EXPECT_TRUE(fs::is_regular_file(exported / "ConfigDumpInfo.xml"));
    EXPECT_TRUE(fs::is_regular_file(exported / "Configuration.xml"));
}

// ------------------------------------------------------------------ rac and server connections

class EmulatorCluster : public Emulator {
protected:
    // Two clusters: c-1 is open and maps infobase ib-1 to database copy on pg1. c-2 has no port
    // and asks for admin credentials before listing its infobases.
    void SetUp() override {
        Emulator::SetUp();
        write_clusters(Json{{"ras", "localhost:1545"},
                            {"clusters",
                             {{{"cluster", "c-1"}, {"host", "srv1"}, {"port", 1541}, {"name", "Main"},
                               {"infobases", {{{"infobase", "ib-1"}, {"name", "Test_Copy"}, {"db_server", "pg1"}, {"db_name", "copy"}}}}},
                              {{"cluster", "c-2"}, {"host", "srv2"}, {"name", "Guarded"},
                               {"admin", {{"user", "root"}, {"password", "cl-pw"}}},
                               {"infobases", {{{"infobase", "ib-2"}, {"name", "Other"}}}}}}}});
    }
    // rac gets no log option, so tests read its records from stdout and its errors from stderr.
    Result rac(const std::vector<std::string>& args) { return run(bin / "rac", args); }
};

TEST_F(EmulatorCluster, ListsClustersAndInfobasesAsRecords) {
    Result clusters = rac({"localhost:1545", "cluster", "list"});
    ASSERT_EQ(clusters.code, 0) << clusters.err;
    // Records list key and value pairs, padding keys to the longest key in the record, quoting
    // names and separating records with a blank line.
    EXPECT_NE(clusters.out.find("cluster : c-1\nhost    : srv1\nport    : 1541\nname    : \"Main\"\n\ncluster : c-2\n"), std::string::npos)
        << clusters.out;
    Result bases = rac({"localhost:1545", "infobase", "summary", "list", "--cluster=c-1"});
    ASSERT_EQ(bases.code, 0) << bases.err;
    EXPECT_NE(bases.out.find("infobase : ib-1\nname     : Test_Copy\n"), std::string::npos) << bases.out;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Every case must fail with code 1 and a message on stderr. A first argument that is not the
    // administration server address is refused.
    const std::vector<Case> cases{
        {{"localhost:1545", "infobase", "summary", "list", "--cluster=c-2"}, "not authenticated"},
        {{"localhost:1545", "infobase", "summary", "list", "--cluster=c-2", "--cluster-user=root", "--cluster-pwd=x"}, "authentication failed"},
        {{"localhost:1545", "infobase", "summary", "list", "--cluster=c-9"}, "cluster c-9 not found"},
        {{"otherhost:1545", "cluster", "list"}, "cannot connect to the administration server at otherhost:1545"},
        {{"localhost:1545", "cluster", "list", "--verbose=1"}, "unknown option --verbose"},
        {{"localhost:1545", "infobase", "drop"}, "unknown command"},
        {{"cluster", "list"}, "address"},
    };
    for (const auto& c : cases) {
        Result r = rac(c.args);
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected '" << c.message << "' in: " << r.err;
    }
    Result guarded = rac({"localhost:1545", "infobase", "summary", "list", "--cluster=c-2", "--cluster-user=root", "--cluster-pwd=cl-pw"});
    EXPECT_EQ(guarded.code, 0);
    EXPECT_NE(guarded.out.find("name     : Other"), std::string::npos);

    // Without the clusters file the administration server counts as unreachable.
    env.erase("ONEC_EMU_CLUSTERS");
    EXPECT_NE(rac({"localhost:1545", "cluster", "list"}).err.find("cannot connect"), std::string::npos);
}

TEST_F(EmulatorCluster, KeepsTheScheduledJobsDenyFlag) {
    std::vector<std::string> update{"localhost:1545", "infobase", "update", "--cluster=c-1", "--infobase=ib-1", "--scheduled-jobs-deny=on"};
    Result r = rac(update);
    // The update is written back into clusters.json, as the next lines show by reading the file
    // and asking rac for the infobase info.
    ASSERT_EQ(r.code, 0) << r.err;
    Json doc = Json::parse(slurp(root / "clusters.json"));
    EXPECT_EQ(doc["clusters"][0]["infobases"][0]["scheduled-jobs-deny"], "on");
    Result info = rac({"localhost:1545", "infobase", "info", "--cluster=c-1", "--infobase=ib-1"});
    EXPECT_NE(info.out.find("scheduled-jobs-deny : on"), std::string::npos) << info.out;

    // Only on and off are accepted; an unknown infobase is reported as not found.
    EXPECT_NE(rac({"localhost:1545", "infobase", "update", "--cluster=c-1", "--infobase=ib-1", "--scheduled-jobs-deny=yes"}).err.find("on or off"),
              std::string::npos);
    EXPECT_NE(rac({"localhost:1545", "infobase", "update", "--cluster=c-1", "--infobase=ib-9", "--scheduled-jobs-deny=on"}).err.find("not found"),
              std::string::npos);

    // Once the database exists and has users, the infobase credentials are checked.
    dbms_server("pg1");
    // Database copy on pg1 backs ib-1. Once it exists and has a user, the update needs infobase
    // credentials.
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "create"}, dbms_options("copy")), {"--create-database"})).code, 0);
    Json s = state(root / "dbms/pg1/copy");
    s["users"] = Json::array({{{"name", "Admin"}, {"password", "ib"}}});
    set_state(root / "dbms/pg1/copy", s);
    EXPECT_EQ(rac(update).code, 1);
    EXPECT_EQ(rac(cat(update, {"--infobase-user=Admin", "--infobase-pwd=ib"})).code, 0);
}

TEST_F(EmulatorCluster, DesignerReachesServerBasesThroughTheCluster) {
    dbms_server("pg1");
    ASSERT_EQ(ibcmd(cat(cat({"infobase", "create"}, dbms_options("copy")), {"--create-database"})).code, 0);
    // The /S value is server[:port]/name. The name matches the registered Test_Copy regardless of
    // letter case.
    auto server = [&](const std::string& conn) {
        return onec({"DESIGNER", "/S", conn, "/DisableStartupDialogs", "/DisableStartupMessages", "/LoadConfigFromFiles",
                     sources("ext", GOOD_MODULE).string(), "-Extension", "E", "/UpdateDBCfg", "-Server", "-Extension", "E"});
    };
    Result r = server("srv1/test_copy");
    ASSERT_EQ(r.code, 0) << r.out;
    // The extension is loaded and applied in the database that the cluster maps the name to.
    EXPECT_TRUE(state(root / "dbms/pg1/copy")["extensions"][0]["applied"]);
    EXPECT_EQ(server("srv1:1541/Test_Copy").code, 0);
    EXPECT_NE(server("srv1/Nope").out.find("'Nope' is not registered on server srv1"), std::string::npos);
    // An unregistered name and a value without a name part are both refused.
    EXPECT_NE(server("srv1").out.find("bad /S value"), std::string::npos);
}

// ------------------------------------------------------------------ knobs

TEST_F(Emulator, DelayKnobHoldsMatchingCommandsOnly) {
    fs::path base = make_base("ib");
    env["ONEC_EMU_DELAY"] = "300";
    // Only calls matching /CheckModules are delayed.
    env["ONEC_EMU_DELAY_MATCH"] = "/CheckModules";
    // Not matching: runs at once (a delay here would hit the test's time limit).
    EXPECT_EQ(designer(base, {"/DumpDBCfgList", "-AllExtensions"}).code, 0);
    pid_t pid = 0;
    // The delayed call runs in the background so the test can see it is still running without
    // waiting for it.
    run(bin / "1cv8", {"DESIGNER", "/F", base.string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/CheckModules", "-Server"}, &pid);
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child has not yet exited.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "a delayed command is still running";
    // The child is killed and reaped so no zombie is left. WIFSIGNALED proves it ended through the
    // kill rather than finishing on its own.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(Emulator, TraceRecordsEachCallWithPasswordsMasked) {
    fs::path base = make_base("ib");
    // Each call appends one JSON line to the trace file.
    env["ONEC_EMU_TRACE"] = (root / "trace.jsonl").string();
    designer(base, {"/DumpDBCfgList", "-AllExtensions"}, {"/NAdmin", "/Ptop-secret"});
    fs::create_directories(root / "Public");
    // /Public/x.dt starts with /P like a password key, yet must be recorded unmasked.
    run(bin / "1cv8", {"DESIGNER", "/F", (root / "Public").string(), "/DisableStartupDialogs", "/DisableStartupMessages", "/DumpIB", "/Public/x.dt"});
    dbms_server("pg1");
    // The ibcmd --password value must be masked as well.
    ibcmd(cat({"infobase", "create", "--create-database", "--password=ib-secret"}, dbms_options("t")));
    std::string trace = slurp(root / "trace.jsonl");
    // No password value may show up anywhere in the trace, so the test looks for the substring
    // secret.
    EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
    std::istringstream lines(trace);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    Json call = Json::parse(first);
    EXPECT_EQ(call["program"], "1cv8");
    // argv leaves out the program name: 0 DESIGNER, 1 /F, 2 base, 3 /NAdmin, 4 the masked
    // password.
    EXPECT_EQ(call["argv"][4], "/P***");
    // In the second call, index 6 is the path after /DumpIB.
    EXPECT_EQ(Json::parse(second)["argv"][6], "/Public/x.dt") << "a path is not a password";
    EXPECT_EQ(Json::parse(third)["program"], "ibcmd");
}

TEST_F(Emulator, SettingsFileBesideTheProgramServesWhenTheEnvironmentIsSilent) {
    write_clusters(Json{{"ras", "localhost:1545"}, {"clusters", {{{"cluster", "c-1"}, {"host", "srv1"}}}}});
    // write_clusters set the variable, so it is erased to leave only the settings file.
    env.erase("ONEC_EMU_CLUSTERS");
    // emulator.json beside the program in bin names the clusters file, and is used when
    // ONEC_EMU_CLUSTERS is not set.
    put(bin / "emulator.json", Json{{"clusters", (root / "clusters.json").string()}}.dump());
    Result r = run(bin / "rac", {"localhost:1545", "cluster", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("cluster : c-1"), std::string::npos);
}

}  // namespace
