#pragma once
// The fixed table of command names: how each one runs, which context values it takes and which
// JSON arguments it decodes, in order. The set is fixed at build time.

#include <span>
#include <string_view>

namespace quillorin::commands {

/// The JSON argument forms of the command table.
enum class ArgForm {
  String,
  OptString,
  Bool,
  Int32,
  Number,
  Count,
  OptCount,
  OptByte,
  StringList,
  ByteList,
  Record,
  OptRecord,
};

/// The form's name as the table spells it ("OptCount").
std::string_view form_name(ArgForm form);

/// Where a command runs: inside the dispatcher on the calling thread, or as one runtime task.
enum class Mode { Sync, Async };

/// One JSON argument: its camelCase key, its form and, for the two record forms, the record's name
/// ("AppConfig", "ApiKeys", "InsertTextOptions").
struct ArgDef {
  std::string_view key;
  ArgForm form;
  std::string_view record = {};
};

/// The context values a command takes from the call rather than from its arguments object.
struct Context {
  /// The application handle (windows, events, application paths, exit).
  bool app = false;
  /// The shared AppState.
  bool state = false;
  /// AppState is taken only after the JSON arguments decoded (set_settings_open), so a call with
  /// bad arguments never reaches it.
  bool state_after_args = false;
};

/// One row of the table.
struct CommandDef {
  std::string_view name;
  Mode mode;
  Context context;
  std::span<const ArgDef> args;
};

/// Every command, grouped by subsystem as the table lists them.
std::span<const CommandDef> command_table();

/// The row whose name equals `name` exactly (case-sensitive, whole name); nullptr otherwise.
const CommandDef* find_command(std::string_view name);

}  // namespace quillorin::commands
