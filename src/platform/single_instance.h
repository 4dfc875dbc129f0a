#pragma once
// One running instance per user session.

#include <memory>

namespace quillorin::platform {

/// What acquiring the instance lock found.
enum class InstanceLock {
  /// This process holds the lock until it exits.
  Acquired,
  /// Another process of this user's session holds it.
  AlreadyRunning,
  /// The lock could not be set up (no usable lock file); start-up goes on unguarded.
  Unavailable,
};

/// The per-session single-instance guard.
/// Threads: acquire() is called once, on the main thread, before anything else starts.
/// Ownership: the lock lives as long as this object; the composition root keeps it until the
/// process ends, and the operating system releases it with the process.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  /// Tries to take the lock without waiting.
  virtual InstanceLock acquire() = 0;
};

}  // namespace quillorin::platform
