// Discovery tools: the four read-only calls an agent makes first on a host (host_info,
// list_platforms, list_infobases, list_mcp_servers). No side effects, no profile, no audit entry.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/layout.h"
#include "mcp/tool.h"

namespace ondrel::tools {

using json = nlohmann::ordered_json;

// The host summary, the stack root, whether it exists, its disk figures, relay name and endpoint.
std::string host_info();

// count, the builds newest first, and the .hbk help files beside them.
std::string list_platforms();

// count and the infobases of the host's ibases.v8i lists.
std::string list_infobases();

// count and every server on disk under servers/ or registered with the connector, side by side.
std::string list_mcp_servers();

// The four declarations in catalogue order, all read-only.
std::vector<mcp::ToolDecl> discovery_tool_decls();

// total_gb and free_gb: bytes / 2^30 rounded to one decimal.
json disk_figures(std::uintmax_t total_bytes, std::uintmax_t available_bytes);

// disk_figures of the file system holding path (its root when path does not exist); {} when the
// sizes cannot be read.
json disk_usage(const std::filesystem::path& path);

// The servers list of list_mcp_servers for one stack layout.
json mcp_servers(const core::Layout& layout);

}  // namespace ondrel::tools
