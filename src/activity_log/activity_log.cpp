#include "activity_log/activity_log.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "core/fs.h"
#include "core/fs_replace.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/poisonable.h"
#include "core/text.h"

namespace quillorin::activity_log {

namespace fs = std::filesystem;

core::Poisonable<std::monostate>& log_lock() {
  static auto* lock = new core::Poisonable<std::monostate>();
  return *lock;
}

namespace {

// Path step, then `body(path)` under the lock. An exception escaping the body unwinds through the
// guard, which poisons the lock; it is turned into an error text here so nothing crosses a thread
// or command boundary.
template <class Body>
auto with_log_file(const core::Result<fs::path>& app_dir, Body&& body)
    -> decltype(body(std::declval<const fs::path&>())) {
  try {
    auto path = activity_log_path(app_dir);
    if (!path) return std::move(path).take_error();
    auto guard = log_lock().lock();
    if (!guard) return std::move(guard).take_error();
    return body(*path);
  } catch (const std::exception& e) {
    return core::err(std::string("activity log failed: ") + e.what());
  } catch (...) {
    return core::err("activity log failed");
  }
}

struct ReadLog {
  std::vector<LogEntry> entries;
  /// Older lines lay before the part that was read.
  bool cut = false;
};

// Reading, shared by load and compact: a missing (or unexaminable) file has no entries. Only the
// newest kReadLimit bytes are read (the newest entries are the ones wanted), without blocking.
core::Result<ReadLog> read_entries(const fs::path& path) {
  if (!core::file_exists(path)) return ReadLog{};
  Q_TRY_ASSIGN(tail, core::read_user_file_tail(path, kReadLimit));
  std::string_view text = tail.bytes;
  if (tail.cut) {
    // The first line read is most likely a part of one.
    const std::size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (!core::is_valid_utf8(text)) return core::err(std::string(core::kInvalidUtf8Text));
  return ReadLog{parse_activity_log_text(text), tail.cut};
}

}  // namespace

core::Json to_json(const LogEntry& entry) {
  return core::record_json(entry, core::field("timestamp", &LogEntry::timestamp),
                           core::field("level", &LogEntry::level), core::field("source", &LogEntry::source),
                           core::field("message", &LogEntry::message));
}

std::optional<LogEntry> parse_activity_log_line(std::string_view line) {
  auto f = core::split_four_fields(line, '|');
  if (!f) return std::nullopt;
  return LogEntry{std::string((*f)[0]), std::string((*f)[1]), std::string((*f)[2]), std::string((*f)[3])};
}

std::vector<LogEntry> parse_activity_log_text(std::string_view text) {
  std::vector<LogEntry> out;
  for (std::string_view line : core::split_lines(text)) {
    if (core::is_blank(line)) continue;
    if (auto entry = parse_activity_log_line(line)) out.push_back(std::move(*entry));
  }
  return out;
}

std::string format_activity_log_line(std::string_view timestamp, std::string_view level, std::string_view source,
                                     std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + level.size() + source.size() + message.size() + 4);
  const auto field = [&line](std::string_view text) {
    for (char c : text) {
      if (c == '\n') {
        line.append("\\n");
      } else if (c == '\r') {
        line.append("\\r");
      } else {
        line.push_back(c);
      }
    }
  };
  field(timestamp);
  line.push_back('|');
  field(level);
  line.push_back('|');
  field(source);
  line.push_back('|');
  field(message);
  line.push_back('\n');
  return line;
}

core::Result<fs::path> activity_log_path(const core::Result<fs::path>& app_dir) {
  return core::app_file_path(app_dir, kFileName);
}

core::Result<void> append_activity_log(const core::Result<fs::path>& app_dir, std::string level, std::string source,
                                       std::string message, const core::WallClock& clock) {
  return with_log_file(app_dir, [&](const fs::path& path) -> core::Result<void> {
    // Stamped under the lock, so one process's lines stay in timestamp order.
    std::string line = format_activity_log_line(core::now_rfc3339(clock), level, source, message);
    return core::append_file(path, line);
  });
}

core::Result<void> append_activity_log(const core::Result<fs::path>& app_dir, std::string level, std::string source,
                                       std::string message) {
  return append_activity_log(app_dir, std::move(level), std::move(source), std::move(message),
                             core::system_wall_clock());
}

core::Result<void> append_activity_log(framework::App& app, std::string level, std::string source,
                                       std::string message) {
  return append_activity_log(app.app_data_dir(), std::move(level), std::move(source), std::move(message));
}

core::Result<std::vector<LogEntry>> load_activity_logs(const core::Result<fs::path>& app_dir,
                                                       std::optional<std::uint64_t> limit) {
  return with_log_file(app_dir, [&](const fs::path& path) -> core::Result<std::vector<LogEntry>> {
    Q_TRY_ASSIGN(read, read_entries(path));
    std::vector<LogEntry> entries = std::move(read.entries);
    if (limit && *limit < entries.size()) {
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(*limit));
    }
    return entries;
  });
}

