#pragma once
// Words of a text, as the polish and the guards count them (lines: core::split_lines).

#include <string>
#include <string_view>
#include <vector>

namespace quillorin::postprocess {

/// One blank, `text`, one blank: phrases that must stand between blanks then also match at
/// either end.
std::string pad_with_blanks(std::string_view text);

/// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace quillorin::postprocess
