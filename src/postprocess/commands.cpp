#include "postprocess/commands.h"

#include "postprocess/local_polish.h"

namespace quillorin::postprocess {

void attach_commands(commands::Registry& registry) {
  // The flag is one atomic byte with no ordering against other state: a rewrite that has
  // read it finishes under the value it read.
  registry.attach("set_privacy_mode", [](const commands::Call& call) -> core::Result<core::Json> {
    call.state->privacy_mode.store(call.args.boolean("enabled"), std::memory_order_relaxed);
    return core::Json(nullptr);
  });
  registry.attach("get_privacy_mode", [](const commands::Call& call) -> core::Result<core::Json> {
    return core::Json(call.state->privacy_mode.load(std::memory_order_relaxed));
  });
  registry.attach("local_polish_transcript", [](const commands::Call& call) -> core::Result<core::Json> {
    return core::Json(local_polish_transcript(call.args.string("rawTranscript"), call.app.env()));
  });
}

}  // namespace quillorin::postprocess
