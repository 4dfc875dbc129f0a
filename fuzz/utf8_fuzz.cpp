// The strict UTF-8 reader against a reference validator written from the table of well-formed
// byte sequences (Unicode chapter 3), and the helpers that walk valid text: scalar decoding and
// encoding, UTF-16LE both ways, and trimming against a forward reference.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.h"
#include "core/text.h"
#include "core/utf16.h"
#include "fuzz_check.h"

namespace {

namespace core = quillorin::core;

std::filesystem::path g_file;

// Well-formed sequences: 00..7F | C2..DF 80..BF | E0 A0..BF 80..BF | E1..EC 80..BF 80..BF |
// ED 80..9F 80..BF | EE..EF 80..BF 80..BF | F0 90..BF 80..BF 80..BF | F1..F3 80..BF{3} |
// F4 80..8F 80..BF 80..BF.
bool reference_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < n && p[k] >= lo && p[k] <= hi; };
  while (i < n) {
    const unsigned c = p[i];
    if (c <= 0x7F) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!in(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view reference_trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!core::is_white_space(core::next_scalar(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view reference_trim_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const bool space = core::is_white_space(core::next_scalar(s, i));
    if (!space) end = i;
  }
  return s.substr(0, end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = quillorin::fuzz::make_scratch_dir("utf8") / "input.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = quillorin::fuzz::as_text(data, size);
  const bool valid = reference_valid(s);
  QFUZZ_CHECK(core::is_valid_utf8(s) == valid);

  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  const auto read = core::read_file_utf8(g_file);
  QFUZZ_CHECK(read.ok() == valid);
  if (valid) {
    QFUZZ_CHECK(*read == s);
  } else {
    QFUZZ_CHECK(read.error() == core::kInvalidUtf8Text);
  }

  // Any bytes read as UTF-16LE give valid text.
  QFUZZ_CHECK(core::is_valid_utf8(core::utf8_from_utf16le({data, size})));
  if (!valid) return 0;

  std::string again;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) core::append_utf8(again, core::next_scalar(s, i));
  QFUZZ_CHECK(again == s);
  QFUZZ_CHECK(core::scalar_count(s) == count);

  const auto utf16 = core::utf16le_from_utf8(s);
  QFUZZ_CHECK(core::utf8_from_utf16le(utf16) == s);

  QFUZZ_CHECK(core::trim_start(s) == reference_trim_start(s));
  QFUZZ_CHECK(core::trim_end(s) == reference_trim_end(s));
  QFUZZ_CHECK(core::trim(s) == reference_trim_end(reference_trim_start(s)));
  return 0;
}
