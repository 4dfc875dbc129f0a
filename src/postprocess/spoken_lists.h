#pragma once
// Spoken numbered lists ("one eggs two milk three bread") and the number a speaker put in
// front of a single item. Number words are English.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace quillorin::postprocess {

/// The variable that switches the first-item numbering on (1 to 255) or off (0).
inline constexpr std::string_view kLangPatchLevelVar = "QUILLORIN_LANG_PATCH_LEVEL";

/// One item of a detected list.
struct ListItem {
  std::uint32_t number = 0;
  std::string text;
};

/// The value of a number word ("one" to "eighteen", ASCII case ignored) or of an ASCII decimal
/// with one optional leading "+" that fits in 32 bits; nullopt otherwise.
std::optional<std::uint32_t> parse_number_word(std::string_view token);

/// A spoken list of at least three items counted from 1, or nullopt. Tokens are the runs of
/// ASCII letters, digits and apostrophes; every other character only separates them.
std::optional<std::vector<ListItem>> detect_spoken_list(std::string_view text);

/// One "N. text" line per item.
std::vector<std::string> format_list_items(const std::vector<ListItem>& items);

/// The language patch level from `value` as the variable holds it: trimmed, an unsigned 8-bit
/// decimal with an optional "+"; anything else (missing included) is 0.
std::uint8_t parse_lang_patch_level(const std::optional<std::string>& value);
/// The language patch level read from `env` now.
std::uint8_t lang_patch_level(const core::Env& env);

/// While the language patch level is not 0: when `reference` begins with a spoken or written
/// number from 1 to 99 followed by more words, puts "N. " in front of `text` (replacing the
/// same number at its start); otherwise, and when `text` already starts with "N. ", returns
/// `text` unchanged.
std::string number_first_item(std::string_view reference, std::string text, const core::Env& env);

}  // namespace quillorin::postprocess
