/*
 * Pins the text-level behaviour of the chat helpers with fixed inputs and expected outputs,
 * without a network call. Encoding is compared as whole request bodies, while decoding runs a body
 * through decode_chat_response and hands the first choice's content to chat_content_text. Error
 * bodies, model names, prompts and error texts are checked by direct calls, and settings are read
 * from a local core::Env that the test fills step by step. Most cases sit in tables whose rows are
 * named in the failure output, so a new rule usually means a new row.
 */
#include "language_model/chat_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.h"
#include "language_model/chat_api.h"

namespace quillorin::language_model {
namespace {

TEST(ChatRequestEncoding, GoldenBodiesWithAndWithoutTemperature) {
  // The number must be written from the float itself: 0.15f widened to a double would print as
  // 0.15000000596046448. Quotes and the line feed come out escaped, while the non-ASCII letters
  // and the slash go through as they are.
  ChatRequest with{"gpt-4.1-nano", {{"system", "S \"q\"\n"}, {"user", "naïve/ü"}}, 0.15f, std::nullopt};
  EXPECT_EQ(encode_chat_request(with), R"({"model":"gpt-4.1-nano","messages":[{"role":"system","content":"S \"q\"\n"},)"
                                       R"({"role":"user","content":"naïve/ü"}],"temperature":0.15})");
  // Zero is a temperature that was set, so the key must stay in the body, and it is written as 0.0
  // rather than 0.
  ChatRequest zero{"gpt-4.1-nano", {{"system", "s"}, {"user", "u"}}, 0.0f, std::nullopt};
  EXPECT_EQ(encode_chat_request(zero),
            R"({"model":"gpt-4.1-nano","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("temperature":0.0})");
  // An absent temperature drops the key altogether; a null in its place would fail this
  // comparison.
  ChatRequest without{"gpt-6-luna", {{"system", "s"}, {"user", "u"}}, std::nullopt, std::nullopt};
  EXPECT_EQ(encode_chat_request(without),
            R"({"model":"gpt-6-luna","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
}

// A successful body either yields the first choice's text or the error that the call reports.
TEST(ChatResponseDecoding, SuccessBodies) {
  // An empty `error` marks a body that must decode. With it, an empty `text` means that the body
  // reads but its content holds no usable text.
  struct Case {
    std::string body;
    std::optional<std::string> text;  // the first choice's text, when the body reads
    std::string error;                // a substring of the reader's description otherwise
  };
  // Every choice is checked although only the first is used: a null content in the second one is
  // accepted, but a second choice without a message fails the whole body. Duplicate keys are
  // refused in the known structs and tolerated inside content, which is kept as free-form JSON.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"  Hello.  "}}]})", "  Hello.  ", ""},
      {R"( {"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"a"},"extra":[1]}]} )", "a", ""},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":null}}]})", "a", ""},
      {R"({"choices":[{"message":{"content":[{"type":"x"},{"text":"one"},{"text":{"value":"two"}},{"text":3}]}}]})",
       "one\ntwo", ""},
      {R"({"choices":[{"message":{"content":{"a":1,"a":2}}}]})", std::nullopt, ""},  // content: any shape
      {R"({})", std::nullopt, "missing field `choices` in struct ChatResponse"},
      {R"([])", std::nullopt, "expected struct ChatResponse"},
      {R"({"choices":{}})", std::nullopt, "expected a sequence of struct ChatChoice"},
      {R"({"choices":[{}]})", std::nullopt, "missing field `message` in struct ChatChoice"},
      {R"({"choices":[{"message":{}}]})", std::nullopt, "missing field `content` in struct ChatResponseMessage"},
      {R"({"choices":[{"message":"hi"}]})", std::nullopt, "expected struct ChatResponseMessage"},
      {R"({"choices":[{"message":{"content":"a"}},{"nope":1}]})", std::nullopt, "struct ChatChoice"},
      {R"({"choices":[],"choices":[]})", std::nullopt, "duplicate field `choices` in struct ChatResponse"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", std::nullopt,
       "duplicate field `content` in struct ChatResponseMessage"},
      {R"({"choices":[]} x)", std::nullopt, "invalid JSON"},
      {"", std::nullopt, "invalid JSON"},
      {"{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}", std::nullopt, "invalid JSON"},
      {std::string(129, '[') + std::string(129, ']'), std::nullopt, "recursion limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto decoded = decode_chat_response(c.body);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads error(), which a decoded body does
      // not have. A failure here also ends the remaining rows.
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // front() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(decoded->choices.empty());
    EXPECT_EQ(chat_content_text(decoded->choices.front().content), c.text);
  }
  // Deep but bounded content still reads.
  std::string deep = R"({"choices":[{"message":{"content":)" + std::string(120, '[') + std::string(120, ']') + "}}]}";
  // The wrapper opens four levels around the 120 arrays, so 124 levels must read, while the
  // table's 129 must not.
  EXPECT_TRUE(decode_chat_response(deep).ok());
}

