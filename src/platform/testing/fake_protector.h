#pragma once
// A reversible stand-in for the protector, with a failure switch.

#include <atomic>
#include <string>
#include <string_view>

#include "platform/protector.h"

namespace quillorin::platform::testing {

/// Seals by prefixing "sealed:" and reversing the bytes; opens only what it sealed that way.
/// Threads: any. Ownership: owned by the test.
class FakeProtector final : public Protector {
 public:
  core::Result<std::string> protect(std::string_view plain) override;
  core::Result<std::string> unprotect(std::string_view sealed) override;

  /// While set, protect fails with this text.
  void fail_protect_for_testing(bool fail) { fail_protect_.store(fail); }
  /// While set, unprotect fails with this text.
  void fail_unprotect_for_testing(bool fail) { fail_unprotect_.store(fail); }
  /// The text both switches fail with.
  static constexpr std::string_view kFailureText = "Access is denied. (os error 5)";

  /// What protect makes of `plain`, for building fixtures.
  static std::string seal_for_testing(std::string_view plain);

 private:
  std::atomic<bool> fail_protect_{false};
  std::atomic<bool> fail_unprotect_{false};
};

}  // namespace quillorin::platform::testing
