#pragma once
// What the page bridge and its framework operations share: lenient reads of a message's members
// (a missing or mistyped member reads as absent) and the JSON forms of positions and sizes.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "framework/window.h"

namespace quillorin::framework {

/// The member `key` of an object; nullptr when absent or when `obj` is no object.
const core::Json* member(const core::Json& obj, std::string_view key);
/// A string member, else "".
std::string string_member(const core::Json& obj, std::string_view key);
/// A finite number member, else nullopt.
std::optional<double> number_member(const core::Json& obj, std::string_view key);
/// A boolean member, else `fallback`.
bool bool_member(const core::Json& obj, std::string_view key, bool fallback);

/// {x, y} and {width, height}.
core::Json position_json(PhysicalPosition p);
core::Json size_json(PhysicalSize s);

}  // namespace quillorin::framework
