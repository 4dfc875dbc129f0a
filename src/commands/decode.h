#pragma once
// Decoding of a call's arguments into the forms the command table names. Error texts name the
// command and the key but never repeat the value: an argument may carry a transcript or a key.

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/registry.h"
#include "commands/table.h"
#include "core/json.h"
#include "core/result.h"

namespace quillorin::commands {

/// A call's body: the arguments object, or a raw byte body.
using Body = std::variant<core::Json, std::vector<std::uint8_t>>;

/// "invalid args `KEY` for command `COMMAND`: MESSAGE".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

/// Whether absent and null give "no value" for this form.
bool is_optional(ArgForm form);

/// Reads one argument into its form. `value` is nullptr when the key is absent. The error is the
/// reader's message alone, without the command and key (decode_args adds those, and words the
/// absent required key itself).
/// Values: std::string, std::optional<std::string>, bool, std::int32_t, double, std::uint64_t,
/// std::optional<std::uint64_t>, std::optional<std::uint8_t>, std::vector<std::string>,
/// std::vector<std::uint8_t>, the record reader's value, or an empty std::any for an absent
/// optional record.
core::Result<std::any> decode_value(const ArgDef& arg, const core::Json* value, const Registry& registry);

/// Decodes every JSON argument of `command` from `body` in table order; the first argument that
/// fails ends decoding with its full invalid-argument text. Members the table does not ask for
/// ("app", "state" among them) are ignored; a command without arguments accepts any body.
core::Result<Args> decode_args(const CommandDef& command, const Body& body, const Registry& registry);

}  // namespace quillorin::commands
