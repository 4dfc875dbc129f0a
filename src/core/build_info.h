#pragma once
#include <string_view>

namespace quillorin::core {
/// The build id: eight hex digits of the source commit and the ten-digit build time, joined by "-".
std::string_view build_id();
/// The product version ("1.4.3").
std::string_view app_version();
}  // namespace quillorin::core
