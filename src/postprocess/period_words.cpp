#include "postprocess/period_words.h"

#include <array>

#include "postprocess/case_mapped_text.h"
#include "postprocess/text_units.h"

namespace quillorin::postprocess {
namespace {

// Longest first, so that the comma and full stop around a spoken "period" go with it.
constexpr std::array<std::string_view, 6> kPeriodWords{", period.", ", period", " period.",
                                                       " period",   "period.",  "period"};

}  // namespace

std::string replace_period_words(std::string_view trimmed) {
  CaseMappedText text(pad_with_blanks(trimmed));
  // Replacing the first occurrence and searching again from the start gives the same text as
  // replacing every occurrence of a left-to-right scan and scanning again: an inserted "." can
  // only complete a new occurrence that ends at it (no pattern has a "." elsewhere, and none
  // overlaps itself), such an occurrence lies between that "." and the one before it, and so
  // the chains started by different matches never meet. One pass per round instead of one
  // per match keeps long texts linear.
  for (std::string_view pattern : kPeriodWords) {
    for (auto hits = text.find_all(pattern); !hits.empty(); hits = text.find_all(pattern)) text.replace(hits, ".");
  }
  return std::move(text).take_text();
}

}  // namespace quillorin::postprocess