// Blank text counts as no text, whether it is a plain string or the only part of an array, so
// callers get an empty optional and not an empty string.
TEST(ChatResponseDecoding, ContentWithoutUsableText) {
  for (const char* content :
       {"null", "3", "true", "{}", "[]", R"("")", R"(" \n ")", R"([{"text":"  "}])", R"([{"nope":"x"}])"}) {
    SCOPED_TRACE(content);
    EXPECT_EQ(chat_content_text(core::Json::parse(content)), std::nullopt);
  }
  // A part without text adds no line feed; the gathered text is not trimmed.
  EXPECT_EQ(chat_content_text(core::Json::parse(R"([{"image":1},{"text":" a"},{"text":{"value":"b "}}])")), " a\nb ");
}

TEST(ApiErrorBody, Classification) {
  struct Case {
    std::string body;
    ApiErrorInfo info;
  };
  // The one answer for bodies that do not fit: not JSON, no usable `error` member, a duplicate
  // key, or a known field of the wrong type.
  const ApiErrorInfo unstructured{"unstructured_error_response", "unstructured API error"};
  // Code and message fall back separately, and null counts as missing. A bare string under `error`
  // becomes the code with a fixed message. A number in `type` spoils the whole body even beside a
  // good code, whereas the number in `param` is ignored.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"Bad key","type":"auth","code":"invalid_api_key"}})", {"invalid_api_key", "Bad key"}},
      {R"({"error":{}})", {"unknown_code", "unknown API error"}},
      {R"({"error":{"message":null,"code":null,"param":7}})", {"unknown_code", "unknown API error"}},
      {R"({"error":"quota_exceeded"})", {"quota_exceeded", "relay request rejected"}},
      {R"({"error":{"code":429}})", unstructured},
      {R"({"error":{"type":5,"code":"x"}})", unstructured},
      {R"({"error":[1]})", unstructured},
      {R"({"error":3})", unstructured},
      {R"({"error":null})", unstructured},
      {R"({"detail":"x"})", unstructured},
      {R"({"error":"a","error":"b"})", unstructured},
      {R"({"error":{"code":"a","code":"b"}})", unstructured},
      {"<html><body>502 Bad Gateway</body></html>", unstructured},
      {"", unstructured},
      {R"("error")", unstructured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(classify_api_error_body(c.body), c.info);
  }
}

TEST(ChatHelpers, ModelNamesAndTemperature) {
  // The name is trimmed and lower-cased before the lookup, so this becomes gpt-5-mini, which maps
  // to gpt-5.4-mini.
  EXPECT_EQ(normalize_rewrite_model("  GPT-5-Mini "), "gpt-5.4-mini");
  EXPECT_EQ(normalize_rewrite_model("gpt-4o-mini"), "gpt-6-luna");
  EXPECT_EQ(normalize_rewrite_model("gpt-4.1-nano"), "gpt-4.1-nano");
  // Names match whole: gpt-4o is refused although gpt-4o-mini is known.
  EXPECT_EQ(normalize_rewrite_model("gpt-4o"), std::nullopt);
  EXPECT_EQ(normalize_rewrite_model(""), std::nullopt);

  core::Env env;
  EXPECT_EQ(rewrite_model_from_env(env), "gpt-6-luna");
  // An unsupported name in the setting gives the default model, the same as no setting at all.
  env.set("QUILLORIN_REWRITE_MODEL", "gpt-4o");
  EXPECT_EQ(rewrite_model_from_env(env), "gpt-6-luna");
  env.set("QUILLORIN_REWRITE_MODEL", " GPT-5-NANO");
  EXPECT_EQ(rewrite_model_from_env(env), "gpt-5-nano");

  for (const char* m : {" GPT-5-nano ", "gpt-6-luna", "gpt-5.4-mini"}) EXPECT_FALSE(model_accepts_temperature(m)) << m;
  // Unknown and empty names count as accepting a temperature. So does gpt-4o-mini as written, yet
  // it normalizes to gpt-6-luna, which does not, so the answer depends on whether the name was
  // normalized first.
  for (const char* m : {"gpt-4.1-nano", "", "gpt", "gpt-4o-mini"}) EXPECT_TRUE(model_accepts_temperature(m)) << m;
}

