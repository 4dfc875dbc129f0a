#include "config/config_writer.h"

namespace quillorin::config {

namespace {

void append_value(std::string& out, const FieldDescriptor& d, const AppConfig& c) {
  switch (d.kind) {
    case FieldKind::Text: core::append_json_string(out, c.*d.text); return;
    case FieldKind::Flag: out += (c.*d.flag) ? "true" : "false"; return;
    case FieldKind::U8: out += std::to_string(static_cast<unsigned>(c.*d.u8)); return;
    case FieldKind::OptFloat: {
      const auto& v = c.*d.opt_float;
      out += v ? core::format_json_double(*v) : "null";
      return;
    }
  }
}

std::string write(const AppConfig& c, bool indented) {
  std::string out;
  out.reserve(1400);
  out.push_back('{');
  bool first = true;
  for (const auto& d : field_table()) {
    if (!first) out.push_back(',');
    first = false;
    if (indented) out += "\n  ";
    out.push_back('"');
    out += d.key;  // keys are plain ASCII names
    out += indented ? "\": " : "\":";
    append_value(out, d, c);
  }
  if (indented) out.push_back('\n');
  out.push_back('}');
  return out;
}

}  // namespace

std::string write_app_config_indented(const AppConfig& config) { return write(config, true); }

std::string write_app_config_compact(const AppConfig& config) { return write(config, false); }

core::Json app_config_to_json(const AppConfig& c) {
  core::Json out = core::Json::object();
  for (const auto& d : field_table()) {
    switch (d.kind) {
      case FieldKind::Text: out[std::string(d.key)] = c.*d.text; break;
      case FieldKind::Flag: out[std::string(d.key)] = c.*d.flag; break;
      case FieldKind::U8: out[std::string(d.key)] = static_cast<unsigned>(c.*d.u8); break;
      case FieldKind::OptFloat: {
        const auto& v = c.*d.opt_float;
        out[std::string(d.key)] = v ? core::Json(*v) : core::Json(nullptr);
        break;
      }
    }
  }
  return out;
}

}  // namespace quillorin::config
