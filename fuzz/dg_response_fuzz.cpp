// The strict reader of Deepgram's pre-recorded reply. A body it accepts is JSON whose
// results.channels has one channel per element, each with its alternatives, transcripts and
// languages as the plain reading has them (a repeated member it names is refused, so the plain
// reading's last value is the only one). A refused body always says why.

#include <cmath>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "stt/deepgram.h"

namespace {

namespace core = quillorin::core;
namespace stt = quillorin::stt;
using core::Json;

bool same_float(float decoded, const Json& loose) {
  const float expected = static_cast<float>(loose.get<double>());
  return decoded == expected || (std::isnan(decoded) && std::isnan(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = quillorin::fuzz::as_text(data, size);
  auto decoded = stt::decode_dg_response(body);
  if (!decoded.ok()) {
    QFUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  const Json loose = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  QFUZZ_CHECK(!loose.is_discarded() && loose.is_object());
  const Json& channels = loose.at("results").at("channels");
  QFUZZ_CHECK(channels.is_array() && channels.size() == decoded->results.channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const stt::DgChannel& channel = decoded->results.channels[i];
    const Json& alternatives = channels[i].at("alternatives");
    QFUZZ_CHECK(alternatives.size() == channel.alternatives.size());
    const auto dl = channels[i].find("detected_language");
    QFUZZ_CHECK(channel.detected_language.has_value() == (dl != channels[i].end() && dl->is_string()));
    if (channel.detected_language) QFUZZ_CHECK(*channel.detected_language == dl->get<std::string>());
    for (std::size_t j = 0; j < alternatives.size(); ++j) {
      const stt::DgAlternative& alt = channel.alternatives[j];
      QFUZZ_CHECK(alt.transcript == alternatives[j].at("transcript").get<std::string>());
      QFUZZ_CHECK(same_float(alt.confidence, alternatives[j].at("confidence")));
      const auto langs = alternatives[j].find("languages");
      QFUZZ_CHECK(alt.languages.size() == (langs == alternatives[j].end() ? 0 : langs->size()));
    }
  }
  return 0;
}
