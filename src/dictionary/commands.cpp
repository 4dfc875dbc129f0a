#include "dictionary/commands.h"

#include "dictionary/dictionary.h"

namespace quillorin::dictionary {

void attach_commands(commands::Registry& registry) {
  registry.attach("load_dictionary", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_ASSIGN(words, load_dictionary(call.app, *call.state));
    return core::Json(words);
  });
  registry.attach("save_dictionary", [](const commands::Call& call) -> core::Result<core::Json> {
    Q_TRY_VOID(save_dictionary(call.app, *call.state, call.args.string_list("words")));
    return core::Json(nullptr);
  });
}

}  // namespace quillorin::dictionary
