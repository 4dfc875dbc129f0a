#pragma once
// File helpers: strict UTF-8 reading, OS error texts, atomic replacement, rename-aside.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::core {

/// "stream did not contain valid UTF-8"
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

/// "<system message> (os error N)" for an errno value.
std::string os_error_text(int errno_value);
/// The same for a std::error_code of the system category (falls back to its message otherwise).
std::string os_error_text(const std::error_code& ec);

/// Whole file as bytes; the OS error text on failure.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
/// Whole file as UTF-8 text; kInvalidUtf8Text when it is not valid UTF-8.
Result<std::string> read_file_utf8(const std::filesystem::path& path);
/// Like read_file_utf8, but a missing file reads as nullopt-free empty text.
/// Distinguish absence with file_exists() where the difference matters.
bool file_exists(const std::filesystem::path& path);

/// Replaces `path` with `bytes` atomically: a temporary file in the same folder, written,
/// flushed (fsync), then renamed over the target. On failure the previous file stays whole and
/// the temporary is removed. The OS error text on failure.
/// The temporary is created 0600 and gets the final mode before the rename: an existing file's
/// mode, or `new_file_mode` under the process's umask for a new one. A `path` that is a
/// symbolic link stays one: the link's final target is replaced, beside that target.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned new_file_mode = 0644);

/// The name write_file_atomic gives its temporary for `file_name`: ".NAME.tmp-PID-N".
std::string temporary_file_name(std::string_view file_name, long pid, unsigned n);

/// Removes the temporaries (".NAME.tmp-PID-N", regular files) in `dir` whose process no longer
/// runs, left by a process killed in the middle of a save; answers the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

/// Where a chain of symbolic links starting at `path` ends (`path` itself when it is no link);
/// the end need not exist.
std::filesystem::path final_link_target(const std::filesystem::path& path);

/// Appends `bytes` to `path` (created when missing) with one write; the OS error text on failure.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes);

/// Removes `path` when it exists; a missing file is success.
Result<void> remove_file_if_exists(const std::filesystem::path& path);

/// Copies `from` to `to` (replacing `to`); the OS error text on failure.
Result<void> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Renames an unreadable per-user file aside as "<name>.corrupt-<UTC timestamp>" in its folder,
/// so that nothing the user made is silently destroyed. Returns the new path.
Result<std::filesystem::path> rename_aside(const std::filesystem::path& path);

/// Creates `dir` with every missing parent; an existing directory is fine.
Result<void> create_dirs(const std::filesystem::path& dir);

/// The running program's path as the kernel reports it at this moment (empty when unreadable).
std::filesystem::path own_executable_path();

}  // namespace quillorin::core
