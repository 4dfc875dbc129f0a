#pragma once
// The Linux start-at-login store: an XDG autostart desktop entry whose Exec line holds the value.

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "platform/autostart.h"

namespace quillorin::platform::xdg {

/// The entry's file name inside the autostart folder.
inline constexpr std::string_view kEntryFileName = "com.quillorin.app.desktop";

/// The store over `$XDG_CONFIG_HOME/autostart` (else `~/.config/autostart`), resolved now.
/// The key is that folder; the one value is the entry com.quillorin.app.desktop, whose Exec line
/// carries the value's text and whose Name is the value's name. A value reads back as a string
/// value holding the Exec text, present exactly when the entry file exists.
std::shared_ptr<Autostart> make_autostart(const core::Env& env);

/// The same over a given folder (or the resolver's failure).
std::shared_ptr<Autostart> make_autostart_in(core::Result<std::filesystem::path> autostart_dir);

/// The Exec value for a command text: desktop-entry quoting inside double-quoted arguments,
/// "%" doubled, then the string escapes. Exposed for tests.
std::string exec_value_from_command(std::string_view command);
/// The command text back from an Exec value (the inverse of exec_value_from_command).
std::string command_from_exec_value(std::string_view exec);

}  // namespace quillorin::platform::xdg
