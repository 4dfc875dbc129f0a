#pragma once
// The environment variables through which the stored settings reach the services: config
// exports each after every load and save (its table pairs each with the member it carries), and
// the services read them. One spelling each, here.

#include <string_view>

namespace quillorin::core {

inline constexpr std::string_view kRewriteModelVar = "QUILLORIN_REWRITE_MODEL";
inline constexpr std::string_view kInputLanguageVar = "QUILLORIN_INPUT_LANGUAGE";
inline constexpr std::string_view kOutputLanguageVar = "QUILLORIN_OUTPUT_LANGUAGE";
inline constexpr std::string_view kPrivacyModeVar = "QUILLORIN_PRIVACY_MODE";
inline constexpr std::string_view kPointerRestoreModeVar = "QUILLORIN_POINTER_RESTORE_MODE";
inline constexpr std::string_view kPrivacyHistoryModeVar = "QUILLORIN_PRIVACY_HISTORY_MODE";
inline constexpr std::string_view kPrivacyComplianceProfileVar = "QUILLORIN_PRIVACY_COMPLIANCE_PROFILE";
inline constexpr std::string_view kPrivacyCustomDeepgramEndpointVar = "QUILLORIN_PRIVACY_CUSTOM_DEEPGRAM_ENDPOINT";
inline constexpr std::string_view kPrivacyCustomerEndpointUrlVar = "QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL";
inline constexpr std::string_view kPrivacyCustomerEndpointAuthVar = "QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH";
inline constexpr std::string_view kPrivacyLocalRuntimeEnabledVar = "QUILLORIN_PRIVACY_LOCAL_RUNTIME_ENABLED";
inline constexpr std::string_view kPrivacyFallbackModeVar = "QUILLORIN_PRIVACY_FALLBACK_MODE";

/// The compliance profile of settings whose stored profile could not be read: no route is chosen,
/// so in privacy mode every run asks whether to use the cloud once, as for an unavailable private
/// route. config writes it; the speech routes read it.
inline constexpr std::string_view kUnreadableComplianceProfile = "unreadable";

}  // namespace quillorin::core
