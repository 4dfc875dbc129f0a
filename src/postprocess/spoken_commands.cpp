/*
 * Rewrites spoken formatting commands by running the whole table over one working text, entry
 * after entry. Each entry sees what the earlier ones produced, and the blanks added at both ends
 * let a command match at the very start or end of the text.
 */
#include "postprocess/spoken_commands.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "postprocess/case_mapped_text.h"
#include "postprocess/text_units.h"

namespace quillorin::postprocess {
namespace {

// Order matters because a match takes both of its blanks: in "done period new paragraph next" the
// paragraph entry goes first, leaves no blank after "period", and the later " period " entry no
// longer matches.
constexpr std::array<SpokenCommand, 31> kTable{{
    {" new paragraph ", "\n\n"},
    {" nuevo p\u00e1rrafo ", "\n\n"},
    {" nouveau paragraphe ", "\n\n"},
    {" new line ", "\n\n"},
    {" next line ", "\n"},
    {" nueva l\u00ednea ", "\n"},
    {" nouvelle ligne ", "\n"},
    {" tab ", "\t"},
    {" indent ", "\t"},
    {" period ", ". "},
    {" full stop ", ". "},
    {" punto ", ". "},
    {" comma ", ", "},
    {" coma ", ", "},
    {" virgule ", ", "},
    {" question mark ", "? "},
    {" exclamation point ", "! "},
    {" exclamation mark ", "! "},
    {" exclamation ", "! "},
    {" colon ", ": "},
    {" semicolon ", "; "},
    {" em dash ", " \u2014 "},
    {" ellipsis ", "\u2026 "},
    {" dot dot dot ", "\u2026 "},
    {" open quote ", "\u201c"},
    {" close quote ", "\u201d"},
    {" open paren ", "("},
    {" open parenthesis ", "("},
    {" close paren ", ")"},
    {" close parenthesis ", ")"},
    {" hyphen ", "-"},
}};

}  // namespace

std::span<const SpokenCommand> spoken_command_table() { return kTable; }

std::string replace_spoken_commands(std::string_view text) {
  CaseMappedText working(pad_with_blanks(text));
  for (const SpokenCommand& entry : kTable) {
    // One left-to-right scan of the text as it was before this entry, each match consuming
    // both of its blanks: what the replacement produces is not scanned again.
    working.replace(working.find_all(entry.phrase), entry.replacement);
  }
  return std::string(core::trim(working.text()));
}

}  // namespace quillorin::postprocess
