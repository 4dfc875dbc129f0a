/*
 * Keeps the process's desktop in a mutex-guarded slot and hands out shared ownership, so a
 * caller's desktop survives a later replacement.
 */
#include "dialog/desktop_context.h"

#include <mutex>

namespace quillorin::dialog {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<platform::Desktop> desktop;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_desktop(std::shared_ptr<platform::Desktop> desktop) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.desktop = std::move(desktop);
}

std::shared_ptr<platform::Desktop> current_desktop() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  // The fallback is stored, so later callers share one instance until another desktop is set.
  if (!s.desktop) s.desktop = platform::make_null_desktop();
  return s.desktop;
}

}  // namespace quillorin::dialog
