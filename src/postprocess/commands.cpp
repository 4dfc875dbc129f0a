#include "postprocess/commands.h"

#include <string>

#include "postprocess/local_polish.h"

namespace quillorin::postprocess {

using commands::Call;
using core::Json;
using core::Result;

void attach_commands(commands::Registry& registry) {
  // The flag is one atomic byte with no ordering against other state: a rewrite that has
  // read it finishes under the value it read.
  registry.attach("set_privacy_mode", [](const Call& call, bool enabled) -> Result<Json> {
    call.state()->privacy_mode.store(enabled, std::memory_order_relaxed);
    return Json(nullptr);
  });
  registry.attach("get_privacy_mode", [](const Call& call) -> Result<Json> {
    return Json(call.state()->privacy_mode.load(std::memory_order_relaxed));
  });
  registry.attach("local_polish_transcript", [](const Call& call, const std::string& raw_transcript) -> Result<Json> {
    return Json(local_polish_transcript(raw_transcript, call.env()));
  });
}

}  // namespace quillorin::postprocess
