#pragma once
// UTF-16LE byte data, as Windows-shaped stores keep text, to and from UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillorin::core {

/// The text of UTF-16LE bytes: an odd last byte is ignored, an unpaired surrogate becomes
/// U+FFFD, and NUL code units stay as U+0000.
std::string utf8_from_utf16le(std::span<const std::uint8_t> data);

/// The UTF-16LE bytes of valid UTF-8 text, without a terminator.
std::vector<std::uint8_t> utf16le_from_utf8(std::string_view text);

}  // namespace quillorin::core
