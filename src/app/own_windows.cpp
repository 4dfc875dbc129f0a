#include "app/own_windows.h"

namespace quillorin::app {
namespace {

class AppWindows final : public platform::OwnWindows {
 public:
  explicit AppWindows(framework::App& app) : app_(app) {}

  std::optional<bool> accepts_focus(platform::WindowHandle window) override {
    auto w = find(window);
    if (!w) return std::nullopt;
    auto focusable = w->is_focusable();
    if (!focusable) return std::nullopt;
    return *focusable;
  }

  // A window of ours whose request fails (one being closed) is still never changed behind the
  // framework's back: the answer says whose it is, not whether the request took.
  bool set_accepts_focus(platform::WindowHandle window, bool accept) override {
    auto w = find(window);
    if (!w) return false;
    (void)w->set_focusable(accept);
    return true;
  }

  bool keep_above(platform::WindowHandle window) override {
    auto w = find(window);
    if (!w) return false;
    (void)w->set_always_on_top(true);
    return true;
  }

 private:
  std::shared_ptr<framework::Window> find(platform::WindowHandle window) {
    if (window == 0) return nullptr;
    for (auto& w : app_.windows()) {
      if (w->native_handle() == window) return w;
    }
    return nullptr;
  }

  framework::App& app_;
};

}  // namespace

std::shared_ptr<platform::OwnWindows> make_own_windows(framework::App& app) {
  return std::make_shared<AppWindows>(app);
}

}  // namespace quillorin::app
