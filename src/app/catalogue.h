// The tool catalogue: every tool the server registers, in registration order.
#pragma once
#include <vector>

#include "mcp/tool.h"

namespace ondrel::app {

// The declarations in registration order; each declaration's `slow` flag says whether it is
// registered through the keep-alive.
std::vector<mcp::ToolDecl> catalogue();

}  // namespace ondrel::app
