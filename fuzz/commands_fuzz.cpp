// The argument decoders of every command in the table, with the record readers the modules
// attach. The first byte picks the command, the second the body: bit 0 a raw byte body (the
// rest as it is), else the rest as JSON; a JSON array stands for the command's keys in table
// order (so the fuzzer need not spell them), and with bit 1 a byte-list value travels as a
// binary value, as the bridge hands it over.
// Properties: a decoded call holds every key in the form the table gives it, and plain values
// equal what was sent; a refused call names the command and one of its keys, and its words do
// not depend on the texts the body carried (they are never repeated); a command without
// arguments accepts any body.

#include <any>
#include <string>
#include <typeinfo>
#include <vector>

#include "commands/decode.h"
#include "commands/table.h"
#include "config/config_reader.h"
#include "insertion/insert_text.h"
#include "setup/key_commands.h"
#include "fuzz_check.h"

namespace {

namespace commands = quillorin::commands;
using quillorin::core::Json;

commands::Registry& registry() {
  static commands::Registry r = [] {
    commands::Registry reg;
    reg.attach_record<quillorin::config::AppConfig>("AppConfig", quillorin::config::app_config_from_value);
    reg.attach_record<quillorin::setup::ApiKeys>("ApiKeys", quillorin::setup::api_keys_from_value);
    reg.attach_record<quillorin::insertion::InsertTextOptions>("InsertTextOptions",
                                                               quillorin::insertion::read_insert_text_options);
    return reg;
  }();
  return r;
}

const std::type_info& record_type(std::string_view record) {
  if (record == "AppConfig") return typeid(quillorin::config::AppConfig);
  if (record == "ApiKeys") return typeid(quillorin::setup::ApiKeys);
  if (record == "InsertTextOptions") return typeid(quillorin::insertion::InsertTextOptions);
  return typeid(void);
}

// The body with every string value replaced by asterisks of the same length (keys stay).
Json masked(const Json& v, int depth = 0) {
  if (v.is_string()) return Json(std::string(v.get_ref<const std::string&>().size(), '*'));
  if (depth > 130) return v;
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = masked(e, depth + 1);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(masked(e, depth + 1));
    return out;
  }
  return v;
}

// Each decoded key in its form (a wrong form throws std::bad_any_cast and stops the run); a
// record holds the type its reader gives.
void check_decoded(const commands::CommandDef& def, const commands::Args& args, const Json& body) {
  for (const auto& arg : def.args) {
    const Json* sent = body.is_object() && body.contains(arg.key) ? &body.at(arg.key) : nullptr;
    switch (arg.form) {
      case commands::ArgForm::String: QFUZZ_CHECK(sent && args.string(arg.key) == sent->get<std::string>()); break;
      case commands::ArgForm::OptString: {
        const auto& v = args.opt_string(arg.key);
        QFUZZ_CHECK(v.has_value() == (sent != nullptr && !sent->is_null()));
        if (v) QFUZZ_CHECK(*v == sent->get<std::string>());
        break;
      }
      case commands::ArgForm::Bool: QFUZZ_CHECK(sent && args.boolean(arg.key) == sent->get<bool>()); break;
      case commands::ArgForm::Int32: QFUZZ_CHECK(sent && args.i32(arg.key) == sent->get<std::int64_t>()); break;
      case commands::ArgForm::Number: QFUZZ_CHECK(sent && args.number(arg.key) == sent->get<double>()); break;
      case commands::ArgForm::Count: QFUZZ_CHECK(sent && args.count(arg.key) == sent->get<std::uint64_t>()); break;
      case commands::ArgForm::OptCount: {
        const auto v = args.opt_count(arg.key);
        QFUZZ_CHECK(v.has_value() == (sent != nullptr && !sent->is_null()));
        if (v) QFUZZ_CHECK(*v == sent->get<std::uint64_t>());
        break;
      }
      case commands::ArgForm::OptByte: {
        const auto v = args.opt_byte(arg.key);
        QFUZZ_CHECK(v.has_value() == (sent != nullptr && !sent->is_null()));
        if (v) QFUZZ_CHECK(*v == sent->get<std::uint64_t>());
        break;
      }
      case commands::ArgForm::StringList:
        QFUZZ_CHECK(sent && args.string_list(arg.key) == sent->get<std::vector<std::string>>());
        break;
      case commands::ArgForm::ByteList: {
        QFUZZ_CHECK(sent != nullptr);
        const auto& bytes = args.bytes(arg.key);
        if (sent->is_binary()) {
          QFUZZ_CHECK(bytes == std::vector<std::uint8_t>(sent->get_binary().begin(), sent->get_binary().end()));
        } else {
          QFUZZ_CHECK(bytes == sent->get<std::vector<std::uint8_t>>());
        }
        break;
      }
      case commands::ArgForm::Record: QFUZZ_CHECK(args.at(arg.key).type() == record_type(arg.record)); break;
      case commands::ArgForm::OptRecord: {
        const std::any& v = args.at(arg.key);
        QFUZZ_CHECK(v.has_value() == (sent != nullptr && !sent->is_null()));
        if (v.has_value()) QFUZZ_CHECK(v.type() == record_type(arg.record));
        break;
      }
    }
  }
}

