/*
 * Shared helpers for the 1C tools. `resolve` looks a profile up in the runtime's secret store and
 * picks a platform build for it. The naming helpers build timestamped log paths and
 * file-system-safe slugs, and `with_command` merges a command's mapping into a tool's JSON answer.
 * The `*_param` helpers declare the parameters that several tools share. A tool calls `resolve`
 * first and then works with the runtime, profile and platform of the context it returns.
 */
#include "tools/common.h"

#include <ctime>

#include "core/secrets.h"
#include "util/quoted.h"
#include "util/text_decode.h"

namespace ondrel::tools {

namespace {

// The characters `slugify` keeps as they are: ASCII letters, digits, '.', '_' and '-'.
bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

OperationContext resolve(const std::string& profile_name, const std::optional<std::string>& version,
                         std::string_view capability) {
  core::Runtime& rt = core::get_runtime();
  if (!rt.secrets) throw std::logic_error("runtime has no secret store");
  std::optional<json> profile = rt.secrets->get(profile_name);
  if (!profile) throw ToolInputError("no such profile: " + util::quoted(profile_name));

  // An explicit version wins. The profile's pin is read only when no version was given or the
  // given one is empty, and the pin counts only when it is a non-empty string.
  std::optional<std::string> chosen = non_empty(version);
  if (!chosen) {
    const auto pin = profile->find("platform_version");
    if (pin != profile->end() && pin->is_string()) chosen = non_empty(pin->get<std::string>());
  }
  try {
    core::PlatformInstall platform = core::resolve_platform(chosen, capability);
    return OperationContext{rt, std::move(*profile), std::move(platform)};
  } catch (const core::OneCError& e) {
    throw ToolInputError(e.what());
  }
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // 32 bytes hold the 15 characters of the format plus the terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::string slugify(std::string_view value) {
  const std::string trimmed = util::trim(value);
  std::string slug;
  // `in_run` collapses a run of disallowed characters into one '-'. For example, " My Base!! "
  // trims to "My Base!!", becomes "my-base-", and is then cut to "my-base".
  bool in_run = false;
  for (char c : trimmed) {
    if (slug_char(c)) {
      slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of("-.");
  if (first == std::string::npos) return "config";
  const auto last = slug.find_last_not_of("-.");
  return slug.substr(first, last - first + 1);
}

fs::path log_path(const core::Runtime& rt, const std::string& op) {
  return rt.layout.logs_dir() / (op + "-" + timestamp() + ".log");
}

json with_command(json head, const core::CommandResult& result) {
  const json command = result.as_dict();
  // Keys of the command's mapping replace any `head` key of the same name.
  for (const auto& [key, value] : command.items()) head[key] = value;
  return head;
}

mcp::ParamDecl profile_param(std::string_view description) {
  return mcp::param("profile", mcp::ParamType::String, std::string(description), std::nullopt);
}

mcp::ParamDecl platform_version_param(std::string_view description) {
  return mcp::param("platform_version", mcp::ParamType::String, std::string(description), json(nullptr));
}

mcp::ParamDecl execute_param(bool default_value, std::string_view description) {
  return mcp::param("execute", mcp::ParamType::Boolean, std::string(description), json(default_value));
}

}  // namespace ondrel::tools
