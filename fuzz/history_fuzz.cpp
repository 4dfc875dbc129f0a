// history.txt: any line that reads as an entry reads back as the same entry from the line the
// app writes for it; a whole file's entries written and read again are the same list; the usage
// statistics over them add up without wrapping.

#include <cmath>
#include <string>

#include "core/text.h"
#include "history/history.h"
#include "history/usage_stats.h"
#include "fuzz_check.h"

namespace {

namespace history = quillorin::history;
namespace core = quillorin::core;

void check_stats(const std::vector<history::HistoryEntry>& entries) {
  const auto stats = history::compute_usage_stats(entries);
  unsigned __int128 keystrokes = 0;
  unsigned __int128 words = 0;
  for (const auto& e : entries) {
    keystrokes += e.keystrokes;
    words += history::count_words(e.text);
  }
  const unsigned __int128 max = UINT64_MAX;
  QFUZZ_CHECK(stats.keystrokes == static_cast<std::uint64_t>(keystrokes < max ? keystrokes : max));
  QFUZZ_CHECK(stats.total_words == static_cast<std::uint64_t>(words));
  QFUZZ_CHECK(stats.unique_days <= entries.size());
  if (stats.avg_wpm) QFUZZ_CHECK(std::isfinite(*stats.avg_wpm) && *stats.avg_wpm > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillorin::fuzz::as_text(data, size);
  // The file reader takes valid UTF-8 only (the JSON writer passes text through as it is).
  if (!core::is_valid_utf8(text)) return 0;
  const auto line_entry = history::parse_history_line(text);
  if (line_entry) {
    const auto back = history::parse_history_line(history::history_entry_to_line(*line_entry));
    QFUZZ_CHECK(back && *back == *line_entry);
  }
  const auto entries = history::parse_history_text(text);
  const std::string written = history::history_entries_to_text(entries);
  QFUZZ_CHECK(history::parse_history_text(written) == entries);
  QFUZZ_CHECK(history::history_entries_to_text(history::parse_history_text(written)) == written);
  check_stats(entries);
  return 0;
}
