/*
 * Brings the closed-set members of a settings record to known values, then copies twelve settings
 * into environment variables. Closed sets are matched after trimming and without regard to ASCII
 * case, and text that matches nothing takes a fixed fallback. The order of calls matters:
 * unknown_privacy_values has to see the record before normalize_settings, which replaces the very
 * texts it reports, and the export comes last so that the variables carry normalised values. The
 * tables are constants, so the only state changed is the caller's record and environment.
 */
#include "config/normalize.h"

#include <algorithm>

#include "core/setting_vars.h"
#include "core/text.h"

namespace quillorin::config {

namespace {

// The size is written out: a list longer than 65 does not compile, but a shorter one would leave
// empty entries at the end, and blank input would then match one of those instead of becoming
// "en".
constexpr std::array<std::string_view, 65> kLanguageCodes{
    // Automatic.
    "auto",
    // Common.
    "en",
    "es",
    "fr",
    "de",
    "pt",
    "it",
    "nl",
    "ja",
    "zh",
    "ko",
    "hi",
    "ru",
    // Europe.
    "hy",
    "be",
    "bs",
    "bg",
    "ca",
    "hr",
    "cs",
    "da",
    "et",
    "fi",
    "gl",
    "ka",
    "el",
    "hu",
    "lv",
    "lt",
    "mk",
    "no",
    "pl",
    "ro",
    "sr",
    "sk",
    "sl",
    "sv",
    "uk",
    // Asia-Pacific.
    "as",
    "bn",
    "zh-HK",
    "zh-TW",
    "gu",
    "id",
    "kn",
    "kk",
    "ms",
    "mr",
    "mn",
    "ne",
    "pa",
    "tl",
    "ta",
    "te",
    "th",
    "ur",
    "vi",
    // Middle East & Africa.
    "af",
    "ar",
    "he",
    "ps",
    "fa",
    "tr",
    "xh",
    "zu",
};

// The trimmed, ASCII-lower-cased value, for comparing with a table.
std::string folded(std::string_view value) { return core::ascii_lower(core::trim(value)); }

// `value` when it is one of `accepted` (after folding), else `fallback`.
template <std::size_t N>
std::string closed_set(std::string_view value, const std::array<std::string_view, N>& accepted,
                       std::string_view fallback) {
  // The folded text itself is returned, so an accepted entry has to be lower case; one with a
  // capital could never match.
  std::string f = folded(value);
  for (std::string_view a : accepted) {
    if (f == a) return f;
  }
  return std::string(fallback);
}

}  // namespace

const std::array<std::string_view, 65>& language_codes() { return kLanguageCodes; }

std::string normalize_input_language(std::string_view value) {
  std::string_view t = core::trim(value);
  // Compares without folding the input because two codes hold capitals: " ZH-hk " finds "zh-HK"
  // and comes back in that spelling.
  for (std::string_view code : kLanguageCodes) {
    if (core::ascii_iequals(t, code)) return std::string(code);
  }
  return "en";
}

std::string normalize_output_language(std::string_view value) {
  // Unknown text is already "en" here, so only a real "auto" is left to replace.
  std::string code = normalize_input_language(value);
  return code == "auto" ? "en" : code;
}

std::string normalize_rewrite_model_setting(std::string_view value) {
  std::string f = folded(value);
  if (f == "gpt-5-nano" || f == "gpt-4.1-nano" || f == "gpt-5.4-mini") return f;
  // A known name that is replaced rather than kept: " GPT-5-Mini " is stored as "gpt-5.4-mini".
  // The final fallback also covers "gpt-6-luna" itself, which therefore needs no test.
  if (f == "gpt-5-mini") return "gpt-5.4-mini";
  return "gpt-6-luna";
}

std::string normalize_pointer_restore_mode(std::string_view value) {
  // "minimal" is not listed because the fallback gives the same result.
  return closed_set(value, std::array<std::string_view, 1>{"strict"}, "minimal");
}

namespace {

// The privacy members' value sets. A value outside its set is as unreadable as one of a wrong
// type: it takes the most private value, never the least private one.
constexpr std::array<std::string_view, 2> kHistoryModes{"disable_local", "keep_local"};
// The unreadable marker belongs to the set because a save can store it: a later load then accepts
// it as known text instead of reporting it and setting the file aside again.
constexpr std::array<std::string_view, 7> kComplianceProfiles{"us_standard",
                                                              "custom",
                                                              "eu_residency",
                                                              "us_compliance",
                                                              "local_runtime",
                                                              "customer_endpoint",
                                                              core::kUnreadableComplianceProfile};

}  // namespace

std::string normalize_privacy_history_mode(std::string_view value) {
  return closed_set(value, kHistoryModes, "disable_local");
}

std::string normalize_compliance_profile(std::string_view value) {
  return closed_set(value, kComplianceProfiles, core::kUnreadableComplianceProfile);
}

// Compares each normalised value with the merely folded one, which differ only when the fallback
// stepped in. " Keep_Local " gives "keep_local" on both sides and passes; "cloud" gives
// "disable_local" against "cloud" and is reported. load_config looks the returned keys up in the
// field table, so they must stay spelled as they are there.
std::vector<std::string> unknown_privacy_values(const AppConfig& c) {
  std::vector<std::string> out;
  if (normalize_privacy_history_mode(c.privacy_history_mode) != folded(c.privacy_history_mode))
    out.emplace_back("privacy_history_mode");
  if (normalize_compliance_profile(c.privacy_compliance_profile) != folded(c.privacy_compliance_profile))
    out.emplace_back("privacy_compliance_profile");
  return out;
}

std::string normalize_privacy_fallback_mode(std::string_view value) {
  return closed_set(value, std::array<std::string_view, 1>{"per_run_prompt"}, "per_run_prompt");
}

// Works in place, and a second run with the same `for_save` changes nothing more. Opacity is held
// to 35 through 100, so 20 becomes 35 and 120 becomes 100.
void normalize_settings(AppConfig& c, bool for_save) {
  // 1. Profanity: load keeps a known mode exactly as stored; save stores it lower-cased.
  std::string_view t = core::trim(c.profanity_mode);
  // A separate copy, because `t` is a view into the member that the branches below overwrite.
  std::string known = core::ascii_lower(t);
  bool is_known = known == "on" || known == "off" || known == "mod";
  if (for_save) {
    c.profanity_mode = is_known ? known : "off";
  } else if (t.empty()) {
    // Only here does the stored flag decide anything: with a blank mode on load, true gives "on"
    // and false "off". A save turns a blank mode into "off" whatever the flag says.
    c.profanity_mode = c.profanity_filter ? "on" : "off";
  } else if (!is_known) {
    c.profanity_mode = "off";
  }
  c.profanity_filter = c.profanity_mode == "on";
  // 2, 3. Languages.
  c.language = normalize_input_language(c.language);
  c.output_language = normalize_output_language(c.output_language);
  // 4. Opacity.
  c.theme_opacity = std::clamp<std::uint8_t>(c.theme_opacity, 35, 100);
  // 5 to 8.
  c.rewrite_model = normalize_rewrite_model_setting(c.rewrite_model);
  c.pointer_restore_mode = normalize_pointer_restore_mode(c.pointer_restore_mode);
  c.privacy_history_mode = normalize_privacy_history_mode(c.privacy_history_mode);
  c.privacy_compliance_profile = normalize_compliance_profile(c.privacy_compliance_profile);
  // 9. Endpoints: trimmed only.
  c.privacy_custom_deepgram_endpoint = std::string(core::trim(c.privacy_custom_deepgram_endpoint));
  // The trimmed view points into the member being assigned, so a new string is built from it
  // first.
  c.privacy_customer_endpoint_url = std::string(core::trim(c.privacy_customer_endpoint_url));
  // save_config tests the credential for emptiness after this step, so one made only of blanks
  // counts as empty there, and a stored credential that cannot be opened is kept.
  c.privacy_customer_endpoint_auth = std::string(core::trim(c.privacy_customer_endpoint_auth));
  // 10.
  c.privacy_fallback_mode = normalize_privacy_fallback_mode(c.privacy_fallback_mode);
}

namespace {

// Each exported setting: its variable and the member it carries (text as it is, a flag as "1" or
// "0"), in the order of export.
struct ExportedSetting {
  std::string_view variable;
  // Exactly one of the two member pointers is set in a row. The export tests `text` and otherwise
  // follows `flag` unchecked, so a row with neither would follow a null member pointer.
  std::string AppConfig::*text = nullptr;
  bool AppConfig::*flag = nullptr;
};

constexpr std::array<ExportedSetting, 12> kExportedSettings{{
    {core::kRewriteModelVar, &AppConfig::rewrite_model},
    {core::kInputLanguageVar, &AppConfig::language},
    {core::kOutputLanguageVar, &AppConfig::output_language},
    {core::kPrivacyModeVar, nullptr, &AppConfig::privacy_mode},
    {core::kPointerRestoreModeVar, &AppConfig::pointer_restore_mode},
    {core::kPrivacyHistoryModeVar, &AppConfig::privacy_history_mode},
    {core::kPrivacyComplianceProfileVar, &AppConfig::privacy_compliance_profile},
    {core::kPrivacyCustomDeepgramEndpointVar, &AppConfig::privacy_custom_deepgram_endpoint},
    {core::kPrivacyCustomerEndpointUrlVar, &AppConfig::privacy_customer_endpoint_url},
    {core::kPrivacyCustomerEndpointAuthVar, &AppConfig::privacy_customer_endpoint_auth},
    {core::kPrivacyLocalRuntimeEnabledVar, nullptr, &AppConfig::privacy_local_runtime_enabled},
    {core::kPrivacyFallbackModeVar, &AppConfig::privacy_fallback_mode},
}};

// Derived from the table at compile time, so the names cannot drift from the order of export.
constexpr std::array<std::string_view, kExportedSettings.size()> kExportedNames = [] {
  std::array<std::string_view, kExportedSettings.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kExportedSettings[i].variable;
  return out;
}();

}  // namespace

// The span views a constant with static storage, so callers may keep it.
std::span<const std::string_view> exported_variable_names() { return kExportedNames; }

void export_settings_to_env(const AppConfig& c, core::Env& env) {
  for (const ExportedSetting& s : kExportedSettings) {
    if (s.text != nullptr)
      env.set(s.variable, c.*s.text);
    else
      env.set(s.variable, c.*s.flag ? "1" : "0");
  }
}

}  // namespace quillorin::config
