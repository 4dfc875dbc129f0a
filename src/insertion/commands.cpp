#include "insertion/commands.h"

#include "core/runtime.h"
#include "insertion/insert_text.h"
#include "insertion/target.h"

namespace quillorin::insertion {

void attach_commands(commands::Registry& registry, const Context& ctx) {
  registry.attach_record<InsertTextOptions>("InsertTextOptions",
                                            [](const core::Json& value) { return read_insert_text_options(value); });
  registry.attach("capture_insert_target", [ctx](const commands::Call&) -> core::Result<core::Json> {
    return core::Json(capture_insert_target(ctx));
  });
  registry.attach("insert_text",
                  [ctx](const commands::Call& call, const std::string& text,
                        const std::optional<InsertTextOptions>& options) -> core::Result<core::Json> {
                    const bool restore = !options || options->restore_focus_target.value_or(true);
                    const bool avoid = !options || options->avoid_clipboard_when_win_down.value_or(true);
                    // The task waits for the insertion without a deadline of its own; a caller that gives up
                    // does not stop it.
                    auto job = call.runtime().blocking().submit(
                        [ctx, text, restore, avoid] { return perform_text_insertion(ctx, text, restore, avoid); });
                    auto outcome = job.wait();
                    switch (outcome.status) {
                      case core::JobStatus::Done: {
                        core::Result<InsertResult> result = std::move(*outcome.value);
                        if (!result) return std::move(result).take_error();
                        return to_json(*result);
                      }
                      case core::JobStatus::Failed: return core::err("insertion task failed: it ended abnormally");
                      case core::JobStatus::Cancelled: return core::err("insertion task was cancelled");
                      case core::JobStatus::TimedOut: break;
                    }
                    return core::err("insertion task did not finish");
                  });
}

}  // namespace quillorin::insertion
