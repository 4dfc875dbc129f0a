#pragma once
// The single-instance guard as an flock() on a per-user lock file.

#include <filesystem>
#include <memory>

#include "core/env.h"
#include "platform/single_instance.h"

namespace quillorin::platform::posix {

/// The lock file: $XDG_RUNTIME_DIR/quillorin-single-instance.lock when XDG_RUNTIME_DIR is an
/// absolute path, else /tmp/quillorin-single-instance-<uid>.lock.
std::filesystem::path single_instance_lock_path(const core::Env& env);

/// A guard that locks `lock_path` (created 0600 when missing).
std::unique_ptr<SingleInstance> make_single_instance(std::filesystem::path lock_path);

}  // namespace quillorin::platform::posix
