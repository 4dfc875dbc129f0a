#pragma once
// Poisons a core::Poisonable the way a failed holder does: an exception unwinds through its guard.

#include <stdexcept>

#include "core/poisonable.h"

namespace quillorin::testing_support {

/// Waits for the lock when another holds it; nothing when it is poisoned already.
template <class T>
void poison(core::Poisonable<T>& lock) {
  try {
    auto guard = lock.lock();
    if (!guard) return;
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quillorin::testing_support
