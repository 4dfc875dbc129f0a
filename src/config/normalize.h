#pragma once
// Settings normalisation (closed value sets, opacity clamp, trimmed endpoints, the profanity
// flag) and the export of twelve settings to QUILLORIN_* variables.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "core/env.h"

namespace quillorin::config {

/// The language table the pages offer: "auto" first, then the 64 language codes, in the pages'
/// order. The input set is all 65; the output set is the 64 without "auto".
const std::array<std::string_view, 65>& language_codes();

/// Trimmed, then looked up ignoring ASCII letter case in the language table; the table's own
/// spelling ("zh-HK", "hi") for a match, else "en".
std::string normalize_input_language(std::string_view value);
/// The input rule, then "auto" becomes "en".
std::string normalize_output_language(std::string_view value);
/// One of "gpt-6-luna", "gpt-5-nano", "gpt-4.1-nano", "gpt-5.4-mini" ("gpt-5-mini" becomes
/// "gpt-5.4-mini"; anything else "gpt-6-luna").
std::string normalize_rewrite_model_setting(std::string_view value);
/// "strict" or "minimal".
std::string normalize_pointer_restore_mode(std::string_view value);
/// "keep_local", else "disable_local": a value outside the set cannot be read, so it takes the
/// most private one.
std::string normalize_privacy_history_mode(std::string_view value);
/// "us_standard", "custom", "eu_residency", "us_compliance", "local_runtime",
/// "customer_endpoint", else "unreadable" (core::kUnreadableComplianceProfile: no route chosen,
/// each private run asks).
std::string normalize_compliance_profile(std::string_view value);
/// The keys of the privacy members (history mode, compliance profile) whose text names no value
/// of their set even after trimming and ASCII case folding, in declaration order.
std::vector<std::string> unknown_privacy_values(const AppConfig& config);
/// Always "per_run_prompt".
std::string normalize_privacy_fallback_mode(std::string_view value);

/// The ten steps in order, in place. `for_save` changes only the profanity step.
void normalize_settings(AppConfig& config, bool for_save);

/// The names of the exported variables, in the order of export.
std::span<const std::string_view> exported_variable_names();

/// Sets the twelve variables from a normalised record, one after the other, in that order.
void export_settings_to_env(const AppConfig& config, core::Env& env);

}  // namespace quillorin::config
