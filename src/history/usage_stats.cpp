#include "history/usage_stats.h"

#include <cstdint>
#include <set>
#include <string>

#include "core/json_record.h"
#include "core/text.h"

namespace quillorin::history {

core::Json to_json(const UsageStats& stats) {
  return core::record_json(
      stats, core::field("total_words", &UsageStats::total_words), core::field("keystrokes", &UsageStats::keystrokes),
      core::field("avg_wpm", &UsageStats::avg_wpm), core::field("unique_days", &UsageStats::unique_days));
}

std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    bool space = core::is_white_space(core::next_scalar(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

UsageStats compute_usage_stats(const std::vector<HistoryEntry>& entries) {
  UsageStats stats;
  // Raw bytes as the key: a hand-made timestamp may cut a character at byte ten, and such an
  // entry still counts as a day of its own.
  std::set<std::string, std::less<>> days;
  double speed_sum = 0.0;
  std::uint64_t speed_count = 0;
  for (const auto& e : entries) {
    std::uint64_t words = count_words(e.text);
    stats.total_words += words;
    // Hand-made files can hold huge counts; the sum stops at the largest value instead of wrapping.
    stats.keystrokes = e.keystrokes > UINT64_MAX - stats.keystrokes ? UINT64_MAX : stats.keystrokes + e.keystrokes;
    if (e.timestamp.size() >= 10) days.emplace(e.timestamp.substr(0, 10));
    if (e.duration_ms && *e.duration_ms > 0 && words > 0) {
      double minutes = static_cast<double>(*e.duration_ms) / 60000.0;
      speed_sum += static_cast<double>(words) / minutes;
      ++speed_count;
    }
  }
  if (speed_count > 0) stats.avg_wpm = speed_sum / static_cast<double>(speed_count);
  stats.unique_days = days.size();
  return stats;
}

core::Result<UsageStats> get_usage_stats(framework::App& app) {
  Q_TRY_ASSIGN(entries, load_history(app));
  return compute_usage_stats(entries);
}

}  // namespace quillorin::history
