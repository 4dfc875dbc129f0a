#pragma once
// Two ways of writing a whole file beside the atomic replacement of fs.h: in place for an
// export to a destination the user picked, and an atomic replacement that still honours a
// read-only target.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace quillorin::core {

/// "the destination is a symbolic link, which is not followed"
inline constexpr std::string_view kExportLinkText = "the destination is a symbolic link, which is not followed";
/// "the destination belongs to another user"
inline constexpr std::string_view kExportForeignText = "the destination belongs to another user";

/// Writes an export of the user's records (history, the activity log) to a destination chosen
/// in a save dialog, used exactly as passed (no temporary, no rename): a new file is created
/// 0600; an existing one is rewritten in place, and made 0600, only when it is a regular file
/// this user owns. A symbolic link there is never followed (kExportLinkText), another user's
/// file is left alone (kExportForeignText), a FIFO or device is kNotRegularFileText; the OS
/// error text for the rest.
Result<void> write_export(const std::filesystem::path& path, std::string_view bytes);

/// write_file_atomic, except that an existing target this process may not write (a read-only
/// file) fails with the OS error text, as truncating it would, instead of being renamed over.
Result<void> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned new_file_mode = 0600);

}  // namespace quillorin::core
