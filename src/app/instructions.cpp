/*
 * Assembles the instruction text the server gives to clients. It is a fixed guide in which only
 * the stack root varies, spliced into the first paragraph. Paragraphs are appended in a set order
 * and separated by blank lines: role and credentials, where to start, 1C operations with their
 * dry-run defaults, tool groups, the code workflow, install, server lifecycle, updates, ibcmd
 * operations, the deploy service, and tests with the shell.
 */
#include "app/instructions.h"

namespace ondrel::app {

// stack_root is inserted verbatim, with no quoting or escaping. The result depends on nothing
// else.
std::string instructions(const std::string& stack_root) {
  std::string text;
  // The opening paragraph tells the client that credentials are referenced by profile name and not
  // returned by tools.
  text +=
      "Provisioning and operations agent for a 1C:Enterprise server. It manages the MCP stack under " + stack_root +
      " and drives the 1C command line (designer batch mode, ibcmd, rac). Credentials live in named profiles on this "
      "host and are never returned by any tool; reference them by name.\n\n";
  text +=
      "Where to start: call host_info, then list_platforms / list_infobases / list_mcp_servers to learn the ground "
      "truth before acting. Store credentials with set_profile and reference them by name.\n\n";
  // This paragraph names read-only and mutating tools explicitly. Renaming a tool, or changing its
  // dry-run default, means editing this list too.
  text +=
      "1C operations take a profile name and default to the newest installed platform build THAT CAN DO THE JOB (a "
      "server-only build has no designer); platform_version overrides it, or the build is pinned on the profile. "
      "The read-only operations (check_config, check_modules, list_extensions, backup_infobase, dump_extension, "
      "prepare/update_config_source) run directly; the mutating ones (load_extension, load_config_source, "
      "update_db_config, delete_extension, restore_infobase, clone_infobase, prepare_test_copy, ext_publish) "
      "DEFAULT TO DRY-RUN and return the exact command; execute=true runs them.\n\n";
  // The group list covers only some tool families; the rest are described in the paragraphs that
  // follow.
  text +=
      "Tools by group:\n"
      "- Discovery: host_info, list_platforms, list_infobases, list_mcp_servers\n"
      "- Profiles: list_profiles, describe_profile, set_profile, delete_profile\n"
      "- 1C ops: check_config, list_extensions, backup_infobase, dump_extension, load_extension, update_db_config, "
      "delete_extension, restore_infobase, clone_infobase, prepare_test_copy\n"
      "- Service sources: prepare_config_source, update_config_source, list_config_sources, "
      "provision_syntax_docs\n\n";
  // This paragraph sets the order of steps for code changes: a test copy first, then sync, load
  // and /CheckModules. It also states that an exit code of 0 from a load is not proof that the
  // code compiles.
  text +=
      "WORKING ON CODE. Test on a copy, never on the working base: prepare_test_copy makes one and denies its "
      "scheduled jobs. Then:\n"
      "- Changing an existing configuration: update_config_source so that the dump matches the base; edit through "
      "the onec server or send files with ext_sync(area='overlay'); then load_config_source, whose objects list "
      "(for example objects=['Документ.ЗаказКлиента']) loads just those objects; list_source_objects shows what "
      "exists.\n"
      "- A new extension or external processor: write the sources, ext_sync them, ext_verify loads them into a "
      "scratch copy and runs /CheckModules, then ext_publish into the test copy; build_external_processor assembles "
      ".epf/.erf and dump_external_processor takes an existing one apart as a reference layout.\n"
      "A LOAD THAT EXITS 0 DOES NOT MEAN THE CODE COMPILES — only /CheckModules does (check_modules, or the check "
      "step these tools run for you). Moving a change into the working base is the user's decision, after the copy "
      "came back green.\n\n";
  // This paragraph points fresh hosts to provision_bundle instead of the per-server calls.
  text +=
      "One-shot install: list_install_profiles shows the presets (full / metadata / lite / live-db); "
      "provision_bundle installs a whole profile (dry run by default; install, configure, register and autostart "
      "for the whole set). Use it instead of the per-server calls on a fresh host.\n\n";
  // This paragraph lists the lifecycle tools for the four known servers, and notes that
  // install_mcp_server dry-runs by default.
  text +=
      "MCP-server lifecycle for the known servers onec, querydb, syntax, connector: install_mcp_server, "
      "configure_mcp_server, register_in_connector, unregister_from_connector, configure_connector, start_service, "
      "stop_service, service_status, generate_autostart. install_mcp_server is a dry run by default (clone, virtual "
      "environment, dependencies).\n\n";
  // This paragraph separates update_mcp_server, which keeps the environment, .env and index, from
  // self_update, whose restart is left to the operator.
  text +=
      "Updating what is installed: install_mcp_server refuses to write over an existing server; update_mcp_server "
      "(dry run by default; name='all' for the whole stack) swaps in new code, keeps the virtual environment, the "
      "generated .env and the built index of syntax, and leaves the outgoing tree under <stack_root>/previous; "
      "self_update replaces the ondrel executable itself, and the restart is the operator's, since the tool cannot "
      "kill its own process.\n\n";
  // This paragraph groups the ibcmd tools and notes that they need the server components.
  text +=
      "Client-server operations through ibcmd (server profiles, DBMS-direct, dry run by default): "
      "server_backup_infobase, server_restore_infobase, server_clone_infobase, server_load_extension, "
      "server_update_db_config, server_config_export. ibcmd needs the 1C server components — absent on client-only "
      "hosts.\n\n";
  // This paragraph describes the deploy tools and the stored text form: UTF-8 with BOM and CRLF,
  // with binaries sent as content_b64.
  text +=
      "Deploy service for agent-authored sources: ext_sync uploads files into a per-task sandbox (text is stored as "
      "UTF-8 with BOM and CRLF; send it as text and it is fixed; send binaries such as 8.2 .bin forms as "
      "content_b64), ext_pull reads them back, list_tasks shows the sandboxes, ext_verify is the gate, ext_publish "
      "installs.\n\n";
  // The last paragraph has no trailing blank line, so the text ends without one.
  text +=
      "Tests and the escape hatch: run_tests (Vanessa Automation, dry run by default; the baseline is "
      "check_config); run_shell (gated: dry run by default, optional allowlist, audited).";
  return text;
}

}  // namespace ondrel::app
