/*
 * Creates the configured windows in order before the setup hook runs, so the hook can rely on
 * them; the first failure returns at once and leaves earlier windows open.
 */
#include "framework/app.h"

namespace quillorin::framework {

core::Result<void> create_windows_and_run_setup(App& app, const std::vector<WindowConfig>& windows,
                                                const SetupHook& hook) {
  for (const auto& w : windows) {
    auto created = app.create_window(w);
    if (!created) return core::err(created.error());
  }
  if (!hook) return core::ok();
  auto r = hook(app);
  if (!r) return core::err("error encountered during setup hook: " + r.error());
  return core::ok();
}

}  // namespace quillorin::framework
