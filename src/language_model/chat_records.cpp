/*
 * Converts between the chat records and JSON text in both directions. Requests are built member by
 * member and written compactly. Successful replies are read strictly, and the first fault ends
 * decoding with a description. The content of a choice stays raw JSON until chat_content_text
 * reduces it to one string. Failed replies take a separate, forgiving path that falls back to a
 * fixed code and message instead of returning an error.
 */
#include "language_model/chat_records.h"

#include "core/strict_json.h"
#include "core/text.h"

namespace quillorin::language_model {
namespace {

using core::Json;
using core::JsonPath;
using core::JsonRecord;
using core::StrictJson;

// Walks from the choice to its message to the content, extending the path at each level so that a
// fault can be located. The content must be present but may be null. It is returned as a copy,
// because the document it points into ends with decode_chat_response.
core::Result<ChatChoice> read_choice(const StrictJson& doc, const Json& value, JsonPath path) {
  JsonRecord choice(doc, value, std::move(path), "ChatChoice");
  Q_TRY_VOID(choice.check_object());
  Q_TRY_ASSIGN(message_value, choice.required("message"));
  JsonRecord message(doc, *message_value, choice.child("message"), "ChatResponseMessage");
  Q_TRY_VOID(message.check_object());
  Q_TRY_ASSIGN(content, message.required("content"));
  return ChatChoice{*content};
}

// An optional text member of OpenAiErrorBody: absent and null are none.
core::Result<std::optional<std::string>> optional_text(const JsonRecord& record, const std::string& key) {
  Q_TRY_ASSIGN(found, record.member(key));
  if (found == nullptr || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return core::json_invalid_type(*found, "a string");
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

std::string encode_chat_request(const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
  for (const ChatMessage& m : request.messages) {
    Json message = Json::object();
    message["role"] = m.role;
    message["content"] = m.content;
    messages.push_back(std::move(message));
  }
  body["messages"] = std::move(messages);
  // Tests whether a temperature was given, not its value, so the 0.0 of a translation is still
  // written.
  if (request.temperature) body["temperature"] = core::f32_json(*request.temperature);
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  return core::write_json_compact(body);
}

core::Result<ChatResponse> decode_chat_response(std::string_view body) {
  Q_TRY_ASSIGN(doc, core::read_strict_json(body));
  JsonRecord response(doc, doc.root, {}, "ChatResponse");
  Q_TRY_VOID(response.check_object());
  Q_TRY_ASSIGN(choices, response.required("choices"));
  if (!choices->is_array()) return core::json_invalid_type(*choices, "a sequence of struct ChatChoice");
  ChatResponse out;
  // Every element must be well-formed, though only the first is used.
  for (std::size_t i = 0; i < choices->size(); ++i) {
    Q_TRY_ASSIGN(choice, read_choice(doc, (*choices)[i], response.element("choices", i)));
    out.choices.push_back(std::move(choice));
  }
  return out;
}

std::optional<std::string> chat_content_text(const Json& content) {
  // Blank text is no text, whichever form carried it.
  if (content.is_string()) {
    if (core::is_blank(content.get_ref<const std::string&>())) return std::nullopt;
    return content.get<std::string>();
  }
  if (!content.is_array()) return std::nullopt;
  std::string gathered;
  bool any = false;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end()) continue;
    const std::string* piece = nullptr;
    if (text->is_string()) {
      piece = text->get_ptr<const std::string*>();
    } else if (text->is_object()) {
      auto value = text->find("value");
      if (value != text->end() && value->is_string()) piece = value->get_ptr<const std::string*>();
    }
    // Parts without usable text are skipped, not refused:
    // [{"text":"a"},{"text":5},{"text":{"value":"b"}}] gives "a", a line feed, "b".
    if (piece == nullptr) continue;
    // The flag, not the length of gathered, decides about the separator. An empty first piece
    // therefore still counts: "" followed by "a" gives a line feed and then "a".
    if (any) gathered.push_back('\n');
    gathered += *piece;
    any = true;
  }
  // Covers an empty array, an array without text parts, and pieces that add up to nothing but
  // white space.
  if (core::is_blank(gathered)) return std::nullopt;
  return gathered;
}

ApiErrorInfo classify_api_error_body(std::string_view body) {
  const ApiErrorInfo unstructured{"unstructured_error_response", "unstructured API error"};
  auto doc = core::read_strict_json(body);
  if (!doc.ok()) return unstructured;
  JsonRecord envelope(*doc, doc->root, {}, "OpenAiErrorEnvelope");
  if (!envelope.check_object().ok()) return unstructured;
  auto error = envelope.member("error");
  // The lookup has three ways to yield nothing: a reader fault, an absent member (null pointer)
  // and a JSON null. The first two must be ruled out before the dereference below.
  if (!error.ok() || *error == nullptr || (*error)->is_null()) return unstructured;
  const Json& value = **error;
  // In the string form the string itself becomes the code: {"error":"busy"} gives code "busy" with
  // the fixed message.
  if (value.is_string()) return ApiErrorInfo{value.get<std::string>(), "relay request rejected"};
  JsonRecord fields(*doc, value, envelope.child("error"), "OpenAiErrorBody");
  if (!fields.check_object().ok()) return unstructured;
  auto message = optional_text(fields, "message");
  auto code = optional_text(fields, "code");
  auto type = optional_text(fields, "type");  // never used, but a mistyped one is still a fault
  // One mistyped member discards the others too: {"error":{"code":429,"message":"slow down"}}
  // counts as unstructured, and its message is lost.
  if (!message.ok() || !code.ok() || !type.ok()) return unstructured;
  return ApiErrorInfo{code->value_or("unknown_code"), message->value_or("unknown API error")};
}

}  // namespace quillorin::language_model
