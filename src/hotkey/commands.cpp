/*
 * Connects five command names to one shared HotkeyRuntime. Each body forwards its arguments to the
 * runtime and turns the outcome into JSON; no hotkey logic or state lives here.
 */
#include "hotkey/commands.h"

#include <string>
#include <utility>

namespace quillorin::hotkey {

// Every lambda copies the shared_ptr, so the runtime lives at least as long as any attached body.
void attach_commands(commands::Registry& registry, std::shared_ptr<HotkeyRuntime> hotkeys) {
  registry.attach("register_hotkey",
                  [hotkeys](const commands::Call&, const std::string& target, const std::string& hotkey_type,
                            const std::string& hotkey_value) -> core::Result<core::Json> {
                    // An error leaves the body here and becomes the command's result; success
                    // carries no value and answers null.
                    Q_TRY_VOID(hotkeys->register_hotkey(target, hotkey_type, hotkey_value));
                    return core::Json(nullptr);
                  });
  registry.attach("get_registered_hotkey_state",
                  [hotkeys](const commands::Call&, const std::string& target) -> core::Result<core::Json> {
                    Q_TRY_ASSIGN(state, hotkeys->get_registered_hotkey_state(target));
                    return to_json(state);
                  });
  // This reader has no error path, so its value is wrapped directly.
  registry.attach("get_registered_hotkey_display", [hotkeys](const commands::Call&) -> core::Result<core::Json> {
    return core::Json(hotkeys->get_registered_hotkey_display());
  });
  registry.attach("begin_hotkey_capture", [hotkeys](const commands::Call&) -> core::Result<core::Json> {
    hotkeys->begin_hotkey_capture();
    return core::Json(nullptr);
  });
  registry.attach("cancel_hotkey_capture", [hotkeys](const commands::Call&) -> core::Result<core::Json> {
    hotkeys->cancel_hotkey_capture();
    return core::Json(nullptr);
  });
}

}  // namespace quillorin::hotkey
