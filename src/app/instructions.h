// The server's instructions: the text every MCP client receives on connecting.
#pragma once
#include <string>

namespace ondrel::app {

// The eleven paragraphs, separated by blank lines, with the absolute stack root inserted.
std::string instructions(const std::string& stack_root);

}  // namespace ondrel::app
