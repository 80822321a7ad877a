// Settings: the twelve values the process runs with, loaded once at start-up from an optional
// ondrel.yaml and command-line overrides (command line, then file, then built-in default).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrel::config {

struct Settings {
  std::filesystem::path stack_root;
  std::string host = "127.0.0.1";
  int port = 8772;
  std::string transport = "sse";
  std::string relay_name = "ondrel";
  std::string secret_backend = "auto";
  std::string test_runner = "vanessa";
  std::string default_dbms;
  std::string log_level = "INFO";
  bool shell_enabled = true;
  std::vector<std::string> shell_allowlist;
  std::string python_path;
};

// Any failure to read, parse, convert or validate the settings; what() is the message shown
// after "ERROR: ".
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Command-line overrides: key -> value as typed on the command line; a key that is absent
// overrides nothing. Keys: stack_root, secret_backend, transport, host, port, log_level.
using Overrides = std::map<std::string, std::string>;

// Loads the settings; throws SettingsError. Creates and writes nothing.
Settings load_settings(const std::optional<std::string>& config_path, const Overrides& overrides);

// ~ and ~user, then $NAME / ${NAME} (unset ones kept as written), then absolute and normalised.
std::filesystem::path _resolve_path(const std::string& value);

}  // namespace ondrel::config
