#pragma once
// The path the program was started from, for what must start it again.

#include <filesystem>

namespace quillorin::core {

/// core::own_executable_path() as it read the first time this was asked, which `main` does first
/// thing, before an update can rename another file over it. Once the file was replaced or
/// removed, the kernel names the old image (".../quillorin (deleted)"); this stays the path to
/// start the program by. Empty when unknown.
const std::filesystem::path& start_executable_path();

}  // namespace quillorin::core