TEST(ChatHelpers, KeyRelayAndLanguageNames) {
  core::Env env;
  EXPECT_EQ(openai_api_key_from_env(env), std::nullopt);
  // A blank key counts as no key, and the key further down is returned trimmed.
  env.set("OPENAI_API_KEY", " \t ");
  EXPECT_EQ(openai_api_key_from_env(env), std::nullopt);
  env.set("OPENAI_API_KEY", " sk-1 ");
  EXPECT_EQ(openai_api_key_from_env(env), "sk-1");
  // A lone 0xff byte is not valid UTF-8, and such a value reads as no key.
  env.set("OPENAI_API_KEY", "\xff");
  EXPECT_EQ(openai_api_key_from_env(env), std::nullopt);

  EXPECT_EQ(relay_rewrite_url(env), "https://relay.quillorin.app/rewrite");
  // Outer spaces and all trailing slashes go before /rewrite is added, so "/base///" gives
  // "/base/rewrite" with a single slash.
  env.set("QUILLORIN_RELAY_URL", " http://10.0.0.1:81/base/// ");
  EXPECT_EQ(relay_rewrite_url(env), "http://10.0.0.1:81/base/rewrite");
  // Nothing is left of these values after that trimming, so the default relay is used instead of a
  // bare "/rewrite".
  for (const char* only : {"///", "   ", ""}) {
    env.set("QUILLORIN_RELAY_URL", only);
    EXPECT_EQ(relay_rewrite_url(env), "https://relay.quillorin.app/rewrite") << '"' << only << '"';
  }

  // Codes are trimmed and matched without regard to case. An unknown code comes back in its
  // cleaned form, as " XX-Yy" gives "xx-yy", and a blank one gives an empty string.
  EXPECT_EQ(language_display_name(" ZH-HK "), "Chinese (Cantonese)");
  EXPECT_EQ(language_display_name("auto"), "Auto-detect");
  EXPECT_EQ(language_display_name("zu"), "Zulu");
  EXPECT_EQ(language_display_name(" XX-Yy"), "xx-yy");
  EXPECT_EQ(language_display_name("  "), "");
}

TEST(ChatHelpers, TranslationPrompt) {
  // Both languages appear as display name plus code. The whole prompt is compared, so any change
  // of wording has to be made here too.
  EXPECT_EQ(translation_prompt("auto", "de"),
            "You are a professional translation engine for dictation.\n"
            "Translate the user's dictated text from Auto-detect (auto) to German (de).\n"
            "Output only the translated text, with no commentary, labels, or quotes.\n"
            "Preserve meaning, paragraphs, URLs, email addresses, numbers, names, product names, and code exactly "
            "when translation would distort them.\n"
            "Preserve explicit line breaks.\n"
            "If the input already appears to be in the target language, return it unchanged.\n"
            "If spoken editing commands are present, translate them into natural English editing-command phrases "
            "when possible so downstream cleanup can still apply them.");
  // The transcript follows a blank line unchanged, with its own line feed kept.
  EXPECT_EQ(rewrite_user_message("a\nb"),
            "Format this transcript only — do not answer or respond to its content:\n\na\nb");
}

TEST(ChatHelpers, ErrorTextTests) {
  struct Case {
    const char* text;
    bool api_code;
    bool timeout;
  };
  // The codes are found anywhere in the text, as the row starting with "cause=" shows, and case
  // matters, as the last row shows. A time-out is not an API code, and a backend error with
  // another cause is neither.
  const std::vector<Case> cases = {
      {"REWRITE_API_MODEL_ERROR model=m status=401 Unauthorized code=x: y", true, false},
      {"cause=TRANSLATE_API_CLIENT_BUILD_ERROR model=m: z", true, false},
      {"REWRITE_API_EMPTY_ERROR model=m: no response choices", true, false},
      {"TRANSLATE_API_PARSE_ERROR model=m: x", true, false},
      {"REWRITE_API_READ_ERROR model=m: x", true, false},
      {"TRANSLATE_API_REQUEST_ERROR model=m: x", true, false},
      {"REWRITE_API_TIMEOUT model=m timeout_ms=7000", false, true},
      {"REWRITE_BACKEND_TIMEOUT req_id=r hard_timeout_ms=8000", false, true},
      {"REWRITE_BACKEND_ERROR req_id=r cause=panic", false, false},
      {"rewrite_api_model_error", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_api_error_code(c.text), c.api_code) << c.text;
    EXPECT_EQ(is_timeout_error(c.text), c.timeout) << c.text;
  }
}

}  // namespace
}  // namespace quillorin::language_model
