// The readers of a chat-completions reply. The first byte picks the reader, the rest is the body:
//   even  decode_chat_response: a body it accepts is JSON whose "choices" is an array with one
//         record per element; the first choice's text, when there is one, is not blank
//   odd   classify_api_error_body: code and message come from the fixed fallbacks or the body,
//         agreeing with a plain JSON reading of the body; a body that is not JSON is unstructured

#include <string>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "language_model/chat_records.h"

namespace {

namespace core = quillorin::core;
namespace pp = quillorin::language_model;
using core::Json;

void check_response(std::string_view body) {
  auto decoded = pp::decode_chat_response(body);
  const Json loose = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!decoded.ok()) {
    QFUZZ_CHECK(!decoded.error().empty());
    return;
  }
  QFUZZ_CHECK(!loose.is_discarded());
  QFUZZ_CHECK(loose.is_object() && loose.contains("choices") && loose["choices"].is_array());
  QFUZZ_CHECK(loose["choices"].size() == decoded->choices.size());
  if (decoded->choices.empty()) return;
  if (auto text = pp::chat_content_text(decoded->choices.front().content)) QFUZZ_CHECK(!core::is_blank(*text));
}

void check_error_body(std::string_view body) {
  const pp::ApiErrorInfo info = pp::classify_api_error_body(body);
  const Json loose = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (loose.is_discarded()) {
    QFUZZ_CHECK(info.code == "unstructured_error_response" && info.message == "unstructured API error");
    return;
  }
  if (info.message == "relay request rejected") {
    QFUZZ_CHECK(loose.is_object() && loose.contains("error") && loose["error"].is_string());
    return;
  }
  if (info.code == "unstructured_error_response" && info.message == "unstructured API error") return;
  // A structured error: its code and message are the body's, or the stand-ins where it has none.
  QFUZZ_CHECK(loose.is_object() && loose.contains("error") && loose["error"].is_object());
  const Json& error = loose["error"];
  auto text_or = [&](const char* key, const char* fallback) {
    auto it = error.find(key);
    return it != error.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  QFUZZ_CHECK(info.code == text_or("code", "unknown_code"));
  QFUZZ_CHECK(info.message == text_or("message", "unknown API error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = quillorin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_response(body);
  } else {
    check_error_body(body);
  }
  return 0;
}
