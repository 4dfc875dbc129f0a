// Spoken commands and spoken lists on arbitrary bytes, valid UTF-8 or not (the time bound per
// input is in options/spoken.options). Properties: valid text stays valid; the command
// replacement is trimmed; a detected list counts 1, 2, 3, ... with at least three items, and
// each formatted line is "N. " and the item; without the language patch level the first-item numbering is a no-op.

#include <map>
#include <string>

#include "core/env.h"
#include "core/text.h"
#include "postprocess/spoken_commands.h"
#include "postprocess/spoken_lists.h"
#include "fuzz_check.h"

namespace pp = quillorin::postprocess;
namespace core = quillorin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = quillorin::fuzz::as_text(data + 1, size - 1);
  const bool valid = core::is_valid_utf8(text);

  const std::string replaced = pp::replace_spoken_commands(core::trim(text));
  if (valid) {
    QFUZZ_CHECK(core::is_valid_utf8(replaced));
    QFUZZ_CHECK(core::trim(replaced) == replaced);
  }

  if (const auto items = pp::detect_spoken_list(text)) {
    QFUZZ_CHECK(items->size() >= 3);
    for (std::size_t i = 0; i < items->size(); ++i) QFUZZ_CHECK((*items)[i].number == i + 1);
    const auto lines = pp::format_list_items(*items);
    QFUZZ_CHECK(lines.size() == items->size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      QFUZZ_CHECK(lines[i] == std::to_string(i + 1) + ". " + (*items)[i].text);
      if (valid) QFUZZ_CHECK(core::is_valid_utf8(lines[i]));
    }
  }

  // The first byte is the language patch level; the text is both reference and item.
  core::Env env(std::map<std::string, std::string>{{std::string(pp::kLangPatchLevelVar), std::to_string(data[0] % 3)}});
  const std::string numbered = pp::number_first_item(text, std::string(text), env);
  if (data[0] % 3 == 0) QFUZZ_CHECK(numbered == text);
  if (valid) QFUZZ_CHECK(core::is_valid_utf8(numbered));
  (void)pp::parse_number_word(text);
  return 0;
}
