#pragma once
// The deterministic clean-up that every rewrite result passes through, and the command-level
// local polish of a raw transcript.

#include <string>
#include <string_view>

#include "core/env.h"
#include "core/regex.h"

namespace quillorin::postprocess {

/// Cleans `candidate` with `reference` (the raw transcript it came from) as the measure: an
/// assistant's reply falls back to the reference, enclosing quotes go, the spoken words
/// "period" and "comma" become marks, doubled marks collapse, words repeated more often than
/// in the reference are dropped, a spoken list becomes numbered lines, a spoken first number
/// may be put in front (language patch level in `env`), and sentence marks get a blank after
/// them. Pure apart from reading `env`; never fails; the result may be empty.
std::string apply_local_polish(std::string_view reference, std::string_view candidate, const core::Env& env);

/// One clean-up step: every match of `rule` replaced. When PCRE2 gives up on a match (a match
/// or depth limit), the step answers `text` as it was given and writes a warn line to standard
/// error, so no step stops silently part of the way.
std::string apply_cleanup_rule(const core::Regex& rule, std::string_view replacement, const std::string& text);

/// The word with every character at either end that is neither alphanumeric nor an apostrophe
/// (U+0027, U+2019) removed, then fully lower-cased; possibly empty ("—" gives "").
std::string normalize_word(std::string_view word);

/// Whether `text` (trimmed and lower-cased here) reads like an assistant's reply rather than a
/// transcript: it starts with an opening such as "sure" or "i can", or holds a phrase such as
/// "how can i help".
bool looks_like_assistant_reply(std::string_view text);

/// The body of the command local_polish_transcript: "" for a blank transcript, otherwise the
/// spoken commands of the trimmed transcript replaced and the result polished against itself.
std::string local_polish_transcript(std::string_view raw_transcript, const core::Env& env);

}  // namespace quillorin::postprocess
