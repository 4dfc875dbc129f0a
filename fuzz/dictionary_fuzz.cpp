// dictionary.json: a file that reads as a word list reads back as the same list from the text
// the app writes for it, and that text is the app's own fixed form (writing it again changes
// nothing).

#include <string>

#include "core/text.h"
#include "dictionary/dictionary.h"
#include "fuzz_check.h"

namespace dictionary = quillorin::dictionary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillorin::fuzz::as_text(data, size);
  const auto words = dictionary::parse_dictionary_text(text);
  if (!words) return 0;
  const std::string written = dictionary::dictionary_to_text(*words);
  const auto back = dictionary::parse_dictionary_text(written);
  QFUZZ_CHECK(back && *back == *words);
  QFUZZ_CHECK(dictionary::dictionary_to_text(*back) == written);
  return 0;
}
