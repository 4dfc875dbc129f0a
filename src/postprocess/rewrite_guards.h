#pragma once
// Checks that decide whether a language model's rewrite may replace what the user said.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillorin::postprocess {

/// The rejection reasons, returned unchanged to the rewrite run.
inline constexpr std::string_view kRejectedEmptyOutput = "rewrite_rejected_empty_output";
inline constexpr std::string_view kRejectedAssistantReply = "rewrite_rejected_assistant_reply";
inline constexpr std::string_view kRejectedGeneratedList = "rewrite_rejected_generated_list";
inline constexpr std::string_view kRejectedAssistantStructure = "rewrite_rejected_assistant_structure";
inline constexpr std::string_view kRejectedNonDerivative = "rewrite_rejected_non_derivative";

/// nullopt when `output` (the polished model text) may replace `raw` (the transcript sent to
/// the model), otherwise the first reason that applies, in this order: empty, assistant reply,
/// a list the raw text did not ask for, an explanation of labelled lines, too many words the
/// speaker never said. Pure; never fails.
std::optional<std::string_view> guard_rewrite_output(std::string_view raw, std::string_view output);

/// How many lines start, after optional white space, with "-", "*" or "•" and white space, or
/// with a decimal number, a full stop and white space.
std::size_t count_list_item_lines(std::string_view text);

/// Whether `raw` asks for a list ("bullet list", "numbered list", ...), enumerates at least
/// three markers ("first ... second ... third", "a ... a ... a"), already has two written list
/// lines, or has at least three short non-empty lines.
bool raw_has_list_intent(std::string_view raw);

}  // namespace quillorin::postprocess
