/*
 * Registers the capture and insert commands, with the reader for the insert options. Capturing
 * runs inside the call and returns its result at once, while inserting only submits a job and
 * returns; the job's end callback later sends the result or an error through the reply taken from
 * the call. Each handler holds its own copy of the context, so the caller's object need not
 * outlive the registration.
 */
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
                    // Only an explicit false turns a flag off: options with restore_focus_target
                    // false and the other flag null give restore = false, avoid = true.
                    const bool restore = !options || options->restore_focus_target.value_or(true);
                    const bool avoid = !options || options->avoid_clipboard_when_win_down.value_or(true);
                    // The insertion runs on its own pool, never behind network calls, and the task
                    // answers when it ends without holding a worker; a caller that gives up does not
                    // stop it.
                    commands::Reply reply = call.answer_later();
                    auto job = call.runtime().insertion().submit(
                        [ctx, text, restore, avoid] { return perform_text_insertion(ctx, text, restore, avoid); });
                    // Captured by value, since the handler may return before the insertion ends.
                    job.on_end([job, reply]() mutable {
                      auto outcome = job.poll();
                      switch (outcome.status) {
                        case core::JobStatus::Done: {
                          core::Result<InsertResult> result = std::move(*outcome.value);
                          // Done means only that the job ran to its end; the insertion can still
                          // have failed, and its own error text is passed on.
                          if (!result) {
                            reply(std::move(result).take_error());
                          } else {
                            reply(to_json(*result));
                          }
                          return;
                        }
                        case core::JobStatus::Failed:
                          reply(core::err("insertion task failed: it ended abnormally"));
                          return;
                        case core::JobStatus::Cancelled: reply(core::err("insertion task was cancelled")); return;
                        // Leaves the switch for the reply below it, so this status is answered
                        // too.
                        case core::JobStatus::TimedOut: break;
                      }
                      reply(core::err("insertion task did not finish"));
                    });
                    return core::Json(nullptr);
                  });
}

}  // namespace quillorin::insertion
