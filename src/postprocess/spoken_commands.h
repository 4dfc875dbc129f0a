#pragma once
// Spoken formatting commands ("new line", "comma", "open quote", ...) in English, Spanish and
// French, turned into the characters they name.

#include <span>
#include <string>
#include <string_view>

namespace quillorin::postprocess {

/// One entry of the command table: a lower-case phrase with one blank on each side of its
/// words, and what it becomes.
struct SpokenCommand {
  std::string_view phrase;
  std::string_view replacement;
};

/// The 31 commands in the order they are applied; the order decides what happens to commands
/// that follow one another.
std::span<const SpokenCommand> spoken_command_table();

/// Replaces every spoken command in `text` (which callers have already trimmed). A phrase
/// matches only between blanks, ignoring case by the full lower-case mapping; the matched span
/// of the text, both blanks included, gives way to the replacement, and text a replacement
/// produced is not scanned again by the same entry. The result is trimmed. Pure; never fails.
std::string replace_spoken_commands(std::string_view text);

}  // namespace quillorin::postprocess
