/*
 * Turns two environment variables into the relay's base address and its off switch, holding no
 * state between calls.
 */
#include "core/relay.h"

#include "core/text.h"

namespace quillorin::core {

std::string relay_base_url(const Env& env) {
  const std::string value = env.get(kRelayUrlVar);
  // A view into `value`, which must outlive it.
  std::string_view base = trim(value);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(kBuiltInRelayBase);
  return std::string(base);
}

bool relay_disabled(const Env& env) {
  const std::string value = env.get("QUILLORIN_RELAY_DISABLED");
  return trim(value) == "1";
}

}  // namespace quillorin::core
