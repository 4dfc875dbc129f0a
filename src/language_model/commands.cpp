/*
 * Connects the two language-model commands to the command table. Each handler fills a backend with
 * pointers from the running call and a function that performs the chat request, passes it on with
 * the decoded arguments, and returns at once. The real answer arrives through the reply object
 * taken from answer_later, once the run reports its result. Both handlers share one HTTP client.
 */
#include "language_model/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "language_model/chat_client.h"
#include "language_model/rewrite_command.h"
#include "language_model/translation.h"

namespace quillorin::language_model {

using commands::Call;
using core::Json;
using core::Result;

namespace {

// Leaves openai_base at its default. The environment is held by plain pointer, so it must outlive
// each chat call made with this service.
ChatService chat_service(const Call& call, const std::shared_ptr<platform::HttpClient>& http) {
  ChatService service;
  service.env = &call.env();
  service.http = http;
  return service;
}

}  // namespace

// Both commands answer later: their chat calls run on the network pool and their waits are
// runtime timers, so a slow or abandoned call holds no worker.
void attach_commands(commands::Registry& registry, std::shared_ptr<platform::HttpClient> http) {
  // Has to happen before the handlers are attached, since they capture the pointer by value and
  // would keep a null one.
  if (!http) http = platform::make_null_http_client();
  registry.attach(
      "rewrite_transcript",
      [http](const Call& call, const std::string& raw_transcript, std::optional<std::uint8_t> tone,
             const std::optional<std::string>& profanity_mode, const std::optional<std::string>& model,
             std::optional<std::uint64_t> timeout_ms, const std::optional<std::string>& rewrite_req_id,
             std::optional<std::uint64_t> frontend_dispatch_ms) -> Result<Json> {
        RewriteBackend backend;
        backend.app = &call.app();
        backend.state = call.state().get();
        backend.runtime = &call.runtime();
        // The service is captured by value because this function can run after the handler has
        // returned, when its locals are gone. The limit arrives as a plain number; a 0 would make
        // call_chat_api use its default of 7000 ms.
        backend.call = [service = chat_service(call, http)](const std::optional<std::string>& key, const std::string& m,
                                                            const std::string& prompt, const std::string& text,
                                                            std::uint64_t t) {
          return call_rewrite_api(service, key, m, prompt, text, t);
        };
        // Filled by position, so the order must match the members of RewriteRequest. Several
        // neighbours share a type, and swapping them would still compile.
        RewriteRequest request{raw_transcript, tone,           profanity_mode,      model,
                               timeout_ms,     rewrite_req_id, frontend_dispatch_ms};
        rewrite_transcript(backend, request, [reply = call.answer_later()](Result<std::string> text) {
          reply(text.ok() ? Result<Json>(Json(std::move(text).value())) : Result<Json>(std::move(text).take_error()));
        });
        // Only a placeholder for the registry; the outcome goes through reply. For a blank
        // transcript reply has already run by now, because rewrite_transcript answers that case
        // directly.
        return Json(nullptr);
      });
  // Takes no request id, unlike the rewrite, so this handler has nothing by which to join
  // duplicate requests.
  registry.attach("translate_transcript",
                  [http](const Call& call, const std::string& input_text, const std::string& source_language,
                         const std::string& target_language, const std::optional<std::string>& model,
                         std::optional<std::uint64_t> timeout_ms) -> Result<Json> {
                    TranslateBackend backend;
                    backend.env = &call.env();
                    backend.runtime = &call.runtime();
                    backend.call = [service = chat_service(call, http)](const std::optional<std::string>& key,
                                                                        const std::string& m, const std::string& source,
                                                                        const std::string& target,
                                                                        const std::string& text, std::uint64_t t) {
                      return call_translate_api(service, key, m, source, target, text, t);
                    };
                    translate_transcript(backend, input_text, source_language, target_language, model, timeout_ms,
                                         [reply = call.answer_later()](Result<TranslationResult> result) {
                                           // Success is turned into JSON from the result in place,
                                           // while an error is moved out of it. Only one branch
                                           // runs, so the result is not read after the move.
                                           reply(result.ok() ? Result<Json>(to_json(*result))
                                                             : Result<Json>(std::move(result).take_error()));
                                         });
                    return Json(nullptr);
                  });
}

}  // namespace quillorin::language_model
