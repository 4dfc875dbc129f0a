#pragma once
// The protected value form of a stored credential: "dpapi:" and the standard Base64 text of the
// credential's UTF-8 bytes sealed for the current user. The marker keeps the files' format.

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/protector.h"

namespace quillorin::config {

/// The marker in front of a protected value.
inline constexpr std::string_view kProtectedMarker = "dpapi:";

/// Whether a stored value is in the protected form (else it is plain text).
bool is_protected_form(std::string_view stored);

/// The protected form of a non-empty text; the protector's error text on failure.
core::Result<std::string> protect_key_value(platform::Protector& protector, std::string_view text);

/// The text back from a stored value that begins with the marker; fails for invalid Base64, a
/// refused unprotection, or bytes that are not UTF-8.
core::Result<std::string> unprotect_key_value(platform::Protector& protector, std::string_view stored);

}  // namespace quillorin::config
