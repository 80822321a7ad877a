// The stdio transport: one JSON-RPC message per line on standard input, answers and
// notifications one per line on standard output (nothing else ever goes there).
#pragma once
#include <cstdio>
#include <utility>

#include "mcp/server.h"

namespace ondrel::mcp {

// Serves until `in` ends. Slow calls run on their own threads so that cancellations and other
// requests keep being read; writes to `out` are serialised.
void serve_stdio(McpServer& server, std::FILE* in, std::FILE* out);

// Moves the protocol off file descriptors 0 and 1: returns private streams for them, points
// fd 0 at /dev/null and fd 1 at standard error, so that nothing else (a library, a child
// process) can read the protocol's input or write into its output.
std::pair<std::FILE*, std::FILE*> claim_stdio();

}  // namespace ondrel::mcp
