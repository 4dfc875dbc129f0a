#pragma once
// Lines and words of a text, as the polish and the guards count them.

#include <string>
#include <string_view>
#include <vector>

namespace quillorin::postprocess {

/// The pieces between line feeds. A carriage return right before a line feed belongs to the
/// line break; a line feed at the very end starts no further, empty line; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

/// One blank, `text`, one blank: phrases that must stand between blanks then also match at
/// either end.
std::string pad_with_blanks(std::string_view text);

/// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace quillorin::postprocess
