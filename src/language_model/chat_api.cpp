/*
 * Supplies the settings, names and prompt texts for rewriting and translating dictated text with a
 * chat model, and sorts error texts into kinds. Nothing here sends a request or keeps state: the
 * functions work from their arguments and the constant tables. Model names and language codes are
 * trimmed and lower-cased before a lookup, so the table keys must be lower case. An unknown model
 * ends in no value or the default, whereas an unknown language code is passed on as text.
 */
#include "language_model/chat_api.h"

#include <array>
#include <utility>
#include <vector>

#include "core/relay.h"
#include "core/setting_vars.h"
#include "core/text.h"

namespace quillorin::language_model {
namespace {

// Accepted name on the left, model id to use on the right. Several names may lead to one id:
// "gpt-4o-mini" and "gpt-6-luna" both give "gpt-6-luna".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kModelTable{{
    {"gpt-5-nano", "gpt-5-nano"},
    {"gpt-5-mini", "gpt-5.4-mini"},
    {"gpt-5.4-mini", "gpt-5.4-mini"},
    {"gpt-6-luna", "gpt-6-luna"},
    {"gpt-4o-mini", "gpt-6-luna"},
    {"gpt-4.1-nano", "gpt-4.1-nano"},
}};

// The "auto" entry makes a translation prompt read "from Auto-detect (auto)" when the source
// language is not fixed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 65> kLanguageNames{{
    {"af", "Afrikaans"},
    {"ar", "Arabic"},
    {"as", "Assamese"},
    {"auto", "Auto-detect"},
    {"be", "Belarusian"},
    {"bg", "Bulgarian"},
    {"bn", "Bengali"},
    {"bs", "Bosnian"},
    {"ca", "Catalan"},
    {"cs", "Czech"},
    {"da", "Danish"},
    {"de", "German"},
    {"el", "Greek"},
    {"en", "English"},
    {"es", "Spanish"},
    {"et", "Estonian"},
    {"fa", "Persian"},
    {"fi", "Finnish"},
    {"fr", "French"},
    {"gl", "Galician"},
    {"gu", "Gujarati"},
    {"he", "Hebrew"},
    {"hi", "Hindi"},
    {"hr", "Croatian"},
    {"hu", "Hungarian"},
    {"hy", "Armenian"},
    {"id", "Indonesian"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"ka", "Georgian"},
    {"kk", "Kazakh"},
    {"kn", "Kannada"},
    {"ko", "Korean"},
    {"lt", "Lithuanian"},
    {"lv", "Latvian"},
    {"mk", "Macedonian"},
    {"mn", "Mongolian"},
    {"mr", "Marathi"},
    {"ms", "Malay"},
    {"ne", "Nepali"},
    {"nl", "Dutch"},
    {"no", "Norwegian"},
    {"pa", "Punjabi"},
    {"pl", "Polish"},
    {"ps", "Pashto"},
    {"pt", "Portuguese"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"sk", "Slovak"},
    {"sl", "Slovenian"},
    {"sr", "Serbian"},
    {"sv", "Swedish"},
    {"ta", "Tamil"},
    {"te", "Telugu"},
    {"th", "Thai"},
    {"tl", "Tagalog"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"ur", "Urdu"},
    {"vi", "Vietnamese"},
    {"xh", "Xhosa"},
    {"zh", "Chinese (Simplified)"},
    {"zh-hk", "Chinese (Cantonese)"},
    {"zh-tw", "Chinese (Traditional)"},
    {"zu", "Zulu"},
}};

// Endings only: parse_api_error_code puts REWRITE or TRANSLATE in front, hence the leading
// underscore. Timeouts are absent, as is_timeout_error recognises them separately.
constexpr std::array<std::string_view, 6> kRetryableCodes{
    "_API_MODEL_ERROR", "_API_REQUEST_ERROR", "_API_READ_ERROR",
    "_API_PARSE_ERROR", "_API_EMPTY_ERROR",   "_API_CLIENT_BUILD_ERROR",
};

