/*
 * Keeps a word list in step between a file and memory, dealing with the file first. Loading parses
 * the text and saving writes it, and both end in replace_in_memory. An error on the way returns
 * before that step, so the words in memory stay as they were.
 */
#include "dictionary/dictionary.h"

#include <utility>

#include "activity_log/activity_log.h"
#include "core/fs.h"
#include "core/fs_replace.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"

namespace quillorin::dictionary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

core::Result<void> replace_in_memory(state::AppState& state, std::vector<std::string> words) {
  auto guard = state.dictionary_words.lock();
  // When this fails during a save, the file already holds the new words while memory keeps the old
  // ones.
  if (!guard) return std::move(guard).take_error();
  **guard = std::move(words);
  return core::ok();
}

}  // namespace

core::Result<fs::path> dictionary_path(const core::Result<fs::path>& app_dir) {
  return core::app_file_path(app_dir, kFileName);
}

std::string dictionary_to_text(const std::vector<std::string>& words) {
  return core::write_json_indented(core::Json(words));
}

std::optional<std::vector<std::string>> parse_dictionary_text(std::string_view text) {
  // The JSON parser would skip a byte-order mark; the format has none.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  core::Json value = core::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> words;
  words.reserve(value.size());
  for (auto& w : value) {
    // One element of another type rejects the whole array: ["a", 1] gives nullopt, not ["a"].
    if (!w.is_string()) return std::nullopt;
    words.push_back(std::move(w.get_ref<std::string&>()));
  }
  return words;
}

core::Result<std::vector<std::string>> load_dictionary(framework::App& app, state::AppState& state) {
  Q_TRY_ASSIGN(path, dictionary_path(app.app_data_dir()));
  std::vector<std::string> words;
  if (core::file_exists(path)) {
    Q_TRY_ASSIGN(text, core::read_user_file_utf8(path, kFileLimit));
    if (auto parsed = parse_dictionary_text(text)) {
      words = std::move(*parsed);
    } else if (!core::is_blank(text)) {
      // An empty file holds no words to keep; anything else goes aside first.
      activity_log::rename_aside_with_warning(app, path, "dictionary");
    }
  }
  // Also reached with an empty list, after a missing, blank or set-aside file, so words from an
  // earlier load do not linger.
  Q_TRY_VOID(replace_in_memory(state, words));
  return words;
}

core::Result<void> save_dictionary(framework::App& app, state::AppState& state, std::vector<std::string> words) {
  Q_TRY_ASSIGN(path, dictionary_path(app.app_data_dir()));
  // Serialized before the words are moved into memory below.
  Q_TRY_VOID(core::replace_file_atomic(path, dictionary_to_text(words)));
  return replace_in_memory(state, std::move(words));
}

}  // namespace quillorin::dictionary
