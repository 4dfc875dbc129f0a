#pragma once
// The vendor's relay: where speech and rewrite requests go when the user has no key of their own.

#include <string>
#include <string_view>

#include "core/env.h"

namespace quillorin::core {

/// The relay's address; only the process environment names it.
inline constexpr std::string_view kRelayUrlVar = "QUILLORIN_RELAY_URL";

/// The built-in relay base (https, no path, no trailing "/").
inline constexpr std::string_view kBuiltInRelayBase = "https://relay.quillorin.app";

/// QUILLORIN_RELAY_URL trimmed, with every trailing "/" removed; the built-in base when that
/// leaves nothing (unset, blank, only slashes, or not valid UTF-8). Read afresh on every call.
std::string relay_base_url(const Env& env);

/// Whether QUILLORIN_RELAY_DISABLED, trimmed, is exactly "1" (the user switched the relay off).
bool relay_disabled(const Env& env);

}  // namespace quillorin::core
