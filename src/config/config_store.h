#pragma once
// config.json and the two settings commands: load_config and save_config.

#include <filesystem>

#include "config/app_config.h"
#include "config/context.h"
#include "core/result.h"
#include "framework/app.h"
#include "platform/protector.h"
#include "state/app_state.h"

namespace quillorin::config {

/// The file name inside the application directory.
inline constexpr std::string_view kConfigFileName = "config.json";

/// config.json in the application directory, which is created with its parents: the path,
/// "unknown path", or the OS error text of the creation.
core::Result<std::filesystem::path> config_path(framework::App& app);

/// What config.json may hold at most; a larger file is unreadable.
inline constexpr std::size_t kConfigFileLimit = 4u << 20;

/// Reads config.json (the defaults when it is absent), opens the protected credential,
/// normalises, exports, and copies privacy_mode into the state's flag. A JSON object (or array)
/// that is not an AppConfig keeps the members that read (a privacy member that does not takes
/// its most private value); it is renamed aside with a warn line and what was kept is written
/// back. A file that cannot be read as settings at all (not a regular file, larger than
/// kConfigFileLimit, not UTF-8, not JSON of that shape) fails the command with the reason, after
/// exporting the most private record and setting the privacy flag; when it was such a file it is
/// renamed aside and that record written in its place. Warn lines go to `sink` (standard error
/// when empty).
core::Result<AppConfig> load_config(framework::App& app, state::AppState& state, platform::Protector& protector,
                                    const WarnSink& sink = {});

/// Normalises and exports `config`, ends a live session the new settings would not open as it
/// is (with a warn line to `sink` naming its route), then writes config.json (atomically, the
/// credential protected) and, after a successful write, copies privacy_mode into the state's
/// flag.
core::Result<void> save_config(framework::App& app, state::AppState& state, platform::Protector& protector,
                               AppConfig config, const WarnSink& sink = {});

}  // namespace quillorin::config
