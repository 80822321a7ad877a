// Entry point of the platform stand-in: picks the role by the called name, applies the
// delay knob, records the call in the trace file, then runs 1cv8, ibcmd or rac.
#include "emulator.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Argument as it may appear in the trace: passwords never leave the process. A /P that
// follows /N, or that holds no further slash, is a password; other /P… are paths.
std::string masked(const std::string& arg, const std::string& previous) {
    bool after_user = previous.size() >= 2 && (previous.rfind("/N", 0) == 0 || previous.rfind("/n", 0) == 0);
    if (arg.size() > 2 && (arg.rfind("/P", 0) == 0 || arg.rfind("/p", 0) == 0) && (after_user || arg.find('/', 2) == std::string::npos))
        return "/P***";
    for (const char* key : {"--database-password=", "--db-password=", "--password=", "--cluster-pwd=", "--infobase-pwd=", "--pwd="}) {
        std::string k = key;
        if (arg.rfind(k, 0) == 0) return k + "***";
    }
    return arg;
}

void append_trace(const emu::Settings& settings, const std::string& program, const std::vector<std::string>& args) {
    if (settings.trace.empty()) return;
    emu::Json argv = emu::Json::array();
    for (size_t i = 0; i < args.size(); ++i) argv.push_back(masked(args[i], i > 0 ? args[i - 1] : ""));
    std::error_code ec;
    emu::Json line{{"program", program}, {"argv", argv}, {"cwd", emu::fs::current_path(ec).string()}};
    if (FILE* f = std::fopen(settings.trace.c_str(), "a")) {
        std::string text = line.dump(-1, ' ', false, emu::Json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

void apply_delay(const emu::Settings& settings, const std::vector<std::string>& args) {
    if (settings.delay <= 0) return;
    if (!settings.delay_match.empty()) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        if (joined.find(settings.delay_match) == std::string::npos) return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.delay));
}

}  // namespace

int main(int argc, char** argv) {
    emu::fs::path self = argc > 0 ? emu::fs::path(argv[0]) : emu::fs::path("onec-emulator");
    std::string name = self.filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    emu::Settings settings = emu::load_settings(self.has_parent_path() ? self.parent_path() : emu::fs::path("."));
    if (name != "1cv8" && name != "ibcmd" && name != "rac") {
        std::fprintf(stderr, "onec-emulator: call me through a link named 1cv8, ibcmd or rac (called as %s)\n", name.c_str());
        return 2;
    }
    append_trace(settings, name, args);
    apply_delay(settings, args);
    try {
        if (name == "1cv8") return emu::run_designer_program(settings, args);
        if (name == "ibcmd") return emu::run_ibcmd_program(settings, args);
        return emu::run_rac_program(settings, args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: internal error: %s\n", name.c_str(), e.what());
        return 3;
    }
}
