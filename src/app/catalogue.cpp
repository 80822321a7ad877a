#include "app/catalogue.h"

#include <iterator>

#include "tools/clone_tools.h"
#include "tools/discovery_tools.h"
#include "tools/onec_tools.h"
#include "tools/profile_tools.h"
#include "tools/provision_tools.h"
#include "tools/server_tools.h"
#include "tools/shell_tools.h"
#include "tools/test_tools.h"

namespace ondrel::app {
namespace {

void append(std::vector<mcp::ToolDecl>& all, std::vector<mcp::ToolDecl> family) {
  all.insert(all.end(), std::make_move_iterator(family.begin()), std::make_move_iterator(family.end()));
}

}  // namespace

std::vector<mcp::ToolDecl> catalogue() {
  std::vector<mcp::ToolDecl> all;
  // Families in registration order; each adds one line here, e.g.
  //   append(all, tools::discovery_tools());
  // 1. discovery: host_info, list_platforms, list_infobases, list_mcp_servers
  // 2. profiles: list_profiles, describe_profile, set_profile, delete_profile
  // 3. 1C designer operations (infobases and extensions, clones, external processors)
  // 4. configuration sources and help files
  // 5. source loads and module checks
  // 6. deploy sandbox, verification and publishing
  // 7. install profiles, runtime and models, MCP-server lifecycle, updates
  // 8. server-side infobase tools
  // 9. functional tests, shell
  append(all, tools::discovery_tool_decls());
  append(all, tools::profile_tool_decls());
  append(all, tools::onec_tool_decls());
  append(all, tools::clone_tool_decls());
  append(all, tools::provision_tool_decls());
  append(all, tools::server_tool_decls());
  append(all, tools::test_tool_decls());
  append(all, tools::shell_tool_decls());
  (void)append;
  return all;
}

}  // namespace ondrel::app
