/*
 * Walks field_table() once to build an ordered JSON object from a record, then hands it to the
 * indented or the compact writer, so both texts carry the same members in the same order.
 */
#include "config/config_writer.h"

namespace quillorin::config {

// Both written forms are the record's JSON object through the one JSON writer.
std::string write_app_config_indented(const AppConfig& config) {
  return core::write_json_indented(app_config_to_json(config));
}

std::string write_app_config_compact(const AppConfig& config) {
  return core::write_json_compact(app_config_to_json(config));
}

core::Json app_config_to_json(const AppConfig& c) {
  core::Json out = core::Json::object();
  for (const auto& d : field_table()) {
    switch (d.kind) {
      case FieldKind::Text: out[std::string(d.key)] = c.*d.text; break;
      case FieldKind::Flag: out[std::string(d.key)] = c.*d.flag; break;
      case FieldKind::U8: out[std::string(d.key)] = static_cast<unsigned>(c.*d.u8); break;
      case FieldKind::OptFloat: {
        const auto& v = c.*d.opt_float;
        // An absent float keeps its member, as null, so the object has an entry for each table
        // row.
        out[std::string(d.key)] = v ? core::Json(*v) : core::Json(nullptr);
        break;
      }
    }
  }
  return out;
}

}  // namespace quillorin::config
