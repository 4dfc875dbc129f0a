// The live session's readers. The first byte picks one, the rest is the input:
//   even  read_live_message: JSON gives a message, anything else none; the transcript is trimmed
//         and a language, when found, is a normalised code (no blank, no "-" or "_", no ASCII
//         capital)
//   odd   merge_transcript_segments over the input's lines: the result is trimmed, and merging
//         the last non-blank segment once more changes nothing

#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "stt/live_stream.h"

namespace {

namespace core = quillorin::core;
namespace stt = quillorin::stt;

void check_message(std::string_view text) {
  const auto loose = core::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  std::optional<stt::LiveMessage> m = stt::read_live_message(text);
  if (!m) return;
  QFUZZ_CHECK(!loose.is_discarded());
  QFUZZ_CHECK(core::trim(m->transcript) == m->transcript);
  if (!m->language) return;
  const std::string& code = *m->language;
  QFUZZ_CHECK(!code.empty() && core::trim(code) == code);
  if (code != "auto") QFUZZ_CHECK(code.find_first_of("-_") == std::string::npos);
  for (char c : code) QFUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
}

void check_merge(std::string_view text) {
  if (!core::is_valid_utf8(text)) return;
  std::vector<std::string> segments;
  for (std::string_view line : core::split_lines(text)) segments.emplace_back(line);
  const std::string merged = stt::merge_transcript_segments(segments);
  QFUZZ_CHECK(core::trim(merged) == merged);
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (core::is_blank(*it)) continue;
    std::vector<std::string> again = segments;
    again.push_back(*it);
    QFUZZ_CHECK(stt::merge_transcript_segments(again) == merged);
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quillorin::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_message(input);
  } else {
    check_merge(input);
  }
  return 0;
}
