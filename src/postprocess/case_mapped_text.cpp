#include "postprocess/case_mapped_text.h"

#include <algorithm>
#include <functional>

namespace quillorin::postprocess {
namespace {

constexpr std::size_t kInside = std::string_view::npos;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

CaseMappedText::CaseMappedText(std::string text) : text_(std::move(text)), map_(core::lower_with_map(text_)) {}

// The texts here are mostly blanks and letters and every phrase starts with a blank, so a
// skip-table search beats a scan that stops at every blank.
template <class Searcher>
std::optional<CaseMappedText::Hit> CaseMappedText::find_with(const Searcher& searcher, std::size_t needle_size,
                                                             std::size_t from_lower) const {
  const std::string& lower = map_.lower;
  auto from = lower.begin() + static_cast<std::ptrdiff_t>(std::min(from_lower, lower.size()));
  while (true) {
    auto found = searcher(from, lower.end()).first;
    if (found == lower.end()) return std::nullopt;
    const auto begin = static_cast<std::size_t>(found - lower.begin());
    const std::size_t end = begin + needle_size;
    // A match must cover whole characters of the text, not part of one's lower-case form.
    if (map_.to_original[begin] != kInside && map_.to_original[end] != kInside) {
      return Hit{core::Span{map_.to_original[begin], map_.to_original[end]}, begin, end};
    }
    from = found + 1;
  }
}

std::optional<CaseMappedText::Hit> CaseMappedText::find(std::string_view needle_lower, std::size_t from_lower) const {
  if (needle_lower.empty()) return std::nullopt;
  return find_with(std::boyer_moore_horspool_searcher(needle_lower.begin(), needle_lower.end()), needle_lower.size(),
                   from_lower);
}

std::vector<CaseMappedText::Hit> CaseMappedText::find_all(std::string_view needle_lower) const {
  std::vector<Hit> hits;
  if (needle_lower.empty()) return hits;
  const std::boyer_moore_horspool_searcher searcher(needle_lower.begin(), needle_lower.end());
  for (auto hit = find_with(searcher, needle_lower.size(), 0); hit;
       hit = find_with(searcher, needle_lower.size(), hit->lower_end)) {
    hits.push_back(*hit);
  }
  return hits;
}

void CaseMappedText::replace(const std::vector<Hit>& hits, std::string_view replacement) {
  if (hits.empty()) return;
  std::string& text = spare_text_;
  core::LowerMap& map = spare_map_;
  text.clear();
  map.lower.clear();
  map.to_original.clear();
  text.reserve(text_.size() + hits.size() * replacement.size());
  map.lower.reserve(map_.lower.size() + hits.size() * replacement.size());
  map.to_original.reserve(map_.to_original.size() + hits.size() * replacement.size());

  std::size_t copied = 0;
  std::size_t lower_copied = 0;
  // Unchanged stretches keep their mapping, moved to where they now start.
  auto copy_until = [&](std::size_t original_end, std::size_t lower_end) {
    const std::size_t base = text.size();
    text.append(text_, copied, original_end - copied);
    map.lower.append(map_.lower, lower_copied, lower_end - lower_copied);
    for (std::size_t i = lower_copied; i < lower_end; ++i) {
      std::size_t at = map_.to_original[i];
      map.to_original.push_back(at == kInside ? kInside : at - copied + base);
    }
  };
  for (const Hit& hit : hits) {
    copy_until(hit.original.begin, hit.lower_begin);
    const std::size_t base = text.size();
    text += replacement;
    map.lower += replacement;
    for (std::size_t k = 0; k < replacement.size(); ++k) {
      map.to_original.push_back(is_continuation(replacement[k]) ? kInside : base + k);
    }
    copied = hit.original.end;
    lower_copied = hit.lower_end;
  }
  copy_until(text_.size(), map_.lower.size());
  map.to_original.push_back(text.size());
  std::swap(text_, text);
  std::swap(map_, map);
}

std::size_t CaseMappedText::back_scalars(std::size_t lower_pos, std::size_t scalars) const {
  std::size_t pos = lower_pos;
  for (std::size_t seen = 0; pos > 0 && seen < scalars;) {
    --pos;
    if (map_.to_original[pos] != kInside) ++seen;
  }
  return pos;
}

}  // namespace quillorin::postprocess
