#include "setup/context.h"

#include <mutex>

#include "platform/xdg/xdg_autostart.h"

namespace quillorin::setup {

namespace {

struct Context {
  std::mutex mu;
  std::shared_ptr<platform::Autostart> store;
};

// Never destroyed: commands on worker threads may still run while the process exits.
Context& context() {
  static auto* c = new Context();
  return *c;
}

}  // namespace

void set_autostart(std::shared_ptr<platform::Autostart> store) {
  std::lock_guard lock(context().mu);
  context().store = std::move(store);
}

std::shared_ptr<platform::Autostart> autostart_for(framework::App& app) {
  std::lock_guard lock(context().mu);
  Context& c = context();
  if (c.store) return c.store;
  // Cheap to make, and each application handle may have its own environment.
  return platform::xdg::make_autostart(app.env());
}

}  // namespace quillorin::setup
