#pragma once
// The records of one chat-completions exchange: the request as sent, the strict reading of a
// successful reply, and the reading of a failed reply's body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quillorin::language_model {

struct ChatMessage {
  std::string role;
  std::string content;
};

/// The request body; optional members are written only when present.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::string> reasoning_effort;
};

/// Compact JSON, members in the order model, messages, temperature, reasoning_effort.
std::string encode_chat_request(const ChatRequest& request);

/// One reply choice: its message's content, which may be any JSON value (null included).
struct ChatChoice {
  core::Json content;
};

struct ChatResponse {
  std::vector<ChatChoice> choices;
};

/// Reads a successful reply body. Strict: every record must be an object with its required
/// members, each given once and of the right type; other members are skipped; nothing but white
/// space may follow; nesting deeper than core::kMaxJsonDepth is refused. The error is the
/// reader's description, naming the record it expected ("struct ChatResponse", "struct
/// ChatChoice", "struct ChatResponseMessage").
core::Result<ChatResponse> decode_chat_response(std::string_view body);

/// The text of a reply message's content: a string as it is; an array's parts that carry
/// "text" (a string, or an object whose "value" is a string), joined by line feeds; none for
/// any other value or when the text is blank (in either form).
std::optional<std::string> chat_content_text(const core::Json& content);

/// Code and message of a failed reply's body.
struct ApiErrorInfo {
  std::string code;
  std::string message;
  bool operator==(const ApiErrorInfo&) const = default;
};

/// {"error": {"code", "message"}} gives its code and message ("unknown_code", "unknown API
/// error" when absent or null); {"error": "S"} (the relay's form) gives S and "relay request
/// rejected"; anything else, a missing or null error included, gives
/// "unstructured_error_response" and "unstructured API error".
ApiErrorInfo classify_api_error_body(std::string_view body);

}  // namespace quillorin::language_model
