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

/// Reads config.json (the defaults when it is absent), opens the protected credential,
/// normalises, exports, and copies privacy_mode into the state's flag. A file that exists but is
/// not an AppConfig in JSON (or not UTF-8) is renamed aside with a warn line first; the defaults
/// then apply (for bytes that are not UTF-8 the command still fails with that text). The warn
/// line goes to `sink` (standard error when empty). Writes nothing else.
core::Result<AppConfig> load_config(framework::App& app, state::AppState& state, platform::Protector& protector,
                                    const WarnSink& sink = {});

/// Normalises and exports `config`, then writes config.json (atomically, the credential
/// protected) and, after a successful write, copies privacy_mode into the state's flag.
core::Result<void> save_config(framework::App& app, state::AppState& state, platform::Protector& protector,
                               AppConfig config);

}  // namespace quillorin::config