void check_refusal(const commands::CommandDef& def, const std::string& error, const Json* body) {
  bool names_a_key = false;
  for (const auto& arg : def.args) {
    const std::string prefix =
        "invalid args `" + std::string(arg.key) + "` for command `" + std::string(def.name) + "`: ";
    if (error.starts_with(prefix)) names_a_key = true;
  }
  QFUZZ_CHECK(names_a_key);
  if (body == nullptr) return;
  // The texts sent never show in the error: the same body with its texts masked is refused in
  // the very same words.
  const auto again = commands::decode_args(def, masked(*body), registry());
  QFUZZ_CHECK(!again.ok());
  QFUZZ_CHECK(again.error() == error);
}

// A JSON array stands for the keys in table order; with `binary`, byte lists become binary.
Json arguments_from(const commands::CommandDef& def, Json parsed, bool binary) {
  if (parsed.is_array()) {
    Json object = Json::object();
    for (std::size_t i = 0; i < parsed.size() && i < def.args.size(); ++i) {
      object[std::string(def.args[i].key)] = std::move(parsed[i]);
    }
    parsed = std::move(object);
  }
  if (!binary || !parsed.is_object()) return parsed;
  for (const auto& arg : def.args) {
    if (arg.form != commands::ArgForm::ByteList || !parsed.contains(arg.key)) continue;
    Json& v = parsed[std::string(arg.key)];
    if (!v.is_array()) continue;
    std::vector<std::uint8_t> bytes;
    for (const auto& e : v) {
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return parsed;
      bytes.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    v = Json::binary(std::move(bytes));
  }
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto table = commands::command_table();
  const commands::CommandDef& def = table[data[0] % table.size()];
  const std::string_view rest = quillorin::fuzz::as_text(data + 2, size - 2);

  if ((data[1] & 1) != 0) {
    const commands::Body body = std::vector<std::uint8_t>(data + 2, data + size);
    const auto decoded = commands::decode_args(def, body, registry());
    QFUZZ_CHECK(decoded.ok() == def.args.empty());
    if (!decoded.ok()) check_refusal(def, decoded.error(), nullptr);
    return 0;
  }
  // The bridge refuses documents nested deeper than this before any command sees them.
  if (!quillorin::fuzz::nested_within(rest, 128)) return 0;
  Json parsed = Json::parse(rest, nullptr, false);
  if (parsed.is_discarded()) return 0;
  const Json body = arguments_from(def, std::move(parsed), (data[1] & 2) != 0);
  const auto decoded = commands::decode_args(def, body, registry());
  if (def.args.empty()) {
    QFUZZ_CHECK(decoded.ok());
    return 0;
  }
  if (decoded.ok()) {
    check_decoded(def, *decoded, body);
  } else {
    check_refusal(def, decoded.error(), &body);
  }
  return 0;
}
