// telemetry-identity.json: a stored identity reads back as itself from the text the app writes;
// the record one call stores leads the next call with the same version to "existing" with the
// same install id and the record unchanged.

#include <string>

#include "telemetry/telemetry_identity.h"
#include "fuzz_check.h"

namespace telemetry = quillorin::telemetry;
namespace core = quillorin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stored = telemetry::parse_stored_identity(quillorin::fuzz::as_text(data, size));
  if (!stored) return 0;
  const auto back = telemetry::parse_stored_identity(telemetry::stored_identity_to_text(*stored));
  QFUZZ_CHECK(back && *back == *stored);

  auto generate = []() -> core::Result<std::string> { return std::string("00000000-0000-4000-8000-000000000000"); };
  const auto first = telemetry::observe(*stored, "1.4.3", generate);
  QFUZZ_CHECK(first.ok());
  const auto reread = telemetry::parse_stored_identity(telemetry::stored_identity_to_text(first->stored));
  QFUZZ_CHECK(reread && *reread == first->stored);
  const auto second = telemetry::observe(*reread, "1.4.3", generate);
  QFUZZ_CHECK(second.ok());
  QFUZZ_CHECK(second->reply.lifecycle == "existing");
  QFUZZ_CHECK(second->reply.install_id == first->reply.install_id);
  QFUZZ_CHECK(second->stored == first->stored);
  return 0;
}
