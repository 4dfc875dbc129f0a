#pragma once
// Where the per-user files and the shipped resources live.

#include <filesystem>
#include <string_view>

#include "core/app_identity.h"
#include "core/env.h"
#include "core/result.h"

namespace quillorin::core {

/// The bundle identifier that names the per-user folders.
inline constexpr std::string_view kBundleId = kAppIdentifier;
/// "unknown path"
inline constexpr std::string_view kUnknownPathText = "unknown path";

/// $XDG_DATA_HOME/com.quillorin.app, else $HOME/.local/share/com.quillorin.app (an XDG_DATA_HOME
/// that is not absolute is ignored, as the XDG rules say); "unknown path" when neither is known.
/// An existing folder there that another user owns or others may write is refused with
/// check_private_dir's text: no record is read or written in it. Creates nothing.
Result<std::filesystem::path> resolve_app_data_dir(const Env& env);

/// $XDG_CONFIG_HOME, else $HOME/.config; "unknown path" when neither is known.
Result<std::filesystem::path> resolve_config_home(const Env& env);

/// Given a resolved application directory (or its failure), creates it with missing parents (the
/// directory itself 0700) and joins `file_name`: the path, "unknown path", or the OS error text of the creation.
Result<std::filesystem::path> app_file_path(const Result<std::filesystem::path>& app_dir, std::string_view file_name);

/// The folder of the running executable (resolved through /proc/self/exe).
Result<std::filesystem::path> executable_dir();
/// The running executable itself.
Result<std::filesystem::path> executable_path();

}  // namespace quillorin::core
