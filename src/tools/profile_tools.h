// Profile tools: list, describe, create/update and delete the credential profiles of the
// encrypted store. Every result shows the redacted view only; changes are audited by field name.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool.h"

namespace ondrel::tools {

struct DescribeProfileArgs {
  std::string name;
};

struct SetProfileArgs {
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> file;
  std::optional<std::string> srvr;
  std::optional<std::string> ref;
  std::optional<std::string> ib_user;
  std::optional<std::string> ib_password;
  std::optional<std::string> cluster_user;
  std::optional<std::string> cluster_password;
  std::optional<std::string> dbms;
  std::optional<std::string> db_host;
  std::optional<std::string> db_name;
  std::optional<std::string> db_user;
  std::optional<std::string> db_password;
  std::optional<std::string> note;
  std::optional<std::string> platform_version;
  bool replace = false;
};

struct DeleteProfileArgs {
  std::string name;
};

// count and every profile's redacted view, by name in code-point order. Store failures throw.
std::string list_profiles();

// One profile's redacted view, or the no-such-profile error. Store failures throw.
std::string describe_profile(const DescribeProfileArgs& args);

// Validates, merges (or replaces) and stores; audits field names only. A store failure while
// writing is an audited error result; one while checking whether the name exists throws.
std::string set_profile(const SetProfileArgs& args);

// Deletes the profile (audited ok or noop), or the no-such-profile error. Store failures throw.
std::string delete_profile(const DeleteProfileArgs& args);

// The four declarations in catalogue order.
std::vector<mcp::ToolDecl> profile_tool_decls();

}  // namespace ondrel::tools
