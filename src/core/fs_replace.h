#pragma once
// Two ways of writing a whole file beside the atomic replacement of fs.h: in place for a
// destination the user picked, and an atomic replacement that still honours a read-only target.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quillorin::core {

/// Creates `path` or truncates it, then writes `bytes` into that same file (no temporary, no
/// rename), so a destination chosen in a save dialog is used exactly as passed. The OS error
/// text on failure.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

/// write_file_atomic, except that an existing target this process may not write (a read-only
/// file) fails with the OS error text, as truncating it would, instead of being renamed over.
Result<void> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned new_file_mode = 0600);

}  // namespace quillorin::core
