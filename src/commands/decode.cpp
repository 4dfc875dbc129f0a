#include "commands/decode.h"

#include <exception>
#include <limits>
#include <optional>

#include "core/strict_json.h"

namespace quillorin::commands {
namespace {

using core::Json;

std::string where(std::optional<std::size_t> index) {
  return index ? " at index " + std::to_string(*index) : std::string();
}

core::Error invalid_type(const Json& v, std::string_view expected, std::optional<std::size_t> index = {}) {
  return core::err("invalid type: " + core::json_kind(v) + where(index) + ", expected " + std::string(expected));
}

core::Error invalid_value(std::string_view found, std::string_view expected, std::optional<std::size_t> index = {}) {
  return core::err("invalid value: " + std::string(found) + where(index) + ", expected " + std::string(expected));
}

// nlohmann keeps the written form: a number with a fraction or an exponent is a float even when
// its value is whole (5.0, 1e2), so those are refused wherever an integer is asked for.
core::Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view expected,
                                          std::optional<std::size_t> index = {}) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return invalid_value("integer out of range", expected, index);
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return invalid_value("negative integer", expected, index);
    if (static_cast<std::uint64_t>(i) > max) return invalid_value("integer out of range", expected, index);
    return static_cast<std::uint64_t>(i);
  }
  return invalid_type(v, expected, index);
}

core::Result<std::int32_t> read_i32(const Json& v) {
  constexpr std::string_view kExpected = "i32";
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid_value("integer out of range", kExpected);
    }
    return static_cast<std::int32_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      return invalid_value("integer out of range", kExpected);
    }
    return static_cast<std::int32_t>(i);
  }
  return invalid_type(v, kExpected);
}

core::Result<std::vector<std::uint8_t>> read_bytes(const Json& v) {
  constexpr std::string_view kExpected = "a sequence of bytes (0 to 255)";
  // The bridge hands byte lists over as a binary value; a page's plain array is read element-wise.
  if (v.is_binary()) {
    const auto& bin = v.get_binary();
    return std::vector<std::uint8_t>(bin.begin(), bin.end());
  }
  if (!v.is_array()) return invalid_type(v, kExpected);
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto b = read_unsigned(v[i], 255, "u8", i);
    if (!b) return std::move(b).take_error();
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

core::Result<std::vector<std::string>> read_strings(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return invalid_type(v[i], "a string", i);
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

core::Result<std::any> read_record(const ArgDef& arg, const Json& v, const Registry& registry) {
  const RecordReader* reader = registry.record_reader(arg.record);
  if (reader == nullptr) return core::err("no reader attached for record " + std::string(arg.record));
  // A reader that throws (a JSON accessor on the wrong type) still refuses only this argument.
  try {
    return (*reader)(v);
  } catch (const std::exception& e) {
    return core::err(std::string("invalid value: ") + e.what() + ", expected " + std::string(arg.record));
  }
}

template <class T>
core::Result<std::any> boxed(core::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return std::any(std::move(r).value());
}

template <class T>
core::Result<std::any> boxed_optional(core::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return std::any(std::optional<T>(std::move(r).value()));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(message);
  return out;
}

bool is_optional(ArgForm form) {
  switch (form) {
    case ArgForm::OptString:
    case ArgForm::OptCount:
    case ArgForm::OptByte:
    case ArgForm::OptRecord: return true;
    case ArgForm::String:
    case ArgForm::Bool:
    case ArgForm::Int32:
    case ArgForm::Number:
    case ArgForm::Count:
    case ArgForm::StringList:
    case ArgForm::ByteList:
    case ArgForm::Record: return false;
  }
  return false;
}

core::Result<std::any> decode_value(const ArgDef& arg, const Json* value, const Registry& registry) {
  const bool none = value == nullptr || value->is_null();
  if (value == nullptr && !is_optional(arg.form)) return core::err("missing required key " + std::string(arg.key));
  switch (arg.form) {
    case ArgForm::String:
      if (!value->is_string()) return invalid_type(*value, "a string");
      return std::any(value->get<std::string>());
    case ArgForm::OptString:
      if (none) return std::any(std::optional<std::string>());
      if (!value->is_string()) return invalid_type(*value, "a string or null");
      return std::any(std::optional<std::string>(value->get<std::string>()));
    case ArgForm::Bool:
      if (!value->is_boolean()) return invalid_type(*value, "a boolean");
      return std::any(value->get<bool>());
    case ArgForm::Int32: return boxed(read_i32(*value));
    case ArgForm::Number:
      if (!value->is_number()) return invalid_type(*value, "f64");
      return std::any(value->get<double>());
    case ArgForm::Count: return boxed(read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64"));
    case ArgForm::OptCount:
      if (none) return std::any(std::optional<std::uint64_t>());
      return boxed_optional(read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64"));
    case ArgForm::OptByte: {
      if (none) return std::any(std::optional<std::uint8_t>());
      auto b = read_unsigned(*value, 255, "u8");
      if (!b) return std::move(b).take_error();
      return std::any(std::optional<std::uint8_t>(static_cast<std::uint8_t>(*b)));
    }
    case ArgForm::StringList: return boxed(read_strings(*value));
    case ArgForm::ByteList: return boxed(read_bytes(*value));
    case ArgForm::Record: return read_record(arg, *value, registry);
    case ArgForm::OptRecord:
      if (none) return std::any();
      return read_record(arg, *value, registry);
  }
  return core::err("unknown argument form");
}

core::Result<Args> decode_args(const CommandDef& command, const Body& body, const Registry& registry) {
  Args args;
  if (command.args.empty()) return args;

  if (std::holds_alternative<std::vector<std::uint8_t>>(body)) {
    // No command takes a raw body; the first key is the one that found bytes instead of a value.
    const ArgDef& first = command.args.front();
    return core::err(invalid_args_text(
        command.name, first.key,
        "the call carried raw bytes where a value for key " + std::string(first.key) + " was expected"));
  }
  const Json& object = std::get<Json>(body);
  // A call without arguments may arrive as null: every key is then simply absent.
  if (!object.is_object() && !object.is_null()) {
    const ArgDef& first = command.args.front();
    return core::err(invalid_args_text(command.name, first.key, invalid_type(object, "a map of arguments").text));
  }

  for (const ArgDef& arg : command.args) {
    const Json* value = nullptr;
    if (object.is_object()) {
      auto it = object.find(arg.key);
      if (it != object.end()) value = &*it;
    }
    if (value == nullptr && !is_optional(arg.form)) {
      return core::err(
          invalid_args_text(command.name, arg.key,
                            "command " + std::string(command.name) + " missing required key " + std::string(arg.key)));
    }
    auto decoded = decode_value(arg, value, registry);
    if (!decoded) return core::err(invalid_args_text(command.name, arg.key, decoded.error()));
    args.put(std::string(arg.key), std::move(decoded).value());
  }
  return args;
}

}  // namespace quillorin::commands
