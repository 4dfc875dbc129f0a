/*
 * Finds phrases by searching the lower-case form of a text, and replaces them in the text and that
 * form together. The map's to_original ties each lower-case offset to an offset in the text, with
 * one extra entry for the end. find and find_all return hits with offsets in both forms, and
 * replace rebuilds everything from them, so hits found before a non-empty replace no longer apply
 * after it.
 */
#include "postprocess/case_mapped_text.h"

#include <string.h>

#include <algorithm>

namespace quillorin::postprocess {
namespace {

// Marks a lower-case offset that falls inside a character and so has no position of its own in the
// text.
constexpr std::size_t kInside = std::string_view::npos;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

CaseMappedText::CaseMappedText(std::string text) : text_(std::move(text)), map_(core::lower_with_map(text_)) {}

std::optional<CaseMappedText::Hit> CaseMappedText::find(std::string_view needle_lower, std::size_t from_lower) const {
  if (needle_lower.empty()) return std::nullopt;
  const std::string& lower = map_.lower;
  std::size_t from = std::min(from_lower, lower.size());
  while (true) {
    // glibc's memmem skips ahead on short needles; a plain find stops at every blank, and every
    // phrase here starts with one.
    const void* found = ::memmem(lower.data() + from, lower.size() - from, needle_lower.data(), needle_lower.size());
    if (found == nullptr) return std::nullopt;
    const auto begin = static_cast<std::size_t>(static_cast<const char*>(found) - lower.data());
    const std::size_t end = begin + needle_lower.size();
    // A match must cover whole characters of the text, not part of one's lower-case form.
    if (map_.to_original[begin] != kInside && map_.to_original[end] != kInside) {
      return Hit{core::Span{map_.to_original[begin], map_.to_original[end]}, begin, end};
    }
    // Moves on by one byte, not by the needle's length, so a valid match overlapping the rejected
    // one is still found.
    from = begin + 1;
  }
}

std::vector<CaseMappedText::Hit> CaseMappedText::find_all(std::string_view needle_lower) const {
  std::vector<Hit> hits;
  for (auto hit = find(needle_lower); hit; hit = find(needle_lower, hit->lower_end)) hits.push_back(*hit);
  return hits;
}

void CaseMappedText::replace(const std::vector<Hit>& hits, std::string_view replacement) {
  if (hits.empty()) return;
  std::string& text = spare_text_;
  core::LowerMap& map = spare_map_;
  // Clearing normally keeps the capacity, so repeated replacements can avoid new allocations.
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
    // If a hit at 5 to 10 became two bytes, base is 7 and copied is 10: delta wraps to minus 3,
    // and offset 12 correctly maps to 9.
    const std::size_t delta = base - copied;  // modular: the stretch may move either way
    const std::size_t count = lower_end - lower_copied;
    const std::size_t out_at = map.to_original.size();
    map.to_original.resize(out_at + count);
    const std::size_t* in = map_.to_original.data() + lower_copied;
    std::size_t* out = map.to_original.data() + out_at;
    // The marker must not be shifted, or it would pass for a real offset.
    for (std::size_t i = 0; i < count; ++i) out[i] = in[i] == kInside ? kInside : in[i] + delta;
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
  // The stretches copy one entry per lower-case byte, without the end entry. find reads that entry
  // when a match reaches the end of the text.
  map.to_original.push_back(text.size());
  std::swap(text_, text);
  std::swap(map_, map);
}

}  // namespace quillorin::postprocess
