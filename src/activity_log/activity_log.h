#pragma once
// The activity log: activity_logs.txt in the application directory, one
// "timestamp|level|source|message\n" line per entry, appended from any thread.
//
// Threads: every operation may be called from any thread. All of them take one process-wide
// lock (created on first use, never destroyed) from before their first access to the file until
// after their last; path resolution and folder creation happen before it. An operation that ends
// abnormally inside the lock marks it poisoned: every later operation then fails after its path
// step with "poisoned lock: another task failed inside". Nothing here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/poisonable.h"
#include "core/result.h"
#include "core/timestamp.h"
#include "framework/app.h"

namespace quillorin::activity_log {

inline constexpr std::string_view kFileName = "activity_logs.txt";
/// The bound compact_activity_logs uses when asked for 0 entries.
inline constexpr std::uint64_t kDefaultMaxEntries = 5000;
/// How much of the newest part of activity_logs.txt load and compaction read.
inline constexpr std::size_t kReadLimit = 64u << 20;

/// One entry as read back.
struct LogEntry {
  std::string timestamp;
  std::string level;
  std::string source;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

/// {"timestamp","level","source","message"} in this order.
core::Json to_json(const LogEntry& entry);

/// Splits at the first three "|" (the message keeps any further ones); nullopt with fewer.
std::optional<LogEntry> parse_activity_log_line(std::string_view line);
/// The entries of a whole file's text: lines at "\n" (a "\r" before it goes too), blank
/// lines and lines with fewer than three "|" skipped, file order kept.
std::vector<LogEntry> parse_activity_log_text(std::string_view text);
/// One line in the append form, "\n" included. A line feed or carriage return inside a field is
/// written as the two characters "\\n" or "\\r", so one entry is always one line and a text from a
/// page or a peer cannot forge entries; everything else is written exactly as given. The reader
/// leaves such escapes as they are (older logs may hold them as typed text).
std::string format_activity_log_line(std::string_view timestamp, std::string_view level, std::string_view source,
                                     std::string_view message);

/// activity_logs.txt in `app_dir`, which is created with its parents: the path, the resolver's
/// error ("unknown path") or the OS error text of the creation.
core::Result<std::filesystem::path> activity_log_path(const core::Result<std::filesystem::path>& app_dir);

/// Appends one line stamped with `clock` (read after the lock is taken). For code that has no
/// application handle: pass core::resolve_app_data_dir(env) or app.app_data_dir().
core::Result<void> append_activity_log(const core::Result<std::filesystem::path>& app_dir, std::string level,
                                       std::string source, std::string message, const core::WallClock& clock);
/// The same with the system clock.
core::Result<void> append_activity_log(const core::Result<std::filesystem::path>& app_dir, std::string level,
                                       std::string source, std::string message);
/// The in-process append of the shell, the hotkey code and the rewrite; callers may ignore the
/// result, since a failure to log must not change their own outcome.
core::Result<void> append_activity_log(framework::App& app, std::string level, std::string source, std::string message);

/// Renames an unreadable per-user file aside and writes a warn line under `source` saying where
/// it went (or why the rename failed), so a fallback never silently replaces what the user made.
void rename_aside_with_warning(framework::App& app, const std::filesystem::path& path, std::string_view source);

/// Removes the temporaries of interrupted saves in the application directory whose process is
/// gone, with one info line under "runtime" naming how many and which went. Start-up calls it.
void remove_stale_temporaries_with_info(framework::App& app);

/// The entries, oldest first; only the last `limit` when a limit is given. A missing file has none.
core::Result<std::vector<LogEntry>> load_activity_logs(const core::Result<std::filesystem::path>& app_dir,
                                                       std::optional<std::uint64_t> limit);
/// Keeps the newest `max_entries` entries (0 means 5000), rewriting the file only when it holds
/// more; answers the number of entries left.
core::Result<std::uint64_t> compact_activity_logs(const core::Result<std::filesystem::path>& app_dir,
                                                  std::uint64_t max_entries);
/// Deletes the file when it exists.
core::Result<void> clear_activity_logs(const core::Result<std::filesystem::path>& app_dir);
/// Copies the file to `destination` (replacing it), or creates an empty file there without a log.
core::Result<void> export_activity_logs_to_path(const core::Result<std::filesystem::path>& app_dir,
                                                const std::filesystem::path& destination);

/// The process-wide lock every operation above holds (leaked on purpose: threads may still log
/// while statics are torn down).
core::Poisonable<std::monostate>& log_lock();

}  // namespace quillorin::activity_log
