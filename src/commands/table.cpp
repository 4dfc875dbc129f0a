#include "commands/table.h"

#include <array>

namespace quillorin::commands {
namespace {

using F = ArgForm;

constexpr Context kNone{};
constexpr Context kA{.app = true};
constexpr Context kS{.state = true};
constexpr Context kAS{.app = true, .state = true};
// set_settings_open must refuse a call without `open` before it goes near AppState.
constexpr Context kSAfterArgs{.state = true, .state_after_args = true};

constexpr std::span<const ArgSpec> kNoArgs{};

// Argument lists, one per command that takes any, in decoding order.
constexpr std::array kSaveApiKeys{ArgSpec{"keys", F::Record, "ApiKeys"}};
constexpr std::array kSaveConfig{ArgSpec{"config", F::Record, "AppConfig"}};
constexpr std::array kSetStartWithWindows{ArgSpec{"enabled", F::Bool}};

constexpr std::array kLabel{ArgSpec{"label", F::String}};
constexpr std::array kMonitorPoint{ArgSpec{"monX", F::Int32}, ArgSpec{"monY", F::Int32}};
constexpr std::array kOpenSettingsDialog{
    ArgSpec{"label", F::String}, ArgSpec{"kind", F::String},   ArgSpec{"mode", F::OptString},
    ArgSpec{"width", F::Number}, ArgSpec{"height", F::Number}, ArgSpec{"toolSlot", F::OptByte},
};
constexpr std::array kSetNoActivate{ArgSpec{"noActivate", F::Bool}};
constexpr std::array kSetSettingsOpen{ArgSpec{"open", F::Bool}};
constexpr std::array kShowSettingsAndReflowTools{ArgSpec{"toolLabels", F::StringList},
                                                 ArgSpec{"detachedLabels", F::StringList}};

constexpr std::array kAppendActivityLog{ArgSpec{"level", F::String}, ArgSpec{"source", F::String},
                                        ArgSpec{"message", F::String}};
constexpr std::array kAppendHistory{ArgSpec{"text", F::String}, ArgSpec{"durationMs", F::OptCount}};
constexpr std::array kCompactActivityLogs{ArgSpec{"maxEntries", F::Count}};
constexpr std::array kDeleteHistoryEntry{ArgSpec{"timestamp", F::String}, ArgSpec{"text", F::String}};
constexpr std::array kPath{ArgSpec{"path", F::String}};
constexpr std::array kLoadActivityLogs{ArgSpec{"limit", F::OptCount}};
constexpr std::array kSaveDictionary{ArgSpec{"words", F::StringList}};

constexpr std::array kStartRecording{ArgSpec{"deviceName", F::OptString}, ArgSpec{"language", F::OptString}};
constexpr std::array kTranscribeAudio{ArgSpec{"wavBytes", F::ByteList}, ArgSpec{"language", F::String}};

constexpr std::array kLocalPolishTranscript{ArgSpec{"rawTranscript", F::String}};
constexpr std::array kRewriteTranscript{
    ArgSpec{"rawTranscript", F::String},
    ArgSpec{"tone", F::OptByte},
    ArgSpec{"profanityMode", F::OptString},
    ArgSpec{"model", F::OptString},
    ArgSpec{"timeoutMs", F::OptCount},
    ArgSpec{"rewriteReqId", F::OptString},
    ArgSpec{"rewriteFrontendDispatchMs", F::OptCount},
};
constexpr std::array kSetPrivacyMode{ArgSpec{"enabled", F::Bool}};
constexpr std::array kTranslateTranscript{
    ArgSpec{"inputText", F::String}, ArgSpec{"sourceLanguage", F::String}, ArgSpec{"targetLanguage", F::String},
    ArgSpec{"model", F::OptString},  ArgSpec{"timeoutMs", F::OptCount},
};

constexpr std::array kTarget{ArgSpec{"target", F::String}};
constexpr std::array kInsertText{ArgSpec{"text", F::String}, ArgSpec{"options", F::OptRecord, "InsertTextOptions"}};
constexpr std::array kRegisterHotkey{ArgSpec{"target", F::String}, ArgSpec{"hotkeyType", F::String},
                                     ArgSpec{"hotkeyValue", F::String}};

constexpr Mode kSync = Mode::Sync;
constexpr Mode kAsync = Mode::Async;

constexpr std::array kTable{
    // Configuration and credentials.
    CommandSpec{"check_setup", kAsync, kNone, kNoArgs},
    CommandSpec{"clear_api_keys", kAsync, kA, kNoArgs},
    CommandSpec{"get_api_key_diagnostics", kAsync, kA, kNoArgs},
    CommandSpec{"get_api_keys", kAsync, kNone, kNoArgs},
    CommandSpec{"get_start_with_windows", kAsync, kNone, kNoArgs},
    CommandSpec{"load_config", kAsync, kAS, kNoArgs},
    CommandSpec{"read_privacy_security_doc", kAsync, kA, kNoArgs},
    CommandSpec{"save_api_keys", kAsync, kA, kSaveApiKeys},
    CommandSpec{"save_config", kAsync, kAS, kSaveConfig},
    CommandSpec{"set_start_with_windows", kAsync, kNone, kSetStartWithWindows},

    // Application shell.
    CommandSpec{"close_settings_dialog", kAsync, kA, kNoArgs},
    CommandSpec{"close_settings_dialog_instance", kSync, kA, kLabel},
    CommandSpec{"dock_tool_dialog_to_bar", kSync, kA, kLabel},
    CommandSpec{"ensure_on_current_desktop", kSync, kS, kNoArgs},
    CommandSpec{"get_build_fingerprint", kSync, kNone, kNoArgs},
    CommandSpec{"get_effective_work_bottom", kSync, kNone, kMonitorPoint},
    CommandSpec{"get_monitor_work_area", kSync, kNone, kMonitorPoint},
    CommandSpec{"get_system_accent_color", kSync, kNone, kNoArgs},
    CommandSpec{"hide_settings_dialog_instance", kSync, kA, kNoArgs},
    CommandSpec{"open_settings_dialog", kAsync, kA, kOpenSettingsDialog},
    CommandSpec{"quit_app", kSync, kA, kNoArgs},
    CommandSpec{"remember_settings_return_target", kSync, kNone, kNoArgs},
    CommandSpec{"set_no_activate", kSync, kNone, kSetNoActivate},
    CommandSpec{"set_settings_open", kSync, kSAfterArgs, kSetSettingsOpen},
    CommandSpec{"show_settings_and_reflow_tools", kSync, kA, kShowSettingsAndReflowTools},

    // Local records.
    CommandSpec{"append_activity_log", kSync, kA, kAppendActivityLog},
    CommandSpec{"append_history", kSync, kA, kAppendHistory},
    CommandSpec{"clear_activity_logs", kSync, kA, kNoArgs},
    CommandSpec{"clear_history", kSync, kA, kNoArgs},
    CommandSpec{"compact_activity_logs", kSync, kA, kCompactActivityLogs},
    CommandSpec{"delete_history_entry", kSync, kA, kDeleteHistoryEntry},
    CommandSpec{"export_activity_logs_to_path", kSync, kA, kPath},
    CommandSpec{"get_telemetry_identity", kAsync, kA, kNoArgs},
    CommandSpec{"get_usage_stats", kSync, kA, kNoArgs},
    CommandSpec{"load_activity_logs", kSync, kA, kLoadActivityLogs},
    CommandSpec{"load_dictionary", kAsync, kAS, kNoArgs},
    CommandSpec{"load_history", kSync, kA, kNoArgs},
    CommandSpec{"load_history_from_path", kSync, kNone, kPath},
    CommandSpec{"restore_history_from_path", kSync, kA, kPath},
    CommandSpec{"save_dictionary", kAsync, kAS, kSaveDictionary},
    CommandSpec{"save_history_to_path", kSync, kA, kPath},

    // Audio capture and speech-to-text.
    CommandSpec{"cancel_recording", kAsync, kS, kNoArgs},
    CommandSpec{"list_input_devices", kAsync, kNone, kNoArgs},
    CommandSpec{"start_recording", kAsync, kS, kStartRecording},
    CommandSpec{"stop_recording", kAsync, kS, kNoArgs},
    CommandSpec{"transcribe_audio", kAsync, kS, kTranscribeAudio},
    CommandSpec{"transcribe_audio_cloud_us", kAsync, kNone, kTranscribeAudio},
    CommandSpec{"validate_private_route", kAsync, kNone, kNoArgs},

    // Transcript processing.
    CommandSpec{"get_privacy_mode", kAsync, kS, kNoArgs},
    CommandSpec{"local_polish_transcript", kAsync, kNone, kLocalPolishTranscript},
    CommandSpec{"rewrite_transcript", kAsync, kAS, kRewriteTranscript},
    CommandSpec{"set_privacy_mode", kAsync, kS, kSetPrivacyMode},
    CommandSpec{"translate_transcript", kAsync, kNone, kTranslateTranscript},

    // Hotkeys and text insertion.
    CommandSpec{"begin_hotkey_capture", kAsync, kNone, kNoArgs},
    CommandSpec{"cancel_hotkey_capture", kAsync, kNone, kNoArgs},
    CommandSpec{"capture_insert_target", kSync, kNone, kNoArgs},
    CommandSpec{"get_registered_hotkey_display", kAsync, kNone, kNoArgs},
    CommandSpec{"get_registered_hotkey_state", kAsync, kNone, kTarget},
    CommandSpec{"insert_text", kAsync, kNone, kInsertText},
    CommandSpec{"register_hotkey", kAsync, kNone, kRegisterHotkey},
};

static_assert(kTable.size() == 60);

}  // namespace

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
  return "unknown form";
}

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  // Sixty names: a linear scan is as fast as anything here and keeps the match exact.
  for (const CommandSpec& entry : kTable) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace quillorin::commands
