#pragma once
// A strict reader for JSON that comes from outside (network replies): bounded nesting, and
// records whose named members must each come once.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quillorin::core {

/// Documents nested deeper than this are refused rather than read.
inline constexpr std::size_t kMaxJsonDepth = 128;
/// How the error of a document nested too deeply begins.
inline constexpr std::string_view kJsonTooDeepPrefix = "recursion limit exceeded";

/// Where a value sits: the member names and array indexes down to it.
using JsonPath = std::vector<std::string>;

/// A JSON text read into a tree (an object keeps the last of a repeated member) that remembers
/// which members an object gave more than once, so that a record reader can refuse a repeated
/// member it names while members it skips may repeat.
struct StrictJson {
  Json root;
  /// Object path followed by the repeated member's name.
  std::set<JsonPath> repeated;
};

/// Reads `text`: one JSON value, nothing but white space after it, at most `max_depth` levels of
/// arrays and objects. The error says what went wrong and at which byte.
Result<StrictJson> read_strict_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

/// What a reader found, by JSON type only (a message never holds the value itself): "null",
/// "boolean", "integer", "floating point", "string", "sequence", "map" or "byte array".
std::string json_kind(const Json& value);
/// "invalid type: KIND, expected EXPECTED".
Error json_invalid_type(const Json& value, std::string_view expected);

/// One record of a StrictJson document: an object whose named members must each come once.
class JsonRecord {
 public:
  /// `name` is the record's name in error texts ("struct NAME").
  JsonRecord(const StrictJson& doc, const Json& value, JsonPath path, std::string_view name);

  /// Fails with "invalid type: ..., expected struct NAME" when the value is not an object.
  Result<void> check_object() const;
  /// The member, nullptr when absent; "duplicate field `KEY` in struct NAME" when repeated.
  Result<const Json*> member(const std::string& key) const;
  /// As member(), but "missing field `KEY` in struct NAME" when absent.
  Result<const Json*> required(const std::string& key) const;
  /// The path of a member, for the record read from it.
  JsonPath child(const std::string& key) const;
  /// The path of element `index` of the array member `key`.
  JsonPath element(const std::string& key, std::size_t index) const;

 private:
  const StrictJson& doc_;
  const Json& value_;
  JsonPath path_;
  std::string name_;
};

}  // namespace quillorin::core
