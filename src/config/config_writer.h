#pragma once
// The two written forms of an AppConfig: indented (config.json) and compact (replies), and the
// JSON value the commands answer with. All 35 members, always, in declaration order.

#include <string>

#include "config/app_config.h"
#include "core/json.h"

namespace quillorin::config {

/// "{", each member on its own line after a line feed and two blanks ("name": value), commas
/// between, then a line feed and "}"; no final line feed.
std::string write_app_config_indented(const AppConfig& config);
/// No white space outside strings.
std::string write_app_config_compact(const AppConfig& config);
/// The record as an ordered JSON object (absent floats as null).
core::Json app_config_to_json(const AppConfig& config);

}  // namespace quillorin::config
