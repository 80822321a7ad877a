/*
 * Serves the credential-profile tools over the secret store held by the runtime. Listing and
 * describing show only redacted views. set_profile checks its arguments before touching the store,
 * gathers every field in a fixed order with absent ones as null, and passes them to the store's
 * merge or replace. Audit lines carry only the profile name and the names of the given fields,
 * never values. profile_tools_decls maps the tool arguments onto these functions, and each tool's
 * lambda reaches the store through the same accessor, which throws when the runtime has none.
 */
#include "tools/profile_tools.h"

#include <algorithm>
#include <utility>

#include "core/runtime.h"
#include "core/secrets.h"
#include "util/quoted.h"
#include "util/yaml_output.h"

namespace ondrel::tools {

namespace {

using json = nlohmann::ordered_json;

// Every tool reaches the store through here, so a runtime built without a secret store fails each
// call with a logic_error instead of dereferencing null.
core::SecretStore& store() {
  auto& secrets = core::get_runtime().secrets;
  if (!secrets) throw std::logic_error("runtime has no secret store");
  return *secrets;
}

std::string no_such_profile(const std::string& name) { return "no such profile: " + util::quoted(name); }

// An empty string counts as not given, so it skips the kind, dbms and version checks below.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Dot-separated groups of ASCII digits: 8.3, 8.3.25, 8.3.25.1257.
bool is_version_pin(const std::string& text) {
  // Ruling out a leading and a trailing dot here is what lets the loop read text[i + 1] after a
  // dot: a dot is never the last character, so i + 1 stays in range.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A dot followed by a dot fails, and so does any other non-digit. "8.3.25" passes, while
    // "8..3" fails at i = 1 and "8.3a" fails at the 'a'.
    if (c == '.' ? text[i + 1] == '.' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// The fields in their fixed order, absent ones as null.
json collect_fields(const SetProfileArgs& a) {
  // Each field keeps its key whether given or not, so the store always receives the same fifteen
  // keys in this order. An absent field is null, while a given empty string stays an empty string.
  auto value = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json fields = json::object();
  fields["kind"] = value(a.kind);
  fields["file"] = value(a.file);
  fields["srvr"] = value(a.srvr);
  fields["ref"] = value(a.ref);
  fields["ib_user"] = value(a.ib_user);
  fields["ib_password"] = value(a.ib_password);
  fields["cluster_user"] = value(a.cluster_user);
  fields["cluster_password"] = value(a.cluster_password);
  fields["dbms"] = value(a.dbms);
  fields["db_host"] = value(a.db_host);
  fields["db_name"] = value(a.db_name);
  fields["db_user"] = value(a.db_user);
  fields["db_password"] = value(a.db_password);
  fields["note"] = value(a.note);
  fields["platform_version"] = value(a.platform_version);
  return fields;
}

// Names of the fields given with a non-empty value, in code-point order: what the audit keeps.
std::vector<std::string> given_field_names(const json& fields) {
  // Only names reach the audit, so no secret value is logged. A field passed as an empty string is
  // left out because it is not a non-empty string, and one passed as null is left out because it
  // is not a string at all.
  std::vector<std::string> names;
  for (const auto& [name, value] : fields.items())
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) names.push_back(name);
  // Sorting makes the audit independent of the order of collect_fields. For example, kind and
  // ib_password are recorded as ib_password, kind.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string list_profiles() {
  // One snapshot of the store: the names and views cannot disagree, and it decrypts once.
  json all = store().profiles();
  std::vector<std::string> names;
  // The names are collected and sorted separately because the snapshot's own iteration order is
  // whatever the store returned.
  for (const auto& [name, profile] : all.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  json profiles = json::object();
  for (const auto& name : names) profiles[name] = core::redacted_view(all[name]);
  return util::ok({{"count", names.size()}, {"profiles", profiles}});
}

// A missing profile is an error result and nothing is audited, since this tool only reads.
std::string describe_profile(const DescribeProfileArgs& args) {
  auto profile = store().get(args.name);
  if (!profile) return util::error(no_such_profile(args.name));
  return util::ok({{"name", args.name}, {"profile", core::redacted_view(*profile)}});
}

std::string set_profile(const SetProfileArgs& args) {
  // All three checks run before the store is touched, so a rejected call writes nothing and leaves
  // no audit line.
  if (given(args.kind) && *args.kind != "file" && *args.kind != "server")
    return util::error("kind must be 'file' or 'server'");
  if (given(args.dbms) && *args.dbms != "postgresql" && *args.dbms != "mssql")
    return util::error("dbms must be 'postgresql' or 'mssql'");
  if (given(args.platform_version) && !is_version_pin(*args.platform_version))
    return util::error("platform_version must be dot-separated numbers such as 8.3.25 or 8.3.25.1257");

  json fields = collect_fields(args);
  auto& secrets = store();
  auto& audit = core::get_runtime().audit;
  // A failure here (no key, wrong key) is not this call's to report: it fails the call.
  bool existed = secrets.exists(args.name);
  json view;
  try {
    // The store also tells whether the name existed under its update lock, which is the
    // truth when another writer got in between.
    view = secrets.set(args.name, fields, args.replace, &existed);
  } catch (const std::exception& e) {
    // The error audit line names the profile but lists no fields.
    audit.record("set_profile", {{"name", args.name}}, "error", e.what());
    return util::error(e.what());
  }
  // The action reported and audited comes from the store's own answer whenever set returned, so a
  // concurrent creation is reported as updated.
  const std::string action = existed ? "updated" : "created";
  audit.record("set_profile", {{"name", args.name}, {"fields", given_field_names(fields)}}, "ok", action);
  return util::ok({{"name", args.name}, {"action", action}, {"profile", view}});
}

std::string delete_profile(const DeleteProfileArgs& args) {
  // The audit line is written before the result is chosen, so a missing name is audited as noop
  // and then returned as an error.
  bool removed = store().remove(args.name);
  core::get_runtime().audit.record("delete_profile", {{"name", args.name}}, removed ? "ok" : "noop");
  if (!removed) return util::error(no_such_profile(args.name));
  return util::ok({{"name", args.name}, {"action", "deleted"}});
}

std::vector<mcp::ToolDecl> profile_tool_decls() {
  using mcp::ParamType;
  using mcp::param;
  // A nullopt default marks the parameter as required, while a null default makes it optional and
  // absent when not passed.
  auto required_text = [&](std::string name, std::string description) {
    return param(std::move(name), ParamType::String, std::move(description), std::nullopt);
  };
  auto optional_text = [&](std::string name, std::string description) {
    return param(std::move(name), ParamType::String, std::move(description), json(nullptr));
  };
  std::vector<mcp::ToolDecl> decls;

  decls.push_back({"list_profiles",
                   "List the stored credential profiles, redacted: each profile's non-secret fields are shown, and "
                   "passwords and keys show as \"***set***\". The profile names are what the other tools take as "
                   "their `profile` argument.",
                   {},
                   {.read_only = true, .destructive = false, .idempotent = true},
                   false,
                   [](const mcp::ToolArgs&) { return list_profiles(); }});

  decls.push_back({"describe_profile",
                   "Show one credential profile's fields with secret values redacted (\"***set***\").",
                   {required_text("name", "profile name")},
                   {.read_only = true, .destructive = false, .idempotent = true},
                   false,
                   [](const mcp::ToolArgs& a) { return describe_profile({a.str("name")}); }});

  decls.push_back(
      {"set_profile",
       "Create or update a credential profile whose secrets are stored encrypted on this host. Only the fields "
       "passed are written and omitted fields keep their previous values, unless replace=true overwrites the whole "
       "profile. The returned view is redacted and never echoes a secret. Arguments: name (the profile name, which "
       "other tools take as `profile`); kind ('file' or 'server'); file (path to a file infobase, kind=file); srvr "
       "(cluster server, host or host:port, kind=server); ref (infobase name on the cluster, kind=server); ib_user "
       "and ib_password (the 1C infobase user and password); cluster_user and cluster_password (the 1C cluster "
       "administrator, for the cluster administration client); dbms ('postgresql' or 'mssql', for native DB "
       "backups); db_host, db_name, db_user, db_password (the DBMS connection for backups); note (free text); "
       "platform_version (build pin used when a call names no build: dot-separated numbers such as 8.3.25 or "
       "8.3.25.1257); replace (overwrite the entire profile instead of merging).",
       {required_text("name", "profile name, which other tools take as `profile`"),
        optional_text("kind", "'file' or 'server'"),
        optional_text("file", "path to a file infobase (kind=file)"),
        optional_text("srvr", "cluster server, host or host:port (kind=server)"),
        optional_text("ref", "infobase name on the cluster (kind=server)"),
        optional_text("ib_user", "1C infobase user"),
        optional_text("ib_password", "that user's password"),
        optional_text("cluster_user", "1C cluster administrator (for the cluster administration client)"),
        optional_text("cluster_password", "that administrator's password"),
        optional_text("dbms", "'postgresql' or 'mssql', for native DB backups"),
        optional_text("db_host", "DBMS connection for backups: host"),
        optional_text("db_name", "database name"),
        optional_text("db_user", "DBMS user"),
        optional_text("db_password", "DBMS password"),
        optional_text("note", "free-text description"),
        optional_text("platform_version",
                      "build pin used when a call names no build: dot-separated numbers such as 8.3.25 or "
                      "8.3.25.1257"),
        param("replace", ParamType::Boolean, "overwrite the entire profile instead of merging", json(false))},
       // Overwrites stored credentials (the old values are gone); the same call twice leaves the same store.
       {.read_only = false, .destructive = true, .idempotent = true},
       false,
       [](const mcp::ToolArgs& a) {
         // Each optional field goes through opt_str, so an omitted argument stays absent and
         // collect_fields stores it as null.
         SetProfileArgs args;
         args.name = a.str("name");
         args.kind = a.opt_str("kind");
         args.file = a.opt_str("file");
         args.srvr = a.opt_str("srvr");
         args.ref = a.opt_str("ref");
         args.ib_user = a.opt_str("ib_user");
         args.ib_password = a.opt_str("ib_password");
         args.cluster_user = a.opt_str("cluster_user");
         args.cluster_password = a.opt_str("cluster_password");
         args.dbms = a.opt_str("dbms");
         args.db_host = a.opt_str("db_host");
         args.db_name = a.opt_str("db_name");
         args.db_user = a.opt_str("db_user");
         args.db_password = a.opt_str("db_password");
         args.note = a.opt_str("note");
         args.platform_version = a.opt_str("platform_version");
         // replace defaults to false in its declaration, so a call without it merges into the
         // stored profile.
         args.replace = a.boolean("replace");
         return set_profile(args);
       }});

  // Only the name is taken; the result and audit come from delete_profile.
  decls.push_back({"delete_profile",
                   "Delete a credential profile.",
                   {required_text("name", "profile name")},
                   {.read_only = false, .destructive = true, .idempotent = true},
                   false,
                   [](const mcp::ToolArgs& a) { return delete_profile({a.str("name")}); }});
  return decls;
}

}  // namespace ondrel::tools
