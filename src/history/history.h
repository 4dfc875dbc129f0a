#pragma once
// The dictation history: history.txt in the application directory, one compact JSON object per
// line (older lines may be JSON arrays or "timestamp|duration_ms|keystrokes|text"), at most 500
// entries after each append, newest last.
//
// Threads: the commands run one at a time on the main thread; nothing here keeps state between
// calls or locks the file. Every rewrite replaces the file atomically. Nothing here throws except
// std::bad_alloc.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/timestamp.h"
#include "framework/app.h"

namespace quillorin::history {

inline constexpr std::string_view kFileName = "history.txt";
/// Entries kept by an append (a restore may leave more until the next append).
inline constexpr std::size_t kMaxEntries = 500;
/// What a history file may hold at most (history.txt or one to import); a larger one fails.
inline constexpr std::size_t kFileLimit = 64u << 20;
/// Emitted to every page, payload null, after each successful change of history.txt.
inline constexpr std::string_view kChangedEvent = "history-changed";

/// One dictation.
struct HistoryEntry {
  std::string text;
  std::string timestamp;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t keystrokes = 0;
  bool operator==(const HistoryEntry&) const = default;
};

/// {"text","timestamp","duration_ms"?,"keystrokes"}: duration_ms left out when absent.
core::Json to_json(const HistoryEntry& entry);
core::Json to_json(const std::vector<HistoryEntry>& entries);
/// The compact JSON line of one entry (no line feed).
std::string history_entry_to_line(const HistoryEntry& entry);
/// The JSON reading (object or 2-4 element array), else the legacy reading; nullopt when neither.
/// The entry's text comes without control characters (core::without_control_characters), as
/// append_history stores it.
std::optional<HistoryEntry> parse_history_line(std::string_view line);
/// The entries of a whole file's text, blank and unreadable lines skipped.
std::vector<HistoryEntry> parse_history_text(std::string_view text);
/// The lines of `entries` joined by "\n", none after the last.
std::string history_entries_to_text(const std::vector<HistoryEntry>& entries);

/// history.txt in `app_dir`, created with its parents; "unknown path" or the OS error text.
core::Result<std::filesystem::path> history_path(const core::Result<std::filesystem::path>& app_dir);
/// Reads and parses a history file without blocking, up to kFileLimit: the OS error text,
/// "stream did not contain valid UTF-8", "not a regular file" or "larger than ... bytes".
core::Result<std::vector<HistoryEntry>> read_history_file(const std::filesystem::path& path);
/// Replaces `path` with the entries' lines atomically.
core::Result<void> write_history_file(const std::filesystem::path& path, const std::vector<HistoryEntry>& entries);

/// The entries of history.txt, oldest first; a missing file is the empty history.
core::Result<std::vector<HistoryEntry>> load_history(framework::App& app);
/// Appends an entry stamped by `clock` with the text as insert_text inserts it (without control
/// characters; keystrokes = its scalar count), keeps the newest 500, rewrites the file and emits
/// history-changed.
core::Result<void> append_history(framework::App& app, std::string text, std::optional<std::uint64_t> duration_ms,
                                  const core::WallClock& clock);
core::Result<void> append_history(framework::App& app, std::string text, std::optional<std::uint64_t> duration_ms);
/// Removes the first entry equal in timestamp and text, rewrites the file (also without a match)
/// and emits history-changed; answers the rest. Without a file: the empty list, nothing written.
core::Result<std::vector<HistoryEntry>> delete_history_entry(framework::App& app, std::string_view timestamp,
                                                             std::string_view text);
/// Deletes history.txt when present, then emits history-changed.
core::Result<void> clear_history(framework::App& app);
/// Copies history.txt to `destination`, or creates an empty file there without a history.
core::Result<void> save_history_to_path(framework::App& app, const std::filesystem::path& destination);
/// The entries of any history file; changes nothing.
core::Result<std::vector<HistoryEntry>> load_history_from_path(const std::filesystem::path& path);
/// Reads `source`, writes all its entries (no 500 limit) as history.txt, emits history-changed.
core::Result<std::vector<HistoryEntry>> restore_history_from_path(framework::App& app,
                                                                  const std::filesystem::path& source);

}  // namespace quillorin::history
