#include "history/history.h"

#include <utility>

#include "core/control_chars.h"
#include "core/fs.h"
#include "core/fs_replace.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"

namespace quillorin::history {

namespace fs = std::filesystem;

namespace {

// A whole line as one JSON value (JSON white space around it allowed), or nullopt. A key given
// twice in the top-level object makes the line unreadable, where the parser would keep the last.
std::optional<core::Json> parse_json_value(std::string_view line) {
  // The parser would skip a leading byte-order mark; a history line never starts with one.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  bool duplicate = false;
  std::vector<std::string> top_keys;
  core::Json::parser_callback_t cb = [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    if (event == core::Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (const auto& k : top_keys) {
        if (k == key) duplicate = true;
      }
      top_keys.push_back(key);
    }
    return true;
  };
  core::Json value = core::Json::parse(line.begin(), line.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// Unsigned integers only: no sign, no fraction, no exponent (-0 reads as 0).
std::optional<std::uint64_t> json_u64(const core::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Reads text, timestamp and the optional duration and keystrokes (nullptr when missing).
std::optional<HistoryEntry> entry_from_parts(const core::Json* text, const core::Json* timestamp,
                                             const core::Json* duration, const core::Json* keystrokes) {
  if (text == nullptr || !text->is_string() || timestamp == nullptr || !timestamp->is_string()) return std::nullopt;
  HistoryEntry e;
  e.text = text->get<std::string>();
  e.timestamp = timestamp->get<std::string>();
  if (duration != nullptr && !duration->is_null()) {
    auto d = json_u64(*duration);
    if (!d) return std::nullopt;
    e.duration_ms = *d;
  }
  if (keystrokes != nullptr) {
    auto k = json_u64(*keystrokes);
    if (!k) return std::nullopt;
    e.keystrokes = *k;
  }
  return e;
}

std::optional<HistoryEntry> parse_json_entry(std::string_view line) {
  auto value = parse_json_value(line);
  if (!value) return std::nullopt;
  if (value->is_object()) {
    auto member = [&](const char* key) -> const core::Json* {
      auto it = value->find(key);
      return it == value->end() ? nullptr : &*it;
    };
    return entry_from_parts(member("text"), member("timestamp"), member("duration_ms"), member("keystrokes"));
  }
  if (value->is_array() && value->size() >= 2 && value->size() <= 4) {
    const auto& a = *value;
    return entry_from_parts(&a[0], &a[1], a.size() > 2 ? &a[2] : nullptr, a.size() > 3 ? &a[3] : nullptr);
  }
  return std::nullopt;
}

// ASCII digits with at most one leading "+", not empty, within 64 bits.
std::optional<std::uint64_t> parse_legacy_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<HistoryEntry> parse_legacy_entry(std::string_view line) {
  auto f = core::split_four_fields(line, '|');
  if (!f) return std::nullopt;
  HistoryEntry e;
  e.timestamp = std::string((*f)[0]);
  e.duration_ms = parse_legacy_u64((*f)[1]);
  e.keystrokes = parse_legacy_u64((*f)[2]).value_or(0);
  e.text = std::string((*f)[3]);
  return e;
}

bool metadata_readable(const fs::path& path) { return core::file_exists(path); }

// The history as load and append see it: a missing file is empty.
core::Result<std::vector<HistoryEntry>> existing_history(const fs::path& path) {
  if (!metadata_readable(path)) return std::vector<HistoryEntry>{};
  return read_history_file(path);
}

void announce_change(framework::App& app) {
  // A failed emit does not change the command's answer.
  (void)app.emit(kChangedEvent, core::Json(nullptr));
}

}  // namespace

core::Json to_json(const HistoryEntry& entry) {
  // An entry without a duration has no duration_ms member, in the file as in the answers.
  return core::record_json(entry, core::field("text", &HistoryEntry::text),
                           core::field("timestamp", &HistoryEntry::timestamp),
                           core::field("duration_ms", &HistoryEntry::duration_ms, core::WhenEmpty::LeftOut),
                           core::field("keystrokes", &HistoryEntry::keystrokes));
}

core::Json to_json(const std::vector<HistoryEntry>& entries) {
  core::Json out = core::Json::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

std::string history_entry_to_line(const HistoryEntry& entry) { return core::write_json_compact(to_json(entry)); }

std::optional<HistoryEntry> parse_history_line(std::string_view line) {
  std::optional<HistoryEntry> e = parse_json_entry(line);
  if (!e) e = parse_legacy_entry(line);
  // Whatever wrote the line (an older version, an imported file), an entry holds the text as
  // insert_text would insert it: what is shown, matched, copied and written back has no control
  // that a terminal would take as a key or an escape sequence.
  if (e) e->text = core::without_control_characters(e->text);
  return e;
}

std::vector<HistoryEntry> parse_history_text(std::string_view text) {
  std::vector<HistoryEntry> out;
  for (std::string_view line : core::split_lines(text)) {
    if (core::is_blank(line)) continue;
    if (auto e = parse_history_line(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::string history_entries_to_text(const std::vector<HistoryEntry>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text.push_back('\n');
    text += history_entry_to_line(entries[i]);
  }
  return text;
}

core::Result<fs::path> history_path(const core::Result<fs::path>& app_dir) {
  return core::app_file_path(app_dir, kFileName);
}

core::Result<std::vector<HistoryEntry>> read_history_file(const fs::path& path) {
  auto text = core::read_user_file_utf8(path, kFileLimit);
  if (!text) return std::move(text).take_error();
  return parse_history_text(*text);
}

core::Result<void> write_history_file(const fs::path& path, const std::vector<HistoryEntry>& entries) {
  // Replaced whole: a failed write leaves the previous history intact.
  return core::replace_file_atomic(path, history_entries_to_text(entries));
}

core::Result<std::vector<HistoryEntry>> load_history(framework::App& app) {
  Q_TRY_ASSIGN(path, history_path(app.app_data_dir()));
  return existing_history(path);
}

core::Result<void> append_history(framework::App& app, std::string text, std::optional<std::uint64_t> duration_ms,
                                  const core::WallClock& clock) {
  Q_TRY_ASSIGN(path, history_path(app.app_data_dir()));
  Q_TRY_ASSIGN(entries, existing_history(path));
  HistoryEntry entry;
  // The text as insert_text inserted it: the page sends both the same text.
  entry.text = core::without_control_characters(text);
  entry.keystrokes = core::scalar_count(entry.text);
  entry.timestamp = core::now_rfc3339(clock);
  entry.duration_ms = duration_ms;
  entries.push_back(std::move(entry));
  if (entries.size() > kMaxEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  }
  Q_TRY_VOID(write_history_file(path, entries));
  announce_change(app);
  return core::ok();
}

core::Result<void> append_history(framework::App& app, std::string text, std::optional<std::uint64_t> duration_ms) {
  return append_history(app, std::move(text), duration_ms, core::system_wall_clock());
}

core::Result<std::vector<HistoryEntry>> delete_history_entry(framework::App& app, std::string_view timestamp,
                                                             std::string_view text) {
  Q_TRY_ASSIGN(path, history_path(app.app_data_dir()));
  if (!metadata_readable(path)) return std::vector<HistoryEntry>{};
  Q_TRY_ASSIGN(entries, read_history_file(path));
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->timestamp == timestamp && it->text == text) {
      entries.erase(it);
      break;
    }
  }
  Q_TRY_VOID(write_history_file(path, entries));
  announce_change(app);
  return entries;
}

core::Result<void> clear_history(framework::App& app) {
  Q_TRY_ASSIGN(path, history_path(app.app_data_dir()));
  if (metadata_readable(path)) Q_TRY_VOID(core::remove_file_if_exists(path));
  announce_change(app);
  return core::ok();
}

core::Result<void> save_history_to_path(framework::App& app, const fs::path& destination) {
  Q_TRY_ASSIGN(path, history_path(app.app_data_dir()));
  if (!metadata_readable(path)) return core::write_export(destination, "");
  Q_TRY_ASSIGN(bytes, core::read_file_bytes(path));
  return core::write_export(destination, bytes);
}

core::Result<std::vector<HistoryEntry>> load_history_from_path(const fs::path& path) { return read_history_file(path); }

core::Result<std::vector<HistoryEntry>> restore_history_from_path(framework::App& app, const fs::path& source) {
  Q_TRY_ASSIGN(entries, read_history_file(source));
  Q_TRY_ASSIGN(path, history_path(app.app_data_dir()));
  Q_TRY_VOID(write_history_file(path, entries));
  announce_change(app);
  return entries;
}

}  // namespace quillorin::history
