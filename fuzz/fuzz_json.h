#pragma once
// JSON helpers of the targets that compare documents.

#include <cmath>

#include "core/json.h"

namespace quillorin::fuzz {

/// `v` as the writers give it back: a non-finite number (an overflowing literal parses as
/// infinity) is spelled null.
inline core::Json finite_only(const core::Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return core::Json(nullptr);
  if (v.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& e : v) out.push_back(finite_only(e));
    return out;
  }
  if (v.is_object()) {
    core::Json out = core::Json::object();
    for (const auto& [k, e] : v.items()) out[k] = finite_only(e);
    return out;
  }
  return v;
}

}  // namespace quillorin::fuzz
