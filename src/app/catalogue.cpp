/*
 * Builds the server's tool catalogue by concatenating each tool family's declarations into one
 * vector. The fixed order of the append calls becomes the registration order, and it decides each
 * tool's position.
 */
#include "app/catalogue.h"

#include <iterator>

#include "tools/clone_tools.h"
#include "tools/deploy_tools.h"
#include "tools/discovery_tools.h"
#include "tools/onec_tools.h"
#include "tools/profile_tools.h"
#include "tools/provision_tools.h"
#include "tools/server_tools.h"
#include "tools/shell_tools.h"
#include "tools/source_tools.h"
#include "tools/test_tools.h"

namespace ondrel::app {
namespace {

// The family is taken by value and its elements are moved into `all`, so declarations are not
// copied a second time.
void append(std::vector<mcp::ToolDecl>& all, std::vector<mcp::ToolDecl> family) {
  all.insert(all.end(), std::make_move_iterator(family.begin()), std::make_move_iterator(family.end()));
}

}  // namespace

// Reordering these calls shifts the position of every tool in the later families.
std::vector<mcp::ToolDecl> catalogue() {
  std::vector<mcp::ToolDecl> all;
  // Families in registration order (positions in the catalogue).
  append(all, tools::discovery_tool_decls());  // 1-4
  append(all, tools::profile_tool_decls());    // 5-8
  append(all, tools::onec_tool_decls());       // 9-16
  append(all, tools::clone_tool_decls());      // 17-18
  append(all, tools::external_processor_tool_decls());  // 19-20
  append(all, tools::provision_tool_decls());  // 21-24
  append(all, tools::source_tool_decls());     // 25-27
  append(all, tools::deploy_tool_decls());     // 28-32
  append(all, tools::server_tool_decls());     // 48-53
  append(all, tools::test_tool_decls());       // 54
  append(all, tools::shell_tool_decls());      // 55
  return all;
}

}  // namespace ondrel::app
