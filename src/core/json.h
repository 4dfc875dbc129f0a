#pragma once
// JSON values and the two written forms that the files and replies use.

#include <string>

#include <nlohmann/json.hpp>

namespace quillorin::core {

/// JSON value with members in insertion order (records have a fixed member order).
using Json = nlohmann::ordered_json;

/// Compact form: no white space outside strings.
std::string write_json_compact(const Json& value);
/// Indented form: two blanks per level, ": " after names, LF line ends, no final LF;
/// empty arrays and objects as [] and {}.
std::string write_json_indented(const Json& value);

/// Doubles: the shortest text that reads back as the same double, a whole value with ".0"
/// (812.0), exponent form ("1e300", "1.5e-7") outside 1e-5 <= |v| < 1e16; non-finite as null.
std::string format_json_double(double v);

/// A JSON number for an f32 value that prints as its shortest f32 decimal (0.93, not
/// 0.9300000071525574).
Json f32_json(float v);

/// Strings: quotation mark and backslash escaped; \b \t \n \f \r; other controls below U+0020
/// as \u00xx (lower-case hex); everything else, "/" and non-ASCII included, as itself.
void append_json_string(std::string& out, std::string_view s);

}  // namespace quillorin::core
