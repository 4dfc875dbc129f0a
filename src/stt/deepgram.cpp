/*
 * Turns a reply body into typed records by walking down from response to results, channels and
 * alternatives. Each level wraps its JSON value in a record reader that carries the path so far,
 * checks that it is an object, and then pulls its members. The first error at any depth is passed
 * straight up, so a caller gets a complete reply or none of it.
 */
#include "stt/deepgram.h"

#include <utility>

#include "core/strict_json.h"

namespace quillorin::stt {
namespace {

using core::Json;
using core::JsonPath;
using core::JsonRecord;
using core::StrictJson;

// Integers count as numbers too, so 1 is read as 1.0f; the narrowing from double may round.
core::Result<float> read_number(const Json& v) {
  if (!v.is_number()) return core::json_invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}

core::Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return core::json_invalid_type(v, "a string");
  return v.get<std::string>();
}

// Hands back the same pointer, which must not be null, so optional members are tested for presence
// before they come here.
core::Result<const Json*> read_sequence(const Json* v) {
  if (!v->is_array()) return core::json_invalid_type(*v, "a sequence");
  return v;
}

core::Result<DgAlternative> read_alternative(const StrictJson& doc, const Json& value, JsonPath path) {
  JsonRecord rec(doc, value, std::move(path), "DgAlternative");
  Q_TRY_VOID(rec.check_object());
  DgAlternative out;
  Q_TRY_ASSIGN(transcript, rec.required("transcript"));
  Q_TRY_ASSIGN(text, read_string(*transcript));
  out.transcript = std::move(text);
  Q_TRY_ASSIGN(confidence, rec.required("confidence"));
  Q_TRY_ASSIGN(conf, read_number(*confidence));
  out.confidence = conf;
  Q_TRY_ASSIGN(languages, rec.member("languages"));
  // Only a missing member leaves the list empty. An explicit null reaches the sequence check and
  // fails the reply, unlike the two optional members of a channel.
  if (languages != nullptr) {
    Q_TRY_VOID(read_sequence(languages));
    for (const Json& l : *languages) {
      Q_TRY_ASSIGN(code, read_string(l));
      out.languages.push_back(std::move(code));
    }
  }
  return out;
}

core::Result<DgChannel> read_channel(const StrictJson& doc, const Json& value, JsonPath path) {
  JsonRecord rec(doc, value, std::move(path), "DgChannel");
  Q_TRY_VOID(rec.check_object());
  DgChannel out;
  Q_TRY_ASSIGN(alternatives, rec.required("alternatives"));
  Q_TRY_VOID(read_sequence(alternatives));
  for (std::size_t i = 0; i < alternatives->size(); ++i) {
    // The index goes into the path, so each alternative is read under its own position.
    Q_TRY_ASSIGN(alt, read_alternative(doc, (*alternatives)[i], rec.element("alternatives", i)));
    out.alternatives.push_back(std::move(alt));
  }
  Q_TRY_ASSIGN(detected, rec.member("detected_language"));
  // Missing and null mean the same here: the optional stays unset. Any other value must be a
  // string.
  if (detected != nullptr && !detected->is_null()) {
    Q_TRY_ASSIGN(code, read_string(*detected));
    out.detected_language = std::move(code);
  }
  Q_TRY_ASSIGN(lang_conf, rec.member("language_confidence"));
  if (lang_conf != nullptr && !lang_conf->is_null()) {
    Q_TRY_ASSIGN(c, read_number(*lang_conf));
    out.language_confidence = c;
  }
  return out;
}

}  // namespace

core::Result<DgResponse> decode_dg_response(std::string_view body) {
  Q_TRY_ASSIGN(doc, core::read_strict_json(body));
  JsonRecord response(doc, doc.root, {}, "DgResponse");
  Q_TRY_VOID(response.check_object());
  Q_TRY_ASSIGN(results_value, response.required("results"));
  JsonRecord results(doc, *results_value, response.child("results"), "DgResults");
  Q_TRY_VOID(results.check_object());
  Q_TRY_ASSIGN(channels, results.required("channels"));
  Q_TRY_VOID(read_sequence(channels));
  DgResponse out;
  // An empty channel list is accepted and gives a response without channels, so callers must check
  // before taking the first.
  for (std::size_t i = 0; i < channels->size(); ++i) {
    Q_TRY_ASSIGN(channel, read_channel(doc, (*channels)[i], results.element("channels", i)));
    out.results.channels.push_back(std::move(channel));
  }
  return out;
}

}  // namespace quillorin::stt
