#pragma once
// Reading an AppConfig from JSON text (config.json) and from a parsed JSON value (the `config`
// argument of save_config). Both accept the object form keyed by field name and the array form
// of the 35 values in declaration order, and neither normalises.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "core/json.h"
#include "core/result.h"

namespace quillorin::config {

/// The expectation text of a whole value that is neither an object nor an array.
inline constexpr std::string_view kRecordExpectation = "struct AppConfig";

/// Reads one JSON document in one pass, straight into the fields (no JSON tree). Every failure
/// ends with " at line L column C" (1-based; columns count characters) where reading stopped.
/// Fixed texts: "duplicate field `KEY`", "missing field `KEY`", "invalid length N, expected
/// struct AppConfig with 35 elements", and "invalid type: ..., expected struct AppConfig".
core::Result<AppConfig> parse_app_config(std::string_view text);

/// What a value-form error says it found: the JSON type, with the value of a number or a boolean
/// (a string's text is never repeated: it may be a credential).
std::string describe_json_value(const core::Json& value);

/// Reads a parsed value; object members are visited in ascending byte order of their keys.
/// The same texts as parse_app_config, without the position.
core::Result<AppConfig> app_config_from_value(const core::Json& value);

/// What a text that is JSON but not an AppConfig still holds.
struct SalvagedConfig {
  AppConfig config;
  /// The members that took their default instead (a wrong type or range, a repeated member, a
  /// required one missing), by key in declaration order.
  std::vector<std::string> replaced;
};

/// For a text parse_app_config refused: when it is one JSON object (or array) of bounded depth,
/// every member that reads as its own type is kept, so one bad member does not cost the user
/// every other choice; a privacy member that does not takes its most private value
/// (apply_most_private), the rest their defaults. Nullopt otherwise.
std::optional<SalvagedConfig> salvage_app_config(std::string_view text);

}  // namespace quillorin::config
