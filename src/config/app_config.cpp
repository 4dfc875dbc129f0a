#include "config/app_config.h"

#include "core/setting_vars.h"

namespace quillorin::config {

namespace {

constexpr FieldDescriptor text(std::string_view key, std::string AppConfig::*m, std::string_view def,
                               bool required = false) {
  FieldDescriptor d{key, FieldKind::Text, required};
  d.text = m;
  d.text_default = def;
  return d;
}

constexpr FieldDescriptor flag(std::string_view key, bool AppConfig::*m, bool def, bool required = false) {
  FieldDescriptor d{key, FieldKind::Flag, required};
  d.flag = m;
  d.flag_default = def;
  return d;
}

constexpr FieldDescriptor u8(std::string_view key, std::uint8_t AppConfig::*m, std::uint8_t def) {
  FieldDescriptor d{key, FieldKind::U8, false};
  d.u8 = m;
  d.u8_default = def;
  return d;
}

constexpr FieldDescriptor opt_float(std::string_view key, std::optional<double> AppConfig::*m) {
  FieldDescriptor d{key, FieldKind::OptFloat, false};
  d.opt_float = m;
  return d;
}

constexpr bool kRequired = true;

constexpr std::array<FieldDescriptor, kFieldCount> kTable{
    text("language", &AppConfig::language, "en", kRequired),
    text("output_language", &AppConfig::output_language, "en"),
    text("device", &AppConfig::device, "", kRequired),
    flag("privacy_mode", &AppConfig::privacy_mode, false, kRequired),
    flag("share_usage_data", &AppConfig::share_usage_data, true),
    text("hotkey", &AppConfig::hotkey, "Ctrl + Shift"),
    text("hotkey_type", &AppConfig::hotkey_type, "keyboard"),
    text("hotkey_value", &AppConfig::hotkey_value, "Ctrl + Shift"),
    text("toggle_hotkey", &AppConfig::toggle_hotkey, ""),
    text("toggle_hotkey_type", &AppConfig::toggle_hotkey_type, "keyboard"),
    text("toggle_hotkey_value", &AppConfig::toggle_hotkey_value, ""),
    text("theme_color", &AppConfig::theme_color, "#404040"),
    text("border_color", &AppConfig::border_color, "#bababa"),
    text("font_color", &AppConfig::font_color, "#ffffff"),
    u8("tone", &AppConfig::tone, 0),
    text("profanity_mode", &AppConfig::profanity_mode, "off"),
    flag("profanity_filter", &AppConfig::profanity_filter, false),
    text("docking_behavior", &AppConfig::docking_behavior, "docked"),
    text("viz_color", &AppConfig::viz_color, "#64beff"),
    u8("theme_opacity", &AppConfig::theme_opacity, 97),
    text("toggle_color", &AppConfig::toggle_color, ""),
    flag("start_with_windows", &AppConfig::start_with_windows, false),
    flag("clear_logs_on_start", &AppConfig::clear_logs_on_start, false),
    flag("check_updates_on_startup", &AppConfig::check_updates_on_startup, true),
    text("rewrite_model", &AppConfig::rewrite_model, "gpt-6-luna"),
    text("pointer_restore_mode", &AppConfig::pointer_restore_mode, "minimal"),
    text("privacy_history_mode", &AppConfig::privacy_history_mode, "keep_local"),
    text("privacy_compliance_profile", &AppConfig::privacy_compliance_profile, "us_standard"),
    text("privacy_custom_deepgram_endpoint", &AppConfig::privacy_custom_deepgram_endpoint, ""),
    text("privacy_customer_endpoint_url", &AppConfig::privacy_customer_endpoint_url, ""),
    text("privacy_customer_endpoint_auth", &AppConfig::privacy_customer_endpoint_auth, ""),
    flag("privacy_local_runtime_enabled", &AppConfig::privacy_local_runtime_enabled, true),
    text("privacy_fallback_mode", &AppConfig::privacy_fallback_mode, "per_run_prompt"),
    opt_float("bar_x", &AppConfig::bar_x),
    opt_float("bar_y", &AppConfig::bar_y),
};

}  // namespace

const std::array<FieldDescriptor, kFieldCount>& field_table() { return kTable; }

int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

void apply_field_default(const FieldDescriptor& d, AppConfig& c) {
  switch (d.kind) {
    case FieldKind::Text: c.*d.text = std::string(d.text_default); return;
    case FieldKind::Flag: c.*d.flag = d.flag_default; return;
    case FieldKind::U8: c.*d.u8 = d.u8_default; return;
    case FieldKind::OptFloat: (c.*d.opt_float).reset(); return;
  }
}

AppConfig default_app_config() {
  AppConfig c;
  for (const auto& d : kTable) apply_field_default(d, c);
  return c;
}

bool apply_most_private(const FieldDescriptor& d, AppConfig& c) {
  if (d.flag == &AppConfig::privacy_mode) {
    c.privacy_mode = true;
  } else if (d.flag == &AppConfig::share_usage_data) {
    c.share_usage_data = false;
  } else if (d.text == &AppConfig::privacy_history_mode) {
    c.privacy_history_mode = "disable_local";
  } else if (d.text == &AppConfig::privacy_compliance_profile) {
    c.privacy_compliance_profile = std::string(core::kUnreadableComplianceProfile);
  } else {
    return false;
  }
  return true;
}

AppConfig most_private_app_config() {
  AppConfig c = default_app_config();
  for (const auto& d : kTable) apply_most_private(d, c);
  return c;
}

}  // namespace quillorin::config
