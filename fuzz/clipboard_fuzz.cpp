// The readers of what another program offers on the clipboard: the history hint, the text of a
// selection (Latin-1 STRING or UTF-8) and the image (PNG; other formats are refused). The first
// byte picks the reader. Properties: the hint is "secret" exactly when it marks the content as
// kept out of history; text comes out valid UTF-8, valid UTF-8 in is unchanged and Latin-1 gives
// one character per byte; an image comes out within its bounds with exactly its RGBA bytes.

#include <string>

#include "core/text.h"
#include "platform/x11/clipboard_read.h"
#include "fuzz_check.h"

namespace {

namespace x11 = quillorin::platform::x11;
namespace core = quillorin::core;
using quillorin::platform::ClipboardHistory;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = quillorin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const bool secret = x11::history_of_hint(body) == ClipboardHistory::Excluded;
      QFUZZ_CHECK(secret == (body == "secret"));
      break;
    }
    case 1:
    case 2: {
      const bool latin1 = data[0] % 4 == 2;
      auto text = x11::decode_clipboard_text(latin1 ? "STRING" : "UTF8_STRING", body);
      QFUZZ_CHECK(text.ok());
      QFUZZ_CHECK(core::is_valid_utf8(*text));
      std::string_view without_nul = body;
      if (!without_nul.empty() && without_nul.back() == '\0') without_nul.remove_suffix(1);
      if (latin1) {
        QFUZZ_CHECK(core::scalar_count(*text) == without_nul.size());
      } else if (core::is_valid_utf8(without_nul)) {
        QFUZZ_CHECK(*text == without_nul);
      }
      break;
    }
    case 3: {
      auto image = x11::decode_clipboard_image(body);
      if (!image) break;
      QFUZZ_CHECK(image->width > 0 && image->height > 0);
      QFUZZ_CHECK(image->width * image->height <= x11::kMaxImagePixels);
      QFUZZ_CHECK(image->rgba.size() == image->width * image->height * 4);
      break;
    }
  }
  return 0;
}
