#pragma once
// Paths as the pages see them: UTF-8 text, with any byte sequence that is not UTF-8 shown as
// U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillorin::setup {

/// `bytes` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The path's text (lossy_utf8 of its native bytes).
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace quillorin::setup
