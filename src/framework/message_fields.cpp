/*
 * Reads message fields without throwing: the typed readers find the key through member and check
 * its type before converting, so a bad field gives a default.
 */
#include "framework/message_fields.h"

#include <cmath>

namespace quillorin::framework {

using core::Json;

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Points into `obj`, so it is valid only while `obj` lives unchanged.
  return it == obj.end() ? nullptr : &*it;
}

std::string string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> number_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool bool_member(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// Each inner pair starts with a string, which makes the library build an object and not an array
// of arrays.
Json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

}  // namespace quillorin::framework
