// Runs a Python script under Debian's interpreter (which has PyYAML and cryptography) with the
// given text on standard input, and returns what it printed: tests use Python as an oracle.
#pragma once
#include <string>

namespace ondrel::testing {

std::string run_python(const std::string& script, const std::string& input);

}  // namespace ondrel::testing
