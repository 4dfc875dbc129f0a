#pragma once
// The personal dictionary: dictionary.json in the application directory (a pretty JSON array of
// strings) and its copy in AppState.dictionary_words, which the rewrite reads.
//
// Threads: the commands run as tasks on any worker thread. The file is read and written without
// a lock; the AppState list's own lock is held only while the list is replaced. The list is kept
// exactly as given: no trimming, de-duplication or sorting. Nothing here throws except
// std::bad_alloc.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "state/app_state.h"

namespace quillorin::dictionary {

inline constexpr std::string_view kFileName = "dictionary.json";
/// What dictionary.json may hold at most; a larger file fails the load.
inline constexpr std::size_t kFileLimit = 16u << 20;

/// dictionary.json in `app_dir`, created with its parents; "unknown path" or the OS error text.
core::Result<std::filesystem::path> dictionary_path(const core::Result<std::filesystem::path>& app_dir);
/// "[" / two-blank indented strings with commas / "]", no final line feed; "[]" when empty.
std::string dictionary_to_text(const std::vector<std::string>& words);
/// One JSON array of strings with JSON white space around it; nullopt otherwise (a byte-order
/// mark included).
std::optional<std::vector<std::string>> parse_dictionary_text(std::string_view text);

/// Reads the file into AppState.dictionary_words and answers the list. A missing file gives [];
/// a file whose content is not such an array is renamed aside (warn line in the activity log)
/// and gives []; a read failure answers its error text and leaves the list in memory alone.
core::Result<std::vector<std::string>> load_dictionary(framework::App& app, state::AppState& state);
/// Writes `words` to the file (atomically), then, only after that worked, makes them the list in
/// memory.
core::Result<void> save_dictionary(framework::App& app, state::AppState& state, std::vector<std::string> words);

}  // namespace quillorin::dictionary
