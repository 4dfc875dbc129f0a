#pragma once
// A text with its full lower-case mapping, for case-insensitive phrase replacement.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace quillorin::postprocess {

/// Keeps a text and its lower-case map in step while matched stretches are replaced, so that
/// a run of replacements lower-cases the text once instead of once per change. Replacement
/// texts must be their own lower case (punctuation and white space are).
/// Not thread-safe; a value type used inside one call.
class CaseMappedText {
 public:
  /// A match: the stretch of the text and of its lower-case form.
  struct Hit {
    core::Span original;
    std::size_t lower_begin = 0;
    std::size_t lower_end = 0;
  };

  explicit CaseMappedText(std::string text);

  const std::string& text() const { return text_; }
  std::string take_text() && { return std::move(text_); }

  /// The first stretch at or after lower-case offset `from_lower` whose lower-case form is
  /// `needle_lower` (not empty) and that covers whole characters.
  std::optional<Hit> find(std::string_view needle_lower, std::size_t from_lower = 0) const;
  /// Every such stretch, left to right, not overlapping.
  std::vector<Hit> find_all(std::string_view needle_lower) const;
  /// Replaces each hit (in text order, not overlapping) by `replacement`.
  void replace(const std::vector<Hit>& hits, std::string_view replacement);

 private:
  std::string text_;
  core::LowerMap map_;
  // Buffers of the previous replacement, reused by the next.
  std::string spare_text_;
  core::LowerMap spare_map_;
};

}  // namespace quillorin::postprocess
