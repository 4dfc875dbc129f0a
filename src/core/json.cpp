/*
 * Turns JSON values into text with one recursive writer behind both the compact and the indented
 * form, which differ only in the indent width passed down, 0 or 2. Doubles and strings go through
 * their own formatters here, so their notation does not depend on the JSON library's serializer.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillorin::core {

std::string format_json_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Given no precision, to_chars writes the fewest digits that read back as the same double. That
  // is at most 24 characters, so the buffer is large enough.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi takes the sign that to_chars puts in the exponent, "+03" as well as "-07".
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // value = 0.d1d2d3... * 10^kk; the plain form covers 1e-5 <= |v| < 1e16.
  int length = static_cast<int>(digits.size());
  // 1234.5 arrives as "1.2345e+03": digits "12345", exp10 3, kk 4, so the point goes after the
  // fourth digit.
  int kk = exp10 + 1;
  // Zero has no leading digit to place. The sign is already written, so negative zero gives
  // "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  if (kk > 0 && kk <= 16) {
    // All digits lie before the point: 812 has length 3 and kk 3 and needs no padding, while 1e15
    // has length 1 and kk 16 and gets fifteen zeros.
    if (length <= kk) {
      out += digits;
      out.append(static_cast<std::size_t>(kk - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(kk));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(kk));
    }
    return out;
  }
  // 0.00012 has digits "12" and kk -3, so three zeros follow "0.".
  if (kk <= 0 && kk > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
    return out;
  }
  out.push_back(digits[0]);
  if (length > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out += std::to_string(kk - 1);
  return out;
}

Json f32_json(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[64];
  // The shortest text is taken at float precision and then read as a double; widening `v` directly
  // would bring in the digits of its binary error.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return Json(d);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes of non-ASCII text would be negative, pass the test for controls
    // and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

// `depth` is the level of the line that opens `v`: elements go one level deeper and the closing
// bracket returns to `depth`. Recursion goes as deep as the value is nested.
void write_value(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_json_double(v.get<double>()); return;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(',');
        if (indent > 0) newline(depth + 1);
        out += std::to_string(static_cast<unsigned>(bytes[i]));
      }
      if (indent > 0 && !bytes.empty()) newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent > 0 && !v.empty()) newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        append_json_string(out, key);
        out += indent > 0 ? ": " : ":";
        write_value(out, e, indent, depth + 1);
      }
      if (indent > 0 && !v.empty()) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string write_json_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_json_indented(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace quillorin::core
