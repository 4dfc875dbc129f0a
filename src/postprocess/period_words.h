#pragma once
// The spoken word "period" left in a text, turned into a full stop.

#include <string>
#include <string_view>

namespace quillorin::postprocess {

/// Pads `trimmed` with one blank at each end, then for each of ", period.", ", period",
/// " period.", " period", "period." and "period" in turn replaces the first occurrence by "."
/// (case ignored by the full lower-case mapping, the matched stretch of the text replaced)
/// until none is left. No word edge is asked for: "periodic" gives ".ic". The result keeps
/// its padding.
std::string replace_period_words(std::string_view trimmed);

}  // namespace quillorin::postprocess
