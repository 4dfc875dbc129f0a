/*
 * Binds command names to the dialog and bar functions and turns their results into JSON replies.
 * Dialog commands work through the app of the call, while bar commands share the captured desktop.
 * The work-bottom and desktop-guard handlers read the layout generation first, compute their
 * answer, then arm a shared notice and mark the reply as kept only if the generation has not
 * moved. The desktop's layout listener and a change of the settings mark both fire that notice.
 */
#include "dialog/commands.h"

#include <memory>

#include "dialog/bar_window.h"
#include "dialog/dialog_layout.h"
#include "dialog/dialog_windows.h"

namespace quillorin::dialog {
namespace {

using commands::Call;
using core::Json;
using core::Result;

// Commands without a value of their own reply with JSON null on success; an error passes through
// unchanged.
Result<Json> null_or_error(const Result<void>& r) {
  if (!r.ok()) return core::err(r.error());
  return Json(nullptr);
}

}  // namespace

// Handlers capture the shared pointers by value, so the desktop, cache and notice live as long as
// the handlers, well past the end of this function.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::Desktop> desktop) {
  registry.attach(
      "open_settings_dialog",
      [](const Call& c, const std::string& label, const std::string& kind, const std::optional<std::string>& mode,
         double width, double height, std::optional<std::uint8_t> tool_slot) -> Result<Json> {
        return null_or_error(open_or_focus_dialog(c.app(), label, kind, mode, width, height, tool_slot));
      });
  registry.attach("dock_tool_dialog_to_bar", [](const Call& c, const std::string& label) -> Result<Json> {
    return null_or_error(dock_tool_dialog_to_bar(c.app(), label));
  });
  registry.attach("show_settings_and_reflow_tools",
                  [](const Call& c, const std::vector<std::string>& tool_labels,
                     const std::vector<std::string>& detached_labels) -> Result<Json> {
                    auto state = show_settings_and_reflow_tools(c.app(), tool_labels, detached_labels);
                    if (!state.ok()) return core::err(state.error());
                    return state->to_json();
                  });
  registry.attach("hide_settings_dialog_instance",
                  [](const Call& c) -> Result<Json> { return null_or_error(hide_settings_dialog_instance(c.app())); });
  registry.attach("close_settings_dialog_instance", [](const Call& c, const std::string& label) -> Result<Json> {
    return null_or_error(close_settings_dialog_instance(c.app(), label));
  });
  registry.attach("close_settings_dialog", [](const Call& c) -> Result<Json> {
    // Close errors are discarded in the callee, so this command replies null regardless.
    close_all_settings_dialogs(c.app());
    return Json(nullptr);
  });

  // One cache serves every call of the command, but it holds only the last point asked for:
  // alternating between two points misses each time.
  auto work_bottom = std::make_shared<WorkBottomCache>();
  // The page keeps the answer until the layout moves: its margin poll then costs no round trip.
  auto stale = std::make_shared<WorkBottomStaleNotice>();
  // The listener owns a share of the notice, so it stays valid for as long as the desktop holds
  // the listener.
  if (desktop) desktop->set_layout_listener([stale] { stale->layout_moved(); });
  registry.attach("get_effective_work_bottom",
                  [desktop, work_bottom, stale](const Call& c, std::int32_t mon_x, std::int32_t mon_y) {
                    // Must come before the answer is read: taken afterwards, it would hide a move
                    // during the read and let an outdated reply be kept.
                    const std::optional<std::uint64_t> read_at = desktop->layout_generation();
                    const std::int32_t bottom = work_bottom->get(*desktop, mon_x, mon_y);
                    // If arming is refused, the reply is still sent but not marked as kept, so the
                    // page has to ask again.
                    if (stale->arm(*desktop, read_at, c.app())) (void)c.keep_reply();
                    return Result<Json>(Json(bottom));
                  });
  registry.attach("get_monitor_work_area", [desktop](const Call&, std::int32_t mon_x, std::int32_t mon_y) {
    const auto area = get_monitor_work_area(*desktop, mon_x, mon_y);
    return Result<Json>(Json::array({area[0], area[1]}));
  });
  registry.attach("set_no_activate", [desktop](const Call& c, bool no_activate) -> Result<Json> {
    set_no_activate(c.app(), *desktop, no_activate);
    return Json(nullptr);
  });
  // Kept too: while the layout and the settings' mark stay as they were, the desktop guard's next
  // round would find the bar where this one left it, so it need not wake either process. What
  // this round changes moves the layout, and its events call the answer stale.
  registry.attach("ensure_on_current_desktop", [desktop, stale](const Call& c) -> Result<Json> {
    const std::optional<std::uint64_t> read_at = desktop->layout_generation();
    ensure_on_current_desktop(c.app(), *desktop, *c.state());
    // When the call itself moved the bar and with it the generation, arming fails and the next
    // round runs in full.
    if (stale->arm(*desktop, read_at, c.app())) (void)c.keep_reply();
    return Json(nullptr);
  });
  registry.attach("set_settings_open", [desktop, stale](const Call& c, bool open) -> Result<Json> {
    set_settings_open(*desktop, *c.state(), settings_return_target(), open);
    // Comes after the mark has changed, so a page that asks again on the event gets an answer
    // based on the new mark. Nothing is emitted if no reply was kept.
    stale->layout_moved();  // the guard's answer depended on the mark
    return Json(nullptr);
  });
  registry.attach("remember_settings_return_target", [desktop](const Call&) -> Result<Json> {
    remember_settings_return_target(*desktop, settings_return_target());
    return Json(nullptr);
  });
  registry.attach("get_system_accent_color", [desktop](const Call&) -> Result<Json> {
    const auto colour = get_system_accent_color(*desktop);
    // A colour that reads as 0 reaches the page as null, not as black.
    if (!colour) return Json(nullptr);
    return Json(*colour);
  });
}

}  // namespace quillorin::dialog
