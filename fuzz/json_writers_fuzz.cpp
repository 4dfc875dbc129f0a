// The JSON writers and the page-script literal. The first byte picks the check:
//   0  a double (8 bytes) reads back as the same double from format_json_double
//   1  an f32 (4 bytes) written through f32_json reads back as the same f32
//   2  a string written by append_json_string reads back as itself (valid UTF-8)
//   3  a parsed JSON document written compact and indented reads back equal
//   4  a page-script literal decodes back to the text (ill-formed UTF-8 as U+FFFD) and carries
//      no raw line terminator, quotation mark or backslash

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "core/js_literal.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

namespace {

using quillorin::core::Json;
namespace core = quillorin::core;

template <typename T>
T load(std::string_view bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
  return v;
}

void check_double(double v) {
  const std::string text = core::format_json_double(v);
  if (!std::isfinite(v)) {
    QFUZZ_CHECK(text == "null");
    return;
  }
  const Json back = Json::parse(text, nullptr, false);
  QFUZZ_CHECK(back.is_number_float());
  QFUZZ_CHECK(std::bit_cast<std::uint64_t>(back.get<double>()) == std::bit_cast<std::uint64_t>(v));
}

void check_f32(float v) {
  const std::string text = core::write_json_compact(core::f32_json(v));
  if (!std::isfinite(v)) {
    QFUZZ_CHECK(text == "null");
    return;
  }
  const Json back = Json::parse(text, nullptr, false);
  QFUZZ_CHECK(back.is_number_float());
  QFUZZ_CHECK(static_cast<float>(back.get<double>()) == v || (v == 0 && back.get<double>() == 0));
  QFUZZ_CHECK(std::signbit(back.get<double>()) == std::signbit(v));
}

void check_string(std::string_view s) {
  std::string out;
  core::append_json_string(out, s);
  for (unsigned char c : out) QFUZZ_CHECK(c >= 0x20);
  if (!core::is_valid_utf8(s)) return;
  const Json back = Json::parse(out, nullptr, false);
  QFUZZ_CHECK(back.is_string());
  QFUZZ_CHECK(back.get_ref<const std::string&>() == s);
}

void check_document(std::string_view text) {
  // The writers recurse; documents from outside are bounded before they get there.
  if (!quillorin::fuzz::nested_within(text, 128)) return;
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  const Json expected = quillorin::fuzz::finite_only(value);
  for (const std::string& written : {core::write_json_compact(value), core::write_json_indented(value)}) {
    const Json back = Json::parse(written, nullptr, false);
    QFUZZ_CHECK(!back.is_discarded());
    QFUZZ_CHECK(back == expected);
  }
}

// The decoding rules of a double-quoted script string, for the escapes the writer uses.
bool decode_js_literal(std::string_view lit, std::string& out) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  lit = lit.substr(1, lit.size() - 2);
  for (std::size_t i = 0; i < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '"' || c == '\n' || c == '\r') return false;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == lit.size()) return false;
    switch (lit[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 'u': {
        if (i + 1 >= lit.size() || lit[i + 1] != '{') return false;
        const auto close = lit.find('}', i + 2);
        if (close == std::string_view::npos || close == i + 2 || close - i - 2 > 6) return false;
        char32_t cp = 0;
        for (char h : lit.substr(i + 2, close - i - 2)) {
          if (h >= '0' && h <= '9')
            cp = cp * 16 + static_cast<char32_t>(h - '0');
          else if (h >= 'a' && h <= 'f')
            cp = cp * 16 + static_cast<char32_t>(h - 'a' + 10);
          else
            return false;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        core::append_utf8(out, cp);
        i = close;
        break;
      }
      default: return false;
    }
  }
  return true;
}

void check_js_literal(std::string_view s) {
  const std::string lit = core::js_quoted_literal(s);
  // U+2028 and U+2029 end a line in older script parsers.
  QFUZZ_CHECK(lit.find("\xE2\x80\xA8") == std::string::npos);
  QFUZZ_CHECK(lit.find("\xE2\x80\xA9") == std::string::npos);
  std::string decoded;
  QFUZZ_CHECK(decode_js_literal(lit, decoded));
  QFUZZ_CHECK(core::is_valid_utf8(decoded));
  if (core::is_valid_utf8(s)) QFUZZ_CHECK(decoded == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = quillorin::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: check_double(load<double>(rest)); break;
    case 1: check_f32(load<float>(rest)); break;
    case 2: check_string(rest); break;
    case 3: check_document(rest); break;
    case 4: check_js_literal(rest); break;
  }
  return 0;
}
