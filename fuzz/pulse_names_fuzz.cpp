// PulseAudio source names and descriptions as a server sends them (C strings of any bytes): a
// description is kept exactly when it is UTF-8 and counts as unreadable otherwise; the listing
// keeps the server's order with the real sources first and the monitors only when asked for; and
// the names list_input_devices answers always make a JSON reply.
// Each entry: a flags byte (bit 0 monitor, bit 1 no description, bit 2 no name), then the name
// and the description, each ended by a NUL byte or the end of the input.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "platform/pulse/pulse_sources.h"

namespace {

namespace pulse = quillorin::platform::pulse;
namespace core = quillorin::core;

struct Field {
  std::string text;
  bool present = true;
};

std::string take_text(const std::uint8_t*& p, const std::uint8_t* end) {
  std::string out;
  while (p < end && *p != 0) out.push_back(static_cast<char>(*p++));
  if (p < end) ++p;  // the NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  std::vector<pulse::SourceEntry> entries;
  std::vector<bool> monitor;
  while (p < end && entries.size() < 64) {
    const std::uint8_t flags = *p++;
    const Field name{take_text(p, end), (flags & 4) == 0};
    const Field description{take_text(p, end), (flags & 2) == 0};
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000u, static_cast<std::uint8_t>(1 + (flags >> 6))};
    const std::uint32_t monitor_of = (flags & 1) != 0 ? (flags >> 3) : PA_INVALID_INDEX;
    pulse::SourceEntry e =
        pulse::source_entry(name.present ? name.text.c_str() : nullptr,
                            description.present ? description.text.c_str() : nullptr, monitor_of, format);
    QFUZZ_CHECK(e.id == (name.present ? name.text : std::string()));
    const bool readable = description.present && core::is_valid_utf8(description.text);
    QFUZZ_CHECK(e.description.has_value() == readable);
    QFUZZ_CHECK(!readable || *e.description == description.text);
    QFUZZ_CHECK(e.monitor == ((flags & 1) != 0));
    QFUZZ_CHECK(e.format.channels == format.channels && e.format.rate == format.rate);
    monitor.push_back(e.monitor);
    entries.push_back(std::move(e));
  }

  for (const bool with_monitors : {false, true}) {
    const auto devices = pulse::listed_devices(entries, with_monitors);
    // The server's order, real sources first; monitors only when asked for.
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!monitor[i]) expected.push_back(i);
    }
    if (with_monitors) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (monitor[i]) expected.push_back(i);
      }
    }
    QFUZZ_CHECK(devices.size() == expected.size());
    std::vector<std::string> names;
    for (std::size_t k = 0; k < devices.size(); ++k) {
      QFUZZ_CHECK(devices[k].id == entries[expected[k]].id);
      QFUZZ_CHECK(devices[k].name == entries[expected[k]].description);
      if (devices[k].name) names.push_back(*devices[k].name);
    }
    // What list_input_devices answers: it goes to the page as JSON.
    const std::string reply = core::Json(names).dump();
    QFUZZ_CHECK(core::Json::parse(reply) == core::Json(names));
  }
  return 0;
}
