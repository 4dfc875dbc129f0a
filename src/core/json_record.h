#pragma once
// A record's JSON object from its fields, named once: each record type lists its members with
// their keys in the written order, and everything that writes the record (a command's answer,
// an event, a stored file through write_json_compact or write_json_indented) goes through that
// object, so a record has one written form.
//
//   core::Json to_json(const LogEntry& e) {
//     return core::record_json(e, core::field("timestamp", &LogEntry::timestamp), ...);
//   }
//
// Members are written as the JSON of their type; a float as the shortest decimal of its f32
// value (f32_json); an empty optional as null, or left out where its field says so.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"

namespace quillorin::core {

/// What an empty optional member writes.
enum class WhenEmpty { Null, LeftOut };

template <class R, class M>
struct JsonField {
  std::string_view key;
  M R::*member;
  WhenEmpty empty = WhenEmpty::Null;
};

/// The member `member` of a record written under `key`.
template <class R, class M>
constexpr JsonField<R, M> field(std::string_view key, M R::*member, WhenEmpty empty = WhenEmpty::Null) {
  return {key, member, empty};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
Json field_value(const M& value) {
  if constexpr (std::is_same_v<M, float>) {
    return f32_json(value);
  } else {
    return Json(value);
  }
}

template <class R, class M>
void put_field(Json& out, const R& record, const JsonField<R, M>& f) {
  const M& value = record.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (value) {
      out[std::string(f.key)] = field_value(*value);
    } else if (f.empty == WhenEmpty::Null) {
      out[std::string(f.key)] = nullptr;
    }
  } else {
    out[std::string(f.key)] = field_value(value);
  }
}

}  // namespace detail

/// The object of `record`: one member per field, in the order given.
template <class R, class... M>
Json record_json(const R& record, const JsonField<R, M>&... fields) {
  Json out = Json::object();
  (detail::put_field(out, record, fields), ...);
  return out;
}

}  // namespace quillorin::core
