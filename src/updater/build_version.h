#pragma once
// The version a build of this application carries in its own file, read without running it.

#include <filesystem>
#include <string>

#include "core/result.h"

namespace quillorin::updater {

/// The text of the ELF section core::kVersionSection of `executable` (framed by a zero byte on
/// each side), when it reads as a semantic version. Errors contain "install".
core::Result<std::string> read_build_version(const std::filesystem::path& executable);
/// The same for the regular file open at `fd`, read by position (the descriptor's offset stays).
core::Result<std::string> read_build_version_fd(int fd);

}  // namespace quillorin::updater
