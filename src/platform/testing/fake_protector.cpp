/*
 * Reverses the bytes behind a fixed prefix, so a test can predict the sealed text: "abc" becomes
 * "sealed:cba", and empty input becomes the bare prefix.
 */
#include "platform/testing/fake_protector.h"

#include <algorithm>

namespace quillorin::platform::testing {

namespace {
constexpr std::string_view kPrefix = "sealed:";
}

std::string FakeProtector::seal_for_testing(std::string_view plain) {
  std::string out(kPrefix);
  out.append(plain.rbegin(), plain.rend());
  return out;
}

core::Result<std::string> FakeProtector::protect(std::string_view plain) {
  if (fail_protect_.load()) return core::err(std::string(kFailureText));
  return seal_for_testing(plain);
}

core::Result<std::string> FakeProtector::unprotect(std::string_view sealed) {
  // The switch is checked before the prefix, so while it is set even malformed input fails with
  // kFailureText.
  if (fail_unprotect_.load()) return core::err(std::string(kFailureText));
  if (sealed.substr(0, kPrefix.size()) != kPrefix) return core::err("The data is invalid. (os error 13)");
  sealed.remove_prefix(kPrefix.size());
  return std::string(sealed.rbegin(), sealed.rend());
}

}  // namespace quillorin::platform::testing
