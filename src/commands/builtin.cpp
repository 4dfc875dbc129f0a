#include "commands/builtin.h"

#include <string>

#include "core/build_info.h"

namespace quillorin::commands {

void attach_builtin_commands(Registry& registry) {
  registry.attach("quit_app", [](const Call& call) -> core::Result<core::Json> {
    // Nothing may refuse the exit: the request goes out and the reply follows at once.
    call.app().exit(0);
    return core::Json(nullptr);
  });
  registry.attach("get_build_fingerprint",
                  [](const Call&) -> core::Result<core::Json> { return core::Json(std::string(core::build_id())); });
}

}  // namespace quillorin::commands
