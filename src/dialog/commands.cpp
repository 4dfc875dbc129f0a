#include "dialog/commands.h"

#include "dialog/bar_window.h"
#include "dialog/desktop_context.h"
#include "dialog/dialog_layout.h"
#include "dialog/dialog_windows.h"

namespace quillorin::dialog {
namespace {

using commands::Call;
using core::Json;
using core::Result;

Result<Json> null_or_error(const Result<void>& r) {
  if (!r.ok()) return core::err(r.error());
  return Json(nullptr);
}

}  // namespace

void attach_commands(commands::Registry& registry) {
  registry.attach("open_settings_dialog", [](const Call& c) -> Result<Json> {
    return null_or_error(open_or_focus_dialog(c.app, c.args.string("label"), c.args.string("kind"),
                                              c.args.opt_string("mode"), c.args.number("width"),
                                              c.args.number("height"), c.args.opt_byte("toolSlot")));
  });
  registry.attach("dock_tool_dialog_to_bar", [](const Call& c) -> Result<Json> {
    return null_or_error(dock_tool_dialog_to_bar(c.app, c.args.string("label")));
  });
  registry.attach("show_settings_and_reflow_tools", [](const Call& c) -> Result<Json> {
    auto state =
        show_settings_and_reflow_tools(c.app, c.args.string_list("toolLabels"), c.args.string_list("detachedLabels"));
    if (!state.ok()) return core::err(state.error());
    return state->to_json();
  });
  registry.attach("hide_settings_dialog_instance",
                  [](const Call& c) -> Result<Json> { return null_or_error(hide_settings_dialog_instance(c.app)); });
  registry.attach("close_settings_dialog_instance", [](const Call& c) -> Result<Json> {
    return null_or_error(close_settings_dialog_instance(c.app, c.args.string("label")));
  });
  registry.attach("close_settings_dialog", [](const Call& c) -> Result<Json> {
    close_all_settings_dialogs(c.app);
    return Json(nullptr);
  });

  registry.attach("get_effective_work_bottom", [](const Call& c) -> Result<Json> {
    return Json(get_effective_work_bottom(*current_desktop(), c.args.i32("monX"), c.args.i32("monY")));
  });
  registry.attach("get_monitor_work_area", [](const Call& c) -> Result<Json> {
    const auto area = get_monitor_work_area(*current_desktop(), c.args.i32("monX"), c.args.i32("monY"));
    return Json::array({area[0], area[1]});
  });
  registry.attach("set_no_activate", [](const Call& c) -> Result<Json> {
    set_no_activate(c.app, *current_desktop(), c.args.boolean("noActivate"));
    return Json(nullptr);
  });
  registry.attach("ensure_on_current_desktop", [](const Call& c) -> Result<Json> {
    ensure_on_current_desktop(c.app, *current_desktop(), *c.state);
    return Json(nullptr);
  });
  registry.attach("set_settings_open", [](const Call& c) -> Result<Json> {
    set_settings_open(*current_desktop(), *c.state, settings_return_target(), c.args.boolean("open"));
    return Json(nullptr);
  });
  registry.attach("remember_settings_return_target", [](const Call&) -> Result<Json> {
    remember_settings_return_target(*current_desktop(), settings_return_target());
    return Json(nullptr);
  });
  registry.attach("get_system_accent_color", [](const Call&) -> Result<Json> {
    const auto colour = get_system_accent_color(*current_desktop());
    if (!colour) return Json(nullptr);
    return Json(*colour);
  });
}

}  // namespace quillorin::dialog
