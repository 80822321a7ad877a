/*
 * Answers an agent's first questions about a host without changing anything: facts about the
 * machine and the stack root, the installed platform builds and help files, the infobases in the
 * launcher lists, and the MCP servers found on disk compared with those registered with the relay
 * connector. Each public tool builds a JSON object, adds a count wherever it returns a list, and
 * passes the object to util::ok to make the reply text. Disk sizes go through disk_figures, so
 * both GiB values are rounded the same way. read_only_tool wraps each function that takes no
 * arguments as a tool declaration that ignores the call's arguments.
 */
#include "tools/discovery_tools.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/onec_env.h"
#include "core/platform.h"
#include "core/runtime.h"
#include "util/yaml_output.h"

namespace ondrel::tools {

namespace fs = std::filesystem;

namespace {

// 2^30, so sizes are reported in binary gigabytes: 5368709120 bytes reads as 5.0.
constexpr double GIB = 1073741824.0;

// Rounded to one decimal as the decimal form of the binary value reads (12.34 -> 12.3).
double round_one_decimal(double value) {
  // The value is printed with "%.1f" and parsed back, so the number matches what that format
  // prints; 12.34 prints as "12.3" and parses back to 12.3.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

// The connector's servers mapping (name -> local address); empty when the file is missing,
// unreadable, not JSON, not an object or without a servers object.
std::map<std::string, std::string> registered_servers(const fs::path& config) {
  // Every failure path returns this empty map, so a broken connector file shows every server as
  // unregistered instead of failing the call.
  std::map<std::string, std::string> registered;
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) return registered;
  std::ifstream in(config, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A read error other than reaching end of file gives up with the empty map.
  if (!in.good() && !in.eof()) return registered;
  std::string text = bytes.str();
  // A UTF-8 byte order mark is dropped before parsing, since the parser does not accept it as
  // JSON.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Parsed without exceptions: malformed text gives a discarded value, which the next line checks.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return registered;
  const auto servers = doc.find("servers");
  if (servers == doc.end() || !servers->is_object()) return registered;
  for (const auto& [name, address] : servers->items()) {
    // An address that is not a string is kept as its JSON text, so the number 8080 becomes "8080"
    // instead of being dropped.
    registered[name] = address.is_string() ? address.get<std::string>() : address.dump();
  }
  return registered;
}

std::set<std::string> servers_on_disk(const fs::path& servers_dir) {
  std::set<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(servers_dir, ec)) return names;
  // Only subdirectory names count as installed servers; plain files in servers_dir are ignored.
  for (const auto& entry : fs::directory_iterator(servers_dir)) {
    if (entry.is_directory(ec)) names.insert(entry.path().filename().string());
  }
  return names;
}

mcp::ToolDecl read_only_tool(std::string name, std::string description, std::string (*call)()) {
  mcp::ToolDecl decl;
  decl.name = std::move(name);
  decl.description = std::move(description);
  // Every tool made here is marked read-only, non-destructive, idempotent and not slow. The lambda
  // drops the call's arguments because the wrapped functions take none.
  decl.annotations = {.read_only = true, .destructive = false, .idempotent = true};
  decl.slow = false;
  decl.call = [call](const mcp::ToolArgs&) { return call(); };
  return decl;
}

}  // namespace

json disk_figures(std::uintmax_t total_bytes, std::uintmax_t available_bytes) {
  json out = json::object();
  out["total_gb"] = round_one_decimal(static_cast<double>(total_bytes) / GIB);
  out["free_gb"] = round_one_decimal(static_cast<double>(available_bytes) / GIB);
  return out;
}

json disk_usage(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist is measured at its root instead. A relative path has an empty root,
  // which the next line replaces with "/".
  const fs::path probe = fs::exists(path, ec) ? path : path.root_path();
  const fs::space_info space = fs::space(probe.empty() ? fs::path("/") : probe, ec);
  // Any error from space() gives an empty object instead of zero sizes.
  if (ec) return json::object();
  return disk_figures(space.capacity, space.available);
}

json mcp_servers(const core::Layout& layout) {
  const auto registered = registered_servers(layout.connector_config());
  std::set<std::string> names = servers_on_disk(layout.servers_dir());
  // The on-disk names are copied before the registered names are merged in, so `installed` is true
  // only for directories that exist.
  const std::set<std::string> installed = names;
  for (const auto& [name, address] : registered) names.insert(name);
  json servers = json::array();
  for (const auto& name : names) {  // code-point order: UTF-8 byte order
    const auto reg = registered.find(name);
    json entry = json::object();
    entry["name"] = name;
    entry["installed"] = installed.contains(name);
    entry["registered"] = reg != registered.end();
    // An unregistered server gets an empty string, not null, so local_address is always a string.
    entry["local_address"] = reg != registered.end() ? reg->second : std::string();
    servers.push_back(std::move(entry));
  }
  return servers;
}

std::string host_info() {
  const core::Runtime& runtime = core::get_runtime();
  json data = core::host_summary();
  // Made absolute so the reported stack_root does not depend on the working directory.
  const fs::path root = fs::absolute(runtime.layout.root());
  std::error_code ec;
  data["stack_root"] = root.string();
  // The error code is ignored here: a root whose existence cannot be checked reports false.
  data["stack_root_exists"] = fs::exists(root, ec);
  data["disk"] = disk_usage(root);
  data["relay_name"] = runtime.settings.relay_name;
  // The endpoint is the configured host and port joined by a colon.
  data["ondrel_endpoint"] = runtime.settings.host + ":" + std::to_string(runtime.settings.port);
  return util::ok(data);
}

std::string list_platforms() {
  // The sources are read once and used for both the build list and the .hbk list, so the two lists
  // describe the same discovery.
  const core::DiscoverySources sources = core::host_sources();
  const json platforms = core::list_platforms(sources);
  json data = json::object();
  data["count"] = platforms.size();
  data["platforms"] = platforms;
  data["hbk"] = core::list_hbk(sources);
  return util::ok(data);
}

std::string list_infobases() {
  const json infobases = core::list_infobases();
  json data = json::object();
  data["count"] = infobases.size();
  data["infobases"] = infobases;
  return util::ok(data);
}

std::string list_mcp_servers() {
  const json servers = mcp_servers(core::get_runtime().layout);
  json data = json::object();
  data["count"] = servers.size();
  data["servers"] = servers;
  return util::ok(data);
}

std::vector<mcp::ToolDecl> discovery_tool_decls() {
  // The order of these push_back calls is the catalogue order that clients see.
  std::vector<mcp::ToolDecl> decls;
  decls.push_back(read_only_tool(
      "host_info",
      "Call this first on a new host. Returns the ground truth about the machine this server runs on: operating "
      "system, platform description, architecture, hostname and Python version; where the stack root is and whether "
      "it exists; how much disk space remains on the file system that holds it (total_gb and free_gb, for backups "
      "and infobase clones); the relay name and this server's own endpoint.",
      &host_info));
  decls.push_back(read_only_tool(
      "list_platforms",
      "List the 1C:Enterprise platform builds installed on this host, newest first. Each entry gives the version, "
      "bin_dir, the paths of the three executables (thick = 1cv8, the designer and client; ibcmd, the standalone "
      "server utility; rac, the cluster administration client; null when absent) and `capabilities` (designer, "
      "ibcmd, rac). The newest build is not necessarily able to run designer operations: server-only and "
      "thin-client installations have no 1cv8, so choose a build by its capabilities. `hbk` lists the .hbk help "
      "files shipped beside the builds (name, path, size in bytes) - the input of the `syntax` server.",
      &list_platforms));
  decls.push_back(read_only_tool(
      "list_infobases",
      "List the infobases this host knows from its ibases.v8i lists (the 1C launcher's lists), each with its name, "
      "kind (file, server or unknown), target (the directory of a file infobase, or server/infobase), the srvr, ref "
      "and file values of its connection string, and the list file it came from. Read from the files only: no "
      "infobase is connected to.",
      &list_infobases));
  decls.push_back(read_only_tool(
      "list_mcp_servers",
      "Show the MCP servers of the stack side by side: which exist on disk under <stack_root>/servers (installed) "
      "and which are registered with the relay connector (registered, with the local_address it tunnels), so that "
      "a server installed but not registered, or registered but not installed, shows at a glance.",
      &list_mcp_servers));
  return decls;
}

}  // namespace ondrel::tools
