#pragma once
#include <string_view>

namespace quillorin::core {
/// The build id: eight hex digits of the source commit and the ten-digit build time, joined by "-".
std::string_view build_id();
/// The product version ("1.4.3").
std::string_view app_version();
/// The section of the executable that holds the version, between a zero byte before and after.
inline constexpr std::string_view kVersionSection = ".quillorin.version";
}  // namespace quillorin::core
