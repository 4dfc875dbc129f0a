#pragma once
// The one capability of the pages: which windows may call which framework operations, and
// which addresses the opener accepts. Data, checked before any framework operation runs.

#include <span>
#include <string_view>

namespace quillorin::framework {

/// The windows the capability is granted to (the bar and the four dialog windows).
std::span<const std::string_view> capability_window_labels();

/// Whether a page in the window `window_label` may call `operation` of `plugin` (for example
/// "window", "set_position"). Both are compared exactly.
bool capability_allows(std::string_view window_label, std::string_view plugin, std::string_view operation);

/// Whether the opener may open `url`: it must match "http://*", "https://*", "mailto:*" or
/// "tel:*" (the scheme compared without regard to ASCII case, as URL schemes are).
bool opener_scope_allows(std::string_view url);

}  // namespace quillorin::framework