core::Result<std::uint64_t> compact_activity_logs(const core::Result<fs::path>& app_dir, std::uint64_t max_entries) {
  const std::uint64_t bound = max_entries == 0 ? kDefaultMaxEntries : max_entries;
  return with_log_file(app_dir, [&](const fs::path& path) -> core::Result<std::uint64_t> {
    Q_TRY_ASSIGN(read, read_entries(path));
    const std::vector<LogEntry>& entries = read.entries;
    // A log longer than what was read is cut to its newest entries too.
    if (entries.size() <= bound && !read.cut) return static_cast<std::uint64_t>(entries.size());
    const std::size_t kept = std::min<std::size_t>(entries.size(), bound);
    // The kept lines as they were read: they hold no line feed, and an entry compaction keeps
    // stays the same entry (a carriage return an older log holds inside a line included).
    std::string text;
    for (auto it = entries.end() - static_cast<std::ptrdiff_t>(kept); it != entries.end(); ++it) {
      text.append(it->timestamp).append("|").append(it->level).append("|").append(it->source).append("|");
      text.append(it->message).push_back('\n');
    }
    // Replaced whole, so a failed rewrite leaves the old log intact.
    Q_TRY_VOID(core::replace_file_atomic(path, text));
    return static_cast<std::uint64_t>(kept);
  });
}

core::Result<void> clear_activity_logs(const core::Result<fs::path>& app_dir) {
  return with_log_file(app_dir, [&](const fs::path& path) -> core::Result<void> {
    if (!core::file_exists(path)) return core::ok();
    return core::remove_file_if_exists(path);
  });
}

core::Result<void> export_activity_logs_to_path(const core::Result<fs::path>& app_dir, const fs::path& destination) {
  return with_log_file(app_dir, [&](const fs::path& path) -> core::Result<void> {
    if (!core::file_exists(path)) return core::write_export(destination, "");
    Q_TRY_ASSIGN(bytes, core::read_file_bytes(path));
    return core::write_export(destination, bytes);
  });
}

void rename_aside_with_warning(framework::App& app, const std::filesystem::path& path, std::string_view source) {
  auto aside = core::rename_aside(path);
  std::string file = path.filename().string();
  std::string message = aside ? "unreadable_file_renamed_aside file=" + file + " moved_to=" + aside->string()
                              : "unreadable_file_rename_failed file=" + file + " error=" + aside.error();
  (void)append_activity_log(app, "warn", std::string(source), std::move(message));
}

void remove_stale_temporaries_with_info(framework::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  std::vector<std::filesystem::path> removed = core::remove_stale_temporaries(*dir);
  if (removed.empty()) return;
  std::string names;
  for (const auto& p : removed) names += (names.empty() ? "" : ",") + p.filename().string();
  (void)append_activity_log(app, "info", "runtime",
                            "stale_temporaries_removed count=" + std::to_string(removed.size()) + " files=" + names);
}

}  // namespace quillorin::activity_log
