#pragma once
// Sealing of the credentials that per-user files keep (API keys, the customer-endpoint token).

#include <string>
#include <string_view>

#include "core/result.h"

namespace quillorin::platform {

/// Seals short secrets so that only the current user can open them again, without a prompt.
/// Threads: every member may be called from any thread at once.
/// Ownership: the composition root creates one and shares it with the commands that need it.
class Protector {
 public:
  virtual ~Protector() = default;

  /// The sealed bytes of `plain` (any bytes); an error text when sealing is not possible.
  virtual core::Result<std::string> protect(std::string_view plain) = 0;
  /// The bytes that `protect` sealed; an error text for anything else (damaged, foreign,
  /// sealed for another user or with another key).
  virtual core::Result<std::string> unprotect(std::string_view sealed) = 0;
};

}  // namespace quillorin::platform
