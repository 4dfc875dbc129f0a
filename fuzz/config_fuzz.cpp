// config.json and the `config` argument: the one-pass text reader and the value reader agree on
// every document they both accept; writing a normalised record and reading it back (indented,
// compact, and as a value) gives the same record; normalisation is idempotent. What a refused
// document still yields (the salvage) is written back as config.json, so it reads back as the same
// record too, and it names each replaced member once, in declaration order.

#include <string>

#include "config/app_config.h"
#include "config/config_reader.h"
#include "config/config_writer.h"
#include "config/normalize.h"
#include "core/json.h"
#include "fuzz_check.h"

namespace {

namespace config = quillorin::config;
using quillorin::core::Json;

// Every way a record is written reads back as the same record.
void check_round_trip(const config::AppConfig& c) {
  for (const std::string& text : {config::write_app_config_indented(c), config::write_app_config_compact(c)}) {
    const auto back = config::parse_app_config(text);
    QFUZZ_CHECK(back.ok());
    QFUZZ_CHECK(*back == c);
  }
  const auto from_value = config::app_config_from_value(config::app_config_to_json(c));
  QFUZZ_CHECK(from_value.ok());
  QFUZZ_CHECK(*from_value == c);
}

void check_normalisation(const config::AppConfig& c) {
  for (bool for_save : {false, true}) {
    config::AppConfig once = c;
    config::normalize_settings(once, for_save);
    config::AppConfig twice = once;
    config::normalize_settings(twice, for_save);
    QFUZZ_CHECK(twice == once);
    check_round_trip(once);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillorin::fuzz::as_text(data, size);
  const auto from_text = config::parse_app_config(text);
  // The value reader sees what the bridge would hand it: a parsed document.
  const Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    const auto from_value = config::app_config_from_value(value);
    if (from_text.ok() && from_value.ok()) QFUZZ_CHECK(*from_text == *from_value);
    if (from_value.ok()) check_normalisation(*from_value);
  }
  if (from_text.ok()) check_normalisation(*from_text);
  if (!from_text.ok()) {
    if (auto salvaged = config::salvage_app_config(text)) {
      check_round_trip(salvaged->config);
      check_normalisation(salvaged->config);
      std::size_t next = 0;
      const auto& table = config::field_table();
      for (const std::string& key : salvaged->replaced) {
        while (next < table.size() && table[next].key != key) ++next;
        QFUZZ_CHECK(next < table.size());
        ++next;
      }
    }
  }
  return 0;
}
