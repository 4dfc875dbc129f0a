// The local polish and the rewrite guards on arbitrary bytes, valid UTF-8 or not (the time bound
// per input is in options/polish.options). The input is the reference (the raw transcript), a
// NUL, and the candidate (a model's text); the first byte is the language patch level.
// Properties: valid texts give valid text; a blank transcript polishes to ""; an empty candidate
// is refused as empty output.

#include <map>
#include <string>

#include "core/env.h"
#include "core/text.h"
#include "postprocess/local_polish.h"
#include "postprocess/rewrite_guards.h"
#include "postprocess/spoken_lists.h"
#include "fuzz_check.h"

namespace pp = quillorin::postprocess;
namespace core = quillorin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = quillorin::fuzz::as_text(data + 1, size - 1);
  const auto cut = rest.find('\0');
  const std::string_view reference = rest.substr(0, cut);
  const std::string_view candidate = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  const bool valid = core::is_valid_utf8(reference) && core::is_valid_utf8(candidate);
  core::Env env(std::map<std::string, std::string>{{std::string(pp::kLangPatchLevelVar), std::to_string(data[0] % 3)}});

  const std::string polished = pp::apply_local_polish(reference, candidate, env);
  if (valid) QFUZZ_CHECK(core::is_valid_utf8(polished));

  const std::string transcript = pp::local_polish_transcript(reference, env);
  if (core::is_blank(reference)) QFUZZ_CHECK(transcript.empty());
  if (core::is_valid_utf8(reference)) QFUZZ_CHECK(core::is_valid_utf8(transcript));

  (void)pp::guard_rewrite_output(reference, candidate);
  QFUZZ_CHECK(pp::guard_rewrite_output(reference, "") == pp::kRejectedEmptyOutput);
  (void)pp::looks_like_assistant_reply(candidate);
  return 0;
}
