#pragma once
// Usage statistics computed on demand from the dictation history; nothing is stored.
// Threads: pure functions, plus get_usage_stats reading history.txt (main thread).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"
#include "history/history.h"

namespace quillorin::history {

struct UsageStats {
  std::uint64_t total_words = 0;
  std::uint64_t keystrokes = 0;
  /// Mean of the per-entry words per minute over entries with a duration > 0 and a word.
  std::optional<double> avg_wpm;
  std::uint64_t unique_days = 0;
  bool operator==(const UsageStats&) const = default;
};

/// {"total_words","keystrokes","avg_wpm" (number or null),"unique_days"}.
core::Json to_json(const UsageStats& stats);
/// Maximal runs of characters without the Unicode White_Space property.
std::uint64_t count_words(std::string_view text);
/// One pass over the entries; days keyed by the first ten bytes of each timestamp.
UsageStats compute_usage_stats(const std::vector<HistoryEntry>& entries);
/// compute_usage_stats over load_history; load_history's error text unchanged.
core::Result<UsageStats> get_usage_stats(framework::App& app);

}  // namespace quillorin::history
