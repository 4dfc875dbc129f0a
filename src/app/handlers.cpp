/*
 * Fills one registry with the commands of every module listed here, handing each module only the
 * services it takes. Two services may be unset: a missing insertion context is replaced by the
 * headless one, and a missing info logger leaves stt with a default privacy line.
 */
#include "app/handlers.h"

#include "activity_log/commands.h"
#include "audio/commands.h"
#include "commands/builtin.h"
#include "config/commands.h"
#include "dialog/commands.h"
#include "dictionary/commands.h"
#include "history/commands.h"
#include "hotkey/commands.h"
#include "insertion/commands.h"
#include "insertion/context.h"
#include "language_model/commands.h"
#include "postprocess/commands.h"
#include "setup/commands.h"
#include "stt/commands.h"
#include "telemetry/commands.h"

namespace quillorin::app {

void attach_all_handlers(commands::Registry& registry, const Services& services) {
  commands::attach_builtin_commands(registry);
  activity_log::attach_commands(registry);
  audio::attach_commands(registry, services.audio, services.ws);
  config::attach_commands(registry, services.protector, services.warn);
  dialog::attach_commands(registry, services.desktop);
  dictionary::attach_commands(registry);
  history::attach_commands(registry);
  hotkey::attach_commands(registry, services.hotkeys);
  insertion::attach_commands(registry, services.insertion ? *services.insertion : insertion::headless_context());
  language_model::attach_commands(registry, services.http);
  postprocess::attach_commands(registry);
  setup::attach_commands(registry, services.protector, services.autostart);
  stt::PrivacyLine privacy_line;
  // The logger is copied into the closure, so the callback does not depend on the Services object
  // outliving this call. The check comes first because a closure around an unset logger would look
  // usable and fail only when called.
  if (services.info) privacy_line = [info = services.info](std::string_view message) { info("privacy", message); };
  stt::attach_commands(registry, services.http, std::move(privacy_line));
  telemetry::attach_commands(registry);
}

}  // namespace quillorin::app