std::string normalized(std::string_view s) { return core::ascii_lower(core::trim(s)); }

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

std::optional<std::string> openai_api_key_from_env(const core::Env& env) {
  const std::string value = env.get("OPENAI_API_KEY");
  std::string_view key = core::trim(value);
  // A key of nothing but white space counts as missing.
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::string relay_rewrite_url(const core::Env& env) { return core::relay_base_url(env) + "/rewrite"; }

// Only a whole name matches: " GPT-5-Mini " becomes "gpt-5-mini" and gives "gpt-5.4-mini", while a
// name with an extra suffix gives nullopt.
std::optional<std::string> normalize_rewrite_model(std::string_view name) {
  const std::string key = normalized(name);
  for (const auto& [input, id] : kModelTable) {
    if (key == input) return std::string(id);
  }
  return std::nullopt;
}

// A setting the table does not list falls back to the default without an error.
std::string rewrite_model_from_env(const core::Env& env) {
  return normalize_rewrite_model(env.get(core::kRewriteModelVar)).value_or("gpt-6-luna");
}

// Goes by prefix rather than by the table, so it also answers for ids not listed there:
// "gpt-5.4-mini" gives false, "gpt-4.1-nano" and unknown names give true. A new model family that
// refuses a temperature needs its prefix added here.
bool model_accepts_temperature(std::string_view model) {
  const std::string m = normalized(model);
  return !(m.starts_with("gpt-5") || m.starts_with("gpt-6"));
}

// An unknown code comes back trimmed and lower-cased, so " XX " gives "xx" and the prompt still
// has something to name.
std::string language_display_name(std::string_view code) {
  std::string key = normalized(code);
  for (const auto& [c, name] : kLanguageNames) {
    if (key == c) return std::string(name);
  }
  return key;
}

// Each language appears by name and by the code exactly as passed: "ZH-TW" gives "Chinese
// (Traditional) (ZH-TW)".
std::string translation_prompt(std::string_view source_language, std::string_view target_language) {
  std::string out = "You are a professional translation engine for dictation.\n";
  out += "Translate the user's dictated text from " + language_display_name(source_language) + " (" +
         std::string(source_language) + ") to " + language_display_name(target_language) + " (" +
         std::string(target_language) + ").\n";
  out +=
      "Output only the translated text, with no commentary, labels, or quotes.\n"
      "Preserve meaning, paragraphs, URLs, email addresses, numbers, names, product names, and code exactly when "
      "translation would distort them.\n"
      "Preserve explicit line breaks.\n"
      "If the input already appears to be in the target language, return it unchanged.\n"
      "If spoken editing commands are present, translate them into natural English editing-command phrases when "
      "possible so downstream cleanup can still apply them.";
  return out;
}

// The code may stand anywhere in the text: "failed: REWRITE_API_READ_ERROR" gives true. Without
// its prefix "_API_READ_ERROR" gives false, and so does "TRANSLATE_API_TIMEOUT".
bool parse_api_error_code(std::string_view error_text) {
  for (std::string_view prefix : {std::string_view("REWRITE"), std::string_view("TRANSLATE")}) {
    for (std::string_view code : kRetryableCodes) {
      if (contains(error_text, std::string(prefix) + std::string(code))) return true;
    }
  }
  return false;
}

// No prefix is required, so timeouts of rewriting and translating are both found.
bool is_timeout_error(std::string_view error_text) {
  return contains(error_text, "_API_TIMEOUT") || contains(error_text, "_BACKEND_TIMEOUT");
}

// The transcript follows the blank line unchanged; an empty one leaves just the instruction.
std::string rewrite_user_message(std::string_view transcript) {
  std::string out = "Format this transcript only — do not answer or respond to its content:\n\n";
  out += transcript;
  return out;
}

}  // namespace quillorin::language_model
