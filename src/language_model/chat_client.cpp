/*
 * Turns one rewrite or translation into a single chat-completions POST, and the reply into plain
 * text or a one-line error. The two entry points differ only in their Purpose and in how they
 * build the two messages; both hand over to call_chat_api. That function builds the request and
 * then narrows the outcome step by step: transport failure, HTTP status, record shape, first
 * choice, usable text. The first step that fails ends the call, and its error text passes through
 * without_key. Nothing is retried or remembered between calls.
 */
#include "language_model/chat_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/relay.h"
#include "core/text.h"
#include "language_model/chat_api.h"
#include "language_model/chat_records.h"

namespace quillorin::language_model {
namespace {

// Holds what sets the two kinds of call apart. The prefix opens each error text, and the
// temperature is sent only to models that accept one.
struct Purpose {
  std::string_view prefix;
  float temperature;
};
constexpr Purpose kRewrite{"REWRITE", 0.15f};
constexpr Purpose kTranslate{"TRANSLATE", 0.0f};

// The key must not reach a page, a log line or standard error, whatever a peer or the HTTP
// library puts into a description.
std::string without_key(std::string text, const std::optional<std::string>& api_key) {
  // An empty key would match at every position, so the loop below would never end.
  if (!api_key || api_key->empty()) return text;
  for (std::size_t at = text.find(*api_key); at != std::string::npos; at = text.find(*api_key, at)) {
    text.replace(at, api_key->size(), "[redacted]");
  }
  return text;
}

// "{PREFIX}_API_{CODE}" followed by the model and what the template adds.
std::string error_head(const Purpose& purpose, std::string_view code, std::string_view model) {
  // A rewrite that times out on gpt-6-luna gives "REWRITE_API_TIMEOUT model=gpt-6-luna". The
  // spelling is a contract: parse_api_error_code and is_timeout_error search error texts for these
  // codes.
  std::string out(purpose.prefix);
  out += "_API_";
  out += code;
  out += " model=";
  out += model;
  return out;
}

core::Result<std::string> call_chat_api(const ChatService& service, const Purpose& purpose,
                                        const std::optional<std::string>& api_key, const std::string& model,
                                        std::string system_message, std::string user_message,
                                        std::optional<std::uint64_t> timeout_ms) {
  auto fail = [&](std::string text) { return core::err(without_key(std::move(text), api_key)); };

  ChatRequest request;
  request.model = model;
  request.messages.push_back({"system", std::move(system_message)});
  request.messages.push_back({"user", std::move(user_message)});
  if (model_accepts_temperature(model)) request.temperature = purpose.temperature;

  const std::uint64_t t = timeout_ms.value_or(0) != 0 ? *timeout_ms : kDefaultChatTimeoutMs;

  // The user switched the relay off: without a key of their own the text must not leave the
  // machine at all.
  if (!api_key && core::relay_disabled(*service.env)) {
    return fail(error_head(purpose, "REQUEST_ERROR", model) +
                ": relay disabled (QUILLORIN_RELAY_DISABLED=1) and no OPENAI_API_KEY set");
  }

  if (!service.http) return fail(error_head(purpose, "CLIENT_BUILD_ERROR", model) + ": no HTTP client available");

  const std::string body = encode_chat_request(request);
  platform::HttpRequest http_request;
  http_request.method = "POST";
  // The presence of a key decides both the address and the Authorization header, so the two tests
  // must stay in step: a relay request carries no key.
  http_request.url =
      api_key ? service.openai_base + std::string(kChatCompletionsPath) : relay_rewrite_url(*service.env);
  http_request.headers.push_back({"Content-Type", "application/json"});
  if (api_key) http_request.headers.push_back({"Authorization", "Bearer " + *api_key});
  http_request.body = body;
  http_request.limits.head = std::chrono::milliseconds(t);
  http_request.limits.body = std::chrono::milliseconds(t);
  // Connecting gets half the limit but at least one second: 7000 gives 3500, while 1500 gives 1000
  // instead of 750.
  http_request.limits.connect = std::chrono::milliseconds(std::max<std::uint64_t>(t / 2, 1000));
  http_request.limits.max_body = platform::kMaxReplyBody;

  platform::HttpOutcome reply = service.http->send(http_request);
  if (reply.error) {
    const platform::HttpError& failure = *reply.error;
    switch (failure.phase) {
      case platform::HttpPhase::Build:
        return fail(error_head(purpose, "CLIENT_BUILD_ERROR", model) + ": " + failure.text);
      case platform::HttpPhase::Send:
        // Only a time-out in the send phase gets the TIMEOUT code. A failure while the body is
        // being read is a READ_ERROR, whatever its cause.
        if (failure.timed_out) {
          return fail(error_head(purpose, "TIMEOUT", model) + " timeout_ms=" + std::to_string(t));
        }
        return fail(error_head(purpose, "REQUEST_ERROR", model) + ": " + failure.text);
      case platform::HttpPhase::Body: return fail(error_head(purpose, "READ_ERROR", model) + ": " + failure.text);
    }
  }
  if (!reply.response) return fail(error_head(purpose, "REQUEST_ERROR", model) + ": no response");
  const platform::HttpResponse& response = *reply.response;
  // Any status outside 200 to 299 is a model error, an unfollowed redirect included. The body is
  // then read leniently, because its shape is not known.
  if (response.status < 200 || response.status > 299) {
    const ApiErrorInfo info = classify_api_error_body(response.body);
    // The code and message are the peer's: cut short and valid UTF-8, as every peer text here.
    return fail(error_head(purpose, "MODEL_ERROR", model) + " status=" + platform::http_status_text(response.status) +
                " code=" + platform::peer_text(info.code) + ": " + platform::peer_text(info.message));
  }
  auto parsed = decode_chat_response(response.body);
  if (!parsed.ok()) return fail(error_head(purpose, "PARSE_ERROR", model) + ": " + platform::peer_text(parsed.error()));
  // Must come before front(), which is undefined on an empty vector. A reply with "choices": [] is
  // well-formed, so decoding lets it through.
  if (parsed->choices.empty()) return fail(error_head(purpose, "EMPTY_ERROR", model) + ": no response choices");
  std::optional<std::string> text = chat_content_text(parsed->choices.front().content);
  // Null content ends here and not as a PARSE_ERROR, since the record accepts any JSON value as
  // content.
  if (!text || core::is_blank(*text)) {
    return fail(error_head(purpose, "EMPTY_ERROR", model) + ": empty/unsupported response content");
  }
  return std::move(*text);
}

}  // namespace

core::Result<std::string> call_rewrite_api(const ChatService& service, const std::optional<std::string>& api_key,
                                           const std::string& model, const std::string& system_prompt,
                                           const std::string& transcript, std::optional<std::uint64_t> timeout_ms) {
  return call_chat_api(service, kRewrite, api_key, model, system_prompt, rewrite_user_message(transcript), timeout_ms);
}

core::Result<std::string> call_translate_api(const ChatService& service, const std::optional<std::string>& api_key,
                                             const std::string& model, const std::string& source_language,
                                             const std::string& target_language, const std::string& text,
                                             std::optional<std::uint64_t> timeout_ms) {
  // The instruction, languages included, goes into the system message and the text travels
  // unchanged as the user message. A rewrite instead wraps its transcript in a fixed instruction.
  return call_chat_api(service, kTranslate, api_key, model, translation_prompt(source_language, target_language), text,
                       timeout_ms);
}

}  // namespace quillorin::language_model
