#pragma once
// The settings record, and the one descriptor table that the readers, the writers and the
// defaults are driven by.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillorin::config {

/// The user's settings: 35 fields in declaration order (the order of every written form and of
/// the array form). A plain value; copied whole, never shared between threads.
struct AppConfig {
  std::string language;
  std::string output_language;
  std::string device;
  bool privacy_mode = false;
  bool share_usage_data = true;
  std::string hotkey;
  std::string hotkey_type;
  std::string hotkey_value;
  std::string toggle_hotkey;
  std::string toggle_hotkey_type;
  std::string toggle_hotkey_value;
  std::string theme_color;
  std::string border_color;
  std::string font_color;
  std::uint8_t tone = 0;
  std::string profanity_mode;
  bool profanity_filter = false;
  std::string docking_behavior;
  std::string viz_color;
  std::uint8_t theme_opacity = 97;
  std::string toggle_color;
  bool start_with_windows = false;
  bool clear_logs_on_start = false;
  bool check_updates_on_startup = true;
  std::string rewrite_model;
  std::string pointer_restore_mode;
  std::string privacy_history_mode;
  std::string privacy_compliance_profile;
  std::string privacy_custom_deepgram_endpoint;
  std::string privacy_customer_endpoint_url;
  std::string privacy_customer_endpoint_auth;
  bool privacy_local_runtime_enabled = true;
  std::string privacy_fallback_mode;
  std::optional<double> bar_x;
  std::optional<double> bar_y;

  bool operator==(const AppConfig&) const = default;
};

/// The JSON kinds of the fields.
enum class FieldKind { Text, Flag, U8, OptFloat };

/// One row of the key table: key, kind, whether a stored object must carry it, where the field
/// lives, and its default (for a required field: its value in the defaults record).
struct FieldDescriptor {
  std::string_view key;
  FieldKind kind;
  bool required;
  std::string AppConfig::*text = nullptr;
  bool AppConfig::*flag = nullptr;
  std::uint8_t AppConfig::*u8 = nullptr;
  std::optional<double> AppConfig::*opt_float = nullptr;
  std::string_view text_default{};
  bool flag_default = false;
  std::uint8_t u8_default = 0;
};

inline constexpr std::size_t kFieldCount = 35;

/// The ordered key list with kinds and defaults (declaration order).
const std::array<FieldDescriptor, kFieldCount>& field_table();

/// Position of `key` in the table (exact, case-sensitive), or -1.
int field_index(std::string_view key);

/// Sets field `d` of `c` to its default.
void apply_field_default(const FieldDescriptor& d, AppConfig& c);

/// The defaults record: every field at its default; `language` "en", `device` empty and
/// `privacy_mode` false.
AppConfig default_app_config();

/// For a member that decides what leaves the machine, sets the value that keeps most there and
/// answers true: `privacy_mode` true, `share_usage_data` false, `privacy_history_mode`
/// "disable_local", `privacy_compliance_profile` "unreadable" (no route chosen: each private
/// run asks). Answers false for every other member and leaves `c` alone.
bool apply_most_private(const FieldDescriptor& d, AppConfig& c);

/// The record for settings that could not be read: the defaults, with every such member at its
/// most private value.
AppConfig most_private_app_config();

}  // namespace quillorin::config
