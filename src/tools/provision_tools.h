// The configuration-source tools: XML exports of a profile's configuration for the `onec` server
// (made, refreshed incrementally, registered in etc/onec.configs.yaml, listed) and the platform
// help files staged in data/hbk for the `syntax` server.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"
#include "tools/common.h"

namespace ondrel::tools {

// Time limit of a configuration dump, in seconds.
inline constexpr int CONFIG_DUMP_TIMEOUT = 3600;

// The help files preferred for `syntax`, in this order.
inline constexpr std::array<std::string_view, 3> _PRIMARY_HBK = {"shcntx_ru.hbk", "shlang_ru.hbk", "1cv8.hbk"};

struct PrepareConfigSourceArgs {
  std::string profile;
  std::optional<std::string> slug;       // absent or empty: the profile name; slugified either way
  std::optional<std::string> extension;  // export this extension instead of the configuration
  std::string fmt = "Hierarchical";      // or Plain
  bool register_source = true;           // the `register` parameter
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct UpdateConfigSourceArgs {
  std::string profile;
  std::optional<std::string> slug;
  std::optional<std::string> extension;
  bool force = false;
  std::optional<std::string> platform_version;
  bool execute = true;
};

struct ProvisionSyntaxDocsArgs {
  std::optional<std::string> platform_version;
  std::optional<std::string> hbk_path;
  std::string select = "primary";  // "all": every help file of the build
};

// Dumps the configuration (or one extension) to data/configs/<slug> and, when executed and
// successful, registers it. Argument problems are error results; OneCError from the runner and
// registry read/write errors are thrown.
std::string prepare_config_source(const PrepareConfigSourceArgs& args);
// Refreshes an existing export with -update (-force); error result when there is none.
std::string update_config_source(const UpdateConfigSourceArgs& args);
// The registered exports, each with `exists`. Not audited.
std::string list_config_sources();
// Copies the named help file, or the primary (or every) help file of a build, into data/hbk.
std::string provision_syntax_docs(const ProvisionSyntaxDocsArgs& args);

// The help file to stage out of a build's list: the first _PRIMARY_HBK name present (letter case
// ignored), else the largest (the first in name order among equals). `files` must not be empty.
std::filesystem::path pick_primary_hbk(const std::vector<std::filesystem::path>& files);

// The four tools in catalogue order; all but list_config_sources are slow.
std::vector<mcp::ToolDecl> provision_tool_decls();

}  // namespace ondrel::tools
