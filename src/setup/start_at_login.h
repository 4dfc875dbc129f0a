#pragma once
// Start at login: one string value, "Quillorin", in the per-user start-at-login store, holding
// the running executable's path in double quotes. It is a record of its own: it is neither read
// from nor written to AppConfig.start_with_windows.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_identity.h"
#include "core/result.h"
#include "platform/autostart.h"

namespace quillorin::setup {

/// The value's name (fixed, not taken from the manifest).
inline constexpr std::string_view kStartValueName = core::kProductName;
/// The first buffer size of a query.
inline constexpr std::size_t kFirstQueryBuffer = 2048;

/// The text of string-typed value data: UTF-16LE (an odd last byte ignored, unpaired surrogates
/// as U+FFFD), NULs at the end dropped, and for a multi-string value every other NUL as a line
/// feed.
std::string decode_value_text(std::span<const std::uint8_t> data, platform::ValueType type);
/// UTF-16LE code units of `text` and one NUL.
std::vector<std::uint8_t> encode_value_text(std::string_view text);

/// Whether the value exists with a string type and a text that is not blank. Every failure reads
/// as false.
bool read_start_with_windows(platform::Autostart& store);

/// The running executable's path as text.
using ExecutablePathText = std::function<core::Result<std::string>()>;
/// `exe` as text when it is a file that can be started; an error naming it otherwise.
core::Result<std::string> start_command_path(const std::filesystem::path& exe);
/// start_command_path of the path the program was started from (core::start_executable_path):
/// after the file was replaced while the app ran that is the new file, never the old image's
/// ".../quillorin (deleted)".
ExecutablePathText running_executable_path_text();

/// Opens (or creates) the key, then on: the quoted executable path as a string value; off: the
/// value removed, a failure to remove ignored. The I/O error text of the failing step.
core::Result<void> write_start_with_windows(platform::Autostart& store, bool enabled,
                                            const ExecutablePathText& executable_path);

}  // namespace quillorin::setup
