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

/// "not a regular file"
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
/// How the text for a file over its bound begins: "larger than LIMIT bytes".
inline constexpr std::string_view kLargerThanText = "larger than ";

/// Whole file as bytes; the OS error text on failure.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

/// A per-user file (or one the user picked) as bytes, read without blocking and at most `limit`
/// bytes of it: a FIFO, a device or a socket (also behind a link) fails with
/// kNotRegularFileText, a folder with the OS error text of reading one, a file larger than
/// `limit` with "larger than LIMIT bytes". The OS error text for the rest.
Result<std::string> read_user_file(const std::filesystem::path& path, std::size_t limit);
/// The same, and kInvalidUtf8Text when the bytes are not valid UTF-8.
Result<std::string> read_user_file_utf8(const std::filesystem::path& path, std::size_t limit);
/// Whether a read_user_file_utf8 failure says the file does not hold readable text (not a
/// regular file, larger than its bound, not UTF-8), as against an error of the system.
bool is_unreadable_text(std::string_view error);
/// The last `limit` bytes at most of such a file, and whether the start was cut off.
struct FileTail {
  std::string bytes;
  bool cut = false;
};
Result<FileTail> read_user_file_tail(const std::filesystem::path& path, std::size_t limit);
/// Whole file as UTF-8 text; kInvalidUtf8Text when it is not valid UTF-8.
Result<std::string> read_file_utf8(const std::filesystem::path& path);
/// Like read_file_utf8, but a missing file reads as nullopt-free empty text.
/// Distinguish absence with file_exists() where the difference matters.
bool file_exists(const std::filesystem::path& path);

/// Replaces `path` with `bytes` atomically: a temporary file in the same folder, written,
/// flushed (fsync), then renamed over the target. On failure the previous file stays whole and
/// the temporary is removed. The OS error text on failure.
/// The temporary is created 0600 and gets the final mode before the rename: an existing file's
/// mode, or `new_file_mode` under the process's umask for a new one; when `new_file_mode` gives
/// others nothing (a private record), neither does the kept mode. A `path` that is a symbolic
/// link stays one: the link's final target is replaced, beside that target.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned new_file_mode = 0600);

/// The name write_file_atomic gives its temporary for `file_name`: ".NAME.tmp-PID-N".
std::string temporary_file_name(std::string_view file_name, long pid, unsigned n);

/// Removes the temporaries (".NAME.tmp-PID-N", regular files) in `dir` whose process no longer
/// runs, left by a process killed in the middle of a save; answers the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

/// Where a chain of symbolic links starting at `path` ends (`path` itself when it is no link);
/// the end need not exist.
std::filesystem::path final_link_target(const std::filesystem::path& path);

/// Appends `bytes` to `path` (created 0600 when missing) with one write; the OS error text on
/// failure. Never blocks on a FIFO: anything but a regular file fails with kNotRegularFileText.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes);

/// Removes `path` when it exists; a missing file is success.
Result<void> remove_file_if_exists(const std::filesystem::path& path);

/// Renames an unreadable per-user file aside as "<name>.corrupt-<UTC timestamp>" in its folder,
/// so that nothing the user made is silently destroyed. Returns the new path.
Result<std::filesystem::path> rename_aside(const std::filesystem::path& path);

/// Creates `dir` with every missing parent; an existing directory is fine.
Result<void> create_dirs(const std::filesystem::path& dir);

/// create_dirs, except that `dir` itself, when it has to be made, is made 0700 (its parents get
/// the usual mode): a folder of the user's records.
Result<void> create_private_dir(const std::filesystem::path& dir);

/// Whether `dir` (when it exists) may hold this user's records: a folder another user owns, or
/// one the group or others may write, could have links planted in it that lead a save onto any
/// file of the user's. "the folder DIR belongs to another user" or "the folder DIR may be
/// written by other users"; a missing folder (or something else in its place, which making it
/// reports) passes.
Result<void> check_private_dir(const std::filesystem::path& dir);

/// Takes group and other permissions away from `dir` and from the regular files and folders
/// directly in it (a link's target included), where this user owns them; answers the paths
/// narrowed. A missing folder is nothing to do.
std::vector<std::filesystem::path> narrow_private_dir(const std::filesystem::path& dir);

/// The running program's path as the kernel reports it at this moment (empty when unreadable).
std::filesystem::path own_executable_path();

}  // namespace quillorin::core
