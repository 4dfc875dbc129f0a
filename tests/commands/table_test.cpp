/*
 * Pins the command table to values written out by hand, so a change to a row has to be made here
 * as well. The first tests compare names and modes with two lists and check that lookup takes
 * exact names; the next ones compare argument rows and context flags for chosen commands through
 * find_command. The last test works in the other direction: it attaches the application's handlers
 * to a registry built on fake services and checks them against the table. Refused bodies and
 * unknown names fail there, while commands without a handler are printed, apart from two that must
 * have one.
 */
#include "commands/table.h"

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/handlers.h"
#include "commands/registry.h"
#include "hotkey/hotkey_runtime.h"
#include "platform/desktop.h"
#include "platform/testing/fake_protector.h"
#include "platform/testing/fake_value_store.h"

namespace quillorin::commands {
namespace {

// The commands that run inside the dispatcher; every other name runs as a task.
const std::set<std::string> kSyncCommands = {
    "close_settings_dialog_instance",
    "dock_tool_dialog_to_bar",
    "ensure_on_current_desktop",
    "get_build_fingerprint",
    "get_effective_work_bottom",
    "get_monitor_work_area",
    "get_system_accent_color",
    "hide_settings_dialog_instance",
    "quit_app",
    "remember_settings_return_target",
    "set_no_activate",
    "set_settings_open",
    "show_settings_and_reflow_tools",
    "append_activity_log",
    "append_history",
    "clear_activity_logs",
    "clear_history",
    "compact_activity_logs",
    "delete_history_entry",
    "export_activity_logs_to_path",
    "get_usage_stats",
    "load_activity_logs",
    "load_history",
    "load_history_from_path",
    "restore_history_from_path",
    "save_history_to_path",
    "capture_insert_target",
};

// Must share no name with kSyncCommands: the mode test looks there first and would expect Sync for
// a name found in both.
const std::set<std::string> kAsyncCommands = {
    "check_setup",
    "clear_api_keys",
    "get_api_key_diagnostics",
    "get_api_keys",
    "get_start_with_windows",
    "load_config",
    "read_privacy_security_doc",
    "save_api_keys",
    "save_config",
    "set_start_with_windows",
    "close_settings_dialog",
    "open_settings_dialog",
    "get_telemetry_identity",
    "load_dictionary",
    "save_dictionary",
    "cancel_recording",
    "list_input_devices",
    "start_recording",
    "stop_recording",
    "transcribe_audio",
    "transcribe_audio_cloud_us",
    "validate_private_route",
    "get_privacy_mode",
    "local_polish_transcript",
    "rewrite_transcript",
    "set_privacy_mode",
    "translate_transcript",
    "begin_hotkey_capture",
    "cancel_hotkey_capture",
    "get_registered_hotkey_display",
    "get_registered_hotkey_state",
    "insert_text",
    "register_hotkey",
};

TEST(CommandTable, HasSixtyDistinctNamesWithTheirModes) {
  // A set drops a repeated name silently, so these sizes catch a name entered twice in one list.
  // They add up to the 60 expected at the end of the test.
  ASSERT_EQ(kSyncCommands.size(), 27u);
  ASSERT_EQ(kAsyncCommands.size(), 33u);
  std::set<std::string> seen;
  for (const CommandDef& entry : command_table()) {
    std::string name(entry.name);
    // insert gives false in `second` when the name is already there, which reports a second row of
    // the same name.
    EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
    if (kSyncCommands.count(name) != 0) {
      EXPECT_EQ(entry.mode, Mode::Sync) << name;
    } else {
      // A name in neither list fails here, so a new command has to be entered in one of them along
      // with its mode.
      EXPECT_TRUE(kAsyncCommands.count(name) != 0) << "unexpected command " << name;
      EXPECT_EQ(entry.mode, Mode::Async) << name;
    }
  }
  // Closes the check in the other direction. Each row's name has to be in one of the lists, and
  // together they hold 27 + 33 = 60 names, so 60 distinct rows leave no listed name out of the
  // table.
  EXPECT_EQ(seen.size(), 60u);
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  // Stops the test on null, as the next line dereferences the result.
  ASSERT_NE(find_command("quit_app"), nullptr);
  EXPECT_EQ(find_command("quit_app")->name, "quit_app");
  // Near misses of one valid name: other letter case, a space at either end, a missing last
  // letter, a trailing newline and the empty string. Lookup must neither trim, fold case nor
  // accept a prefix.
  for (const char* name : {"QUIT_APP", "Quit_app", "quit_app ", " quit_app", "quit_ap", "quit_app\n", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
}

struct ExpectedArgs {
  const char* command;
  // Listed in row order, since the comparison goes by position. Entries of a form other than
  // Record or OptRecord leave out the record name, and the row is then expected to have none
  // either.
  std::vector<ArgDef> args;
};

TEST(CommandTable, ArgumentKeysAndFormsInDecodingOrder) {
  using F = ArgForm;
  // A selection of rows, not the whole table. The last two expect an empty argument list, so an
  // argument added to quit_app or load_history fails as well.
  const std::vector<ExpectedArgs> cases = {
      {"save_config", {{"config", F::Record, "AppConfig"}}},
      {"save_api_keys", {{"keys", F::Record, "ApiKeys"}}},
      {"get_effective_work_bottom", {{"monX", F::Int32}, {"monY", F::Int32}}},
      {"open_settings_dialog",
       {{"label", F::String},
        {"kind", F::String},
        {"mode", F::OptString},
        {"width", F::Number},
        {"height", F::Number},
        {"toolSlot", F::OptByte}}},
      {"show_settings_and_reflow_tools", {{"toolLabels", F::StringList}, {"detachedLabels", F::StringList}}},
      {"append_history", {{"text", F::String}, {"durationMs", F::OptCount}}},
      {"compact_activity_logs", {{"maxEntries", F::Count}}},
      {"delete_history_entry", {{"timestamp", F::String}, {"text", F::String}}},
      {"load_activity_logs", {{"limit", F::OptCount}}},
      {"save_dictionary", {{"words", F::StringList}}},
      {"start_recording", {{"deviceName", F::OptString}, {"language", F::OptString}}},
      {"transcribe_audio", {{"wavBytes", F::ByteList}, {"language", F::String}}},
      {"transcribe_audio_cloud_us", {{"wavBytes", F::ByteList}, {"language", F::String}}},
      {"rewrite_transcript",
       {{"rawTranscript", F::String},
        {"tone", F::OptByte},
        {"profanityMode", F::OptString},
        {"model", F::OptString},
        {"timeoutMs", F::OptCount},
        {"rewriteReqId", F::OptString},
        {"rewriteFrontendDispatchMs", F::OptCount}}},
      {"translate_transcript",
       {{"inputText", F::String},
        {"sourceLanguage", F::String},
        {"targetLanguage", F::String},
        {"model", F::OptString},
        {"timeoutMs", F::OptCount}}},
      {"insert_text", {{"text", F::String}, {"options", F::OptRecord, "InsertTextOptions"}}},
      {"register_hotkey", {{"target", F::String}, {"hotkeyType", F::String}, {"hotkeyValue", F::String}}},
      {"set_settings_open", {{"open", F::Bool}}},
      {"quit_app", {}},
      {"load_history", {}},
  };
  for (const ExpectedArgs& c : cases) {
    const CommandDef* entry = find_command(c.command);
    ASSERT_NE(entry, nullptr) << c.command;
    // Has to stop the test: the loop below indexes the row with the expected count, so a shorter
    // row would be read past its end.
    ASSERT_EQ(entry->args.size(), c.args.size()) << c.command;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(entry->args[i].key, c.args[i].key) << c.command << " #" << i;
      EXPECT_EQ(entry->args[i].form, c.args[i].form) << c.command << " " << c.args[i].key;
      EXPECT_EQ(entry->args[i].record, c.args[i].record) << c.command << " " << c.args[i].key;
    }
  }
}

TEST(CommandTable, ContextValues) {
  struct Case {
    const char* command;
    // `state_after_args` is expected to be true for set_settings_open alone; the other nine cases
    // have it false. ensure_on_current_desktop has the same `app` and `state` values, so that flag
    // is what tells the two apart.
    bool app, state, state_after_args;
  };
  // The temporary vector lives until the loop ends, because the range-for binds it to a reference.
  for (const Case& c : std::vector<Case>{
           {"load_config", true, true, false},
           {"save_config", true, true, false},
           {"check_setup", false, false, false},
           {"quit_app", true, false, false},
           {"ensure_on_current_desktop", false, true, false},
           {"set_settings_open", false, true, true},
           {"rewrite_transcript", true, true, false},
           {"transcribe_audio", false, true, false},
           {"load_history_from_path", false, false, false},
           {"insert_text", false, false, false},
       }) {
    const CommandDef* entry = find_command(c.command);
    ASSERT_NE(entry, nullptr) << c.command;
    EXPECT_EQ(entry->context.app, c.app) << c.command;
    EXPECT_EQ(entry->context.state, c.state) << c.command;
    EXPECT_EQ(entry->context.state_after_args, c.state_after_args) << c.command;
  }
}

// The full registry on fakes: every body matches its row (a wrong key, form or name is refused
// when it attaches). Names still without a body are listed, not failed, until every subsystem has
// landed.
TEST(CommandTable, AttachedHandlersNameTableCommands) {
  // Filled before the handlers are attached, since attach_all_handlers takes it as input. Locals
  // are destroyed in reverse order, so the registry goes before the services it was filled from.
  app::Services services;
  services.protector = std::make_shared<platform::testing::FakeProtector>();
  services.autostart = std::make_shared<platform::testing::FakeValueStore>();
  services.desktop = platform::make_null_desktop();
  services.hotkeys = std::make_shared<hotkey::HotkeyRuntime>();
  Registry registry;
  app::attach_all_handlers(registry, services);
  // ADD_FAILURE does not stop the test, so one run reports every refused body instead of just the
  // first.
  for (const std::string& refusal : registry.refusals()) ADD_FAILURE() << refusal;
  for (const std::string& name : registry.attached_commands()) {
    EXPECT_NE(find_command(name), nullptr) << "handler attached for unknown command " << name;
  }
  // Without these two the test would also pass on a registry to which nothing was attached: there
  // would be no refusals, no unknown names, and a longer printed list.
  EXPECT_NE(registry.handler("quit_app"), nullptr);
  EXPECT_NE(registry.handler("get_build_fingerprint"), nullptr);
  std::vector<std::string> missing;
  // Walks the table and not the registry, so the names without a body come out in table order.
  for (const CommandDef& entry : command_table()) {
    if (registry.handler(entry.name) == nullptr) missing.emplace_back(entry.name);
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += " " + m;
    std::cout << "[commands] " << missing.size() << " commands without a handler yet:" << list << '\n';
  }
}

}  // namespace
}  // namespace quillorin::commands
