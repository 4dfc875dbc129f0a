/*
 * Holds the fixed list of commands as compile-time data: a name, a run mode, the context a body
 * may use, and the arguments in decoding order. Rows refer to the argument arrays above them
 * through spans, so those arrays must keep static storage. Registry looks rows up with
 * find_command() when bodies attach and compares their parameters with the row's forms;
 * form_name() words the mismatches. Changing a row therefore means changing the parameter list of
 * its body as well.
 */
#include "commands/table.h"

#include <array>

namespace quillorin::commands {
namespace {

using F = ArgForm;

constexpr Context kNone{};
// Fields not named keep their defaults, and designated initializers must follow the declaration
// order of Context. The state flag is what Call::state() tests; Call::app() works for any row.
constexpr Context kA{.app = true};
constexpr Context kS{.state = true};
constexpr Context kAS{.app = true, .state = true};
// set_settings_open must refuse a call without `open` before it goes near AppState.
constexpr Context kSAfterArgs{.state = true, .state_after_args = true};

// Shared by the rows without arguments; their bodies take the Call and nothing more.
constexpr std::span<const ArgDef> kNoArgs{};

// Argument lists, one per command that takes any, in decoding order.
constexpr std::array kSaveApiKeys{ArgDef{"keys", F::Record, "ApiKeys"}};
// The third field names the record and must equal the name given to attach_record(), since both
// the reader lookup and the type check go by that string.
constexpr std::array kSaveConfig{ArgDef{"config", F::Record, "AppConfig"}};
constexpr std::array kSetStartWithWindows{ArgDef{"enabled", F::Bool}};

// Used by two rows, close_settings_dialog_instance and dock_tool_dialog_to_bar, so a change here
// alters what both bodies must take.
constexpr std::array kLabel{ArgDef{"label", F::String}};
// Int32 is signed, so negative monitor coordinates can be expressed. Two rows share this list.
constexpr std::array kMonitorPoint{ArgDef{"monX", F::Int32}, ArgDef{"monY", F::Int32}};
// After the Call, a matching body takes two strings, an optional string, two doubles and an
// optional std::uint8_t, in this order. Regrouping the keys for readability would make the
// existing body's attach fail.
constexpr std::array kOpenSettingsDialog{
    ArgDef{"label", F::String}, ArgDef{"kind", F::String},   ArgDef{"mode", F::OptString},
    ArgDef{"width", F::Number}, ArgDef{"height", F::Number}, ArgDef{"toolSlot", F::OptByte},
};
constexpr std::array kSetNoActivate{ArgDef{"noActivate", F::Bool}};
constexpr std::array kSetSettingsOpen{ArgDef{"open", F::Bool}};
constexpr std::array kShowSettingsAndReflowTools{ArgDef{"toolLabels", F::StringList},
                                                 ArgDef{"detachedLabels", F::StringList}};

// The attach check compares forms, not keys. With three String arguments in a row, swapping two of
// them here still passes the check but hands the body its values in the wrong order.
constexpr std::array kAppendActivityLog{ArgDef{"level", F::String}, ArgDef{"source", F::String},
                                        ArgDef{"message", F::String}};
// Count forms arrive as std::uint64_t; the Opt variant wraps that in std::optional, so a body can
// tell an absent duration from zero.
constexpr std::array kAppendHistory{ArgDef{"text", F::String}, ArgDef{"durationMs", F::OptCount}};
constexpr std::array kCompactActivityLogs{ArgDef{"maxEntries", F::Count}};
constexpr std::array kDeleteHistoryEntry{ArgDef{"timestamp", F::String}, ArgDef{"text", F::String}};
// Shared by four rows: the activity log export, the two history loads from a path and the history
// save to one.
constexpr std::array kPath{ArgDef{"path", F::String}};
constexpr std::array kLoadActivityLogs{ArgDef{"limit", F::OptCount}};
constexpr std::array kSaveDictionary{ArgDef{"words", F::StringList}};

// Both arguments are optional and have the same form, so their order here is the only thing that
// tells them apart for a typed body.
constexpr std::array kStartRecording{ArgDef{"deviceName", F::OptString}, ArgDef{"language", F::OptString}};
// Serves both transcribe_audio and transcribe_audio_cloud_us, whose bodies therefore take the same
// parameters although their contexts differ.
constexpr std::array kTranscribeAudio{ArgDef{"wavBytes", F::ByteList}, ArgDef{"language", F::String}};

constexpr std::array kLocalPolishTranscript{ArgDef{"rawTranscript", F::String}};
// Only the first of the seven arguments is required. A body must still declare all seven, because
// the attach check compares the full count, including optional ones.
constexpr std::array kRewriteTranscript{
    ArgDef{"rawTranscript", F::String},
    ArgDef{"tone", F::OptByte},
    ArgDef{"profanityMode", F::OptString},
    ArgDef{"model", F::OptString},
    ArgDef{"timeoutMs", F::OptCount},
    ArgDef{"rewriteReqId", F::OptString},
    ArgDef{"rewriteFrontendDispatchMs", F::OptCount},
};
constexpr std::array kSetPrivacyMode{ArgDef{"enabled", F::Bool}};
constexpr std::array kTranslateTranscript{
    ArgDef{"inputText", F::String}, ArgDef{"sourceLanguage", F::String}, ArgDef{"targetLanguage", F::String},
    ArgDef{"model", F::OptString},  ArgDef{"timeoutMs", F::OptCount},
};

constexpr std::array kTarget{ArgDef{"target", F::String}};
// OptRecord makes the body take std::optional<R>, where R is the type its reader gives; an absent
// record reaches it as std::nullopt.
constexpr std::array kInsertText{ArgDef{"text", F::String}, ArgDef{"options", F::OptRecord, "InsertTextOptions"}};
constexpr std::array kRegisterHotkey{ArgDef{"target", F::String}, ArgDef{"hotkeyType", F::String},
                                     ArgDef{"hotkeyValue", F::String}};

// Sync bodies run on the thread that dispatches and hold it until they return; Async ones run as a
// task on the runtime's workers.
constexpr Mode kSync = Mode::Sync;
constexpr Mode kAsync = Mode::Async;

// Names must be unique: find_command() returns the first match, so it would never reach a second
// row with the same name. Registry finds rows by name and the fields of a row by position, so rows
// may be regrouped but the fields within one may not.
constexpr std::array kTable{
    // Configuration and credentials.
    CommandDef{"check_setup", kAsync, kNone, kNoArgs},
    CommandDef{"clear_api_keys", kAsync, kA, kNoArgs},
    CommandDef{"get_api_key_diagnostics", kAsync, kA, kNoArgs},
    CommandDef{"get_api_keys", kAsync, kNone, kNoArgs},
    CommandDef{"get_start_with_windows", kAsync, kNone, kNoArgs},
    CommandDef{"load_config", kAsync, kAS, kNoArgs},
    CommandDef{"read_privacy_security_doc", kAsync, kA, kNoArgs},
    CommandDef{"save_api_keys", kAsync, kA, kSaveApiKeys},
    CommandDef{"save_config", kAsync, kAS, kSaveConfig},
    CommandDef{"set_start_with_windows", kAsync, kNone, kSetStartWithWindows},

    // Application shell.
    CommandDef{"close_settings_dialog", kAsync, kA, kNoArgs},
    CommandDef{"close_settings_dialog_instance", kSync, kA, kLabel},
    CommandDef{"dock_tool_dialog_to_bar", kSync, kA, kLabel},
    CommandDef{"ensure_on_current_desktop", kSync, kS, kNoArgs},
    CommandDef{"get_build_fingerprint", kSync, kNone, kNoArgs},
    CommandDef{"get_effective_work_bottom", kSync, kNone, kMonitorPoint},
    CommandDef{"get_monitor_work_area", kSync, kNone, kMonitorPoint},
    CommandDef{"get_system_accent_color", kSync, kNone, kNoArgs},
    CommandDef{"hide_settings_dialog_instance", kSync, kA, kNoArgs},
    CommandDef{"open_settings_dialog", kAsync, kA, kOpenSettingsDialog},
    CommandDef{"quit_app", kSync, kA, kNoArgs},
    CommandDef{"remember_settings_return_target", kSync, kNone, kNoArgs},
    CommandDef{"set_no_activate", kSync, kNone, kSetNoActivate},
    CommandDef{"set_settings_open", kSync, kSAfterArgs, kSetSettingsOpen},
    CommandDef{"show_settings_and_reflow_tools", kSync, kA, kShowSettingsAndReflowTools},

    // Local records.
    CommandDef{"append_activity_log", kSync, kA, kAppendActivityLog},
    CommandDef{"append_history", kSync, kA, kAppendHistory},
    CommandDef{"clear_activity_logs", kSync, kA, kNoArgs},
    CommandDef{"clear_history", kSync, kA, kNoArgs},
    CommandDef{"compact_activity_logs", kSync, kA, kCompactActivityLogs},
    CommandDef{"delete_history_entry", kSync, kA, kDeleteHistoryEntry},
    CommandDef{"export_activity_logs_to_path", kSync, kA, kPath},
    CommandDef{"get_telemetry_identity", kAsync, kA, kNoArgs},
    CommandDef{"get_usage_stats", kSync, kA, kNoArgs},
    CommandDef{"load_activity_logs", kSync, kA, kLoadActivityLogs},
    CommandDef{"load_dictionary", kAsync, kAS, kNoArgs},
    CommandDef{"load_history", kSync, kA, kNoArgs},
    CommandDef{"load_history_from_path", kSync, kNone, kPath},
    CommandDef{"restore_history_from_path", kSync, kA, kPath},
    CommandDef{"save_dictionary", kAsync, kAS, kSaveDictionary},
    CommandDef{"save_history_to_path", kSync, kA, kPath},

    // Audio capture and speech-to-text.
    CommandDef{"cancel_recording", kAsync, kS, kNoArgs},
    CommandDef{"list_input_devices", kAsync, kNone, kNoArgs},
    CommandDef{"start_recording", kAsync, kS, kStartRecording},
    CommandDef{"stop_recording", kAsync, kS, kNoArgs},
    CommandDef{"transcribe_audio", kAsync, kS, kTranscribeAudio},
    CommandDef{"transcribe_audio_cloud_us", kAsync, kNone, kTranscribeAudio},
    CommandDef{"validate_private_route", kAsync, kNone, kNoArgs},

    // Transcript processing.
    CommandDef{"get_privacy_mode", kAsync, kS, kNoArgs},
    CommandDef{"local_polish_transcript", kAsync, kNone, kLocalPolishTranscript},
    CommandDef{"rewrite_transcript", kAsync, kAS, kRewriteTranscript},
    CommandDef{"set_privacy_mode", kAsync, kS, kSetPrivacyMode},
    CommandDef{"translate_transcript", kAsync, kNone, kTranslateTranscript},

    // Hotkeys and text insertion.
    CommandDef{"begin_hotkey_capture", kAsync, kNone, kNoArgs},
    CommandDef{"cancel_hotkey_capture", kAsync, kNone, kNoArgs},
    CommandDef{"capture_insert_target", kSync, kNone, kNoArgs},
    CommandDef{"get_registered_hotkey_display", kAsync, kNone, kNoArgs},
    CommandDef{"get_registered_hotkey_state", kAsync, kNone, kTarget},
    CommandDef{"insert_text", kAsync, kNone, kInsertText},
    CommandDef{"register_hotkey", kAsync, kNone, kRegisterHotkey},
};

// Catches a row added or dropped by accident: a 61st row stops the build until this number is
// changed too.
static_assert(kTable.size() == 60);

}  // namespace

// These names appear in refusal texts: a body taking std::string for save_dictionary is told that
// argument 1 is `words` StringList and the handler takes String. The switch has no default, so
// compilers that warn about unhandled enumerators can point out a new form.
std::string_view form_name(ArgForm form) {
  switch (form) {
    case ArgForm::String: return "String";
    case ArgForm::OptString: return "OptString";
    case ArgForm::Bool: return "Bool";
    case ArgForm::Int32: return "Int32";
    case ArgForm::Number: return "Number";
    case ArgForm::Count: return "Count";
    case ArgForm::OptCount: return "OptCount";
    case ArgForm::OptByte: return "OptByte";
    case ArgForm::StringList: return "StringList";
    case ArgForm::ByteList: return "ByteList";
    case ArgForm::Record: return "Record";
    case ArgForm::OptRecord: return "OptRecord";
  }
  // Reached only for a value that none of the cases name.
  return "unknown form";
}

// The span views static storage, so callers may keep it and the rows it covers for the whole run.
std::span<const CommandDef> command_table() { return kTable; }

const CommandDef* find_command(std::string_view name) {
  // Sixty names: a linear scan is as fast as anything here and keeps the match exact.
  for (const CommandDef& entry : kTable) {
    // Comparison is exact and case-sensitive. The address stays valid for the whole run, which
    // lets Registry's invokers and Call hold on to the row; an unknown name gives nullptr, which
    // Registry turns into a refusal.
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace quillorin::commands
