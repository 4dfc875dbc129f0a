#include "stt/live_stream.h"

namespace quillorin::stt {

core::Result<void> start_streaming_stt(const LiveServices&, state::AppState&, std::uint32_t, const std::string&) {
  // No live session yet: every recording is transcribed by the upload.
  return core::ok();
}

}  // namespace quillorin::stt
