/*
 * Binds two command names to loading and saving the word list, turning the outcome into JSON or an
 * error. The call's state is dereferenced unchecked, so it must be present.
 */
#include "dictionary/commands.h"

#include "dictionary/dictionary.h"

namespace quillorin::dictionary {

using commands::Call;
using core::Json;
using core::Result;

void attach_commands(commands::Registry& registry) {
  registry.attach("load_dictionary", [](const Call& call) -> Result<Json> {
    Q_TRY_ASSIGN(words, load_dictionary(call.app(), *call.state()));
    return Json(words);
  });
  registry.attach("save_dictionary", [](const Call& call, const std::vector<std::string>& words) -> Result<Json> {
    Q_TRY_VOID(save_dictionary(call.app(), *call.state(), words));
    return Json(nullptr);
  });
}

}  // namespace quillorin::dictionary
