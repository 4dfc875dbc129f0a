#include "config/config_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "core/strict_json.h"
#include "core/text.h"

namespace quillorin::config {

namespace {

constexpr std::string_view kExpectText = "a string";
constexpr std::string_view kExpectFlag = "a boolean";
constexpr std::string_view kExpectU8 = "an integer from 0 to 255";
constexpr std::string_view kExpectFloat = "a number or null";
constexpr int kMaxDepth = 128;

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected struct AppConfig with 35 elements";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Gives each field without a slot its default; the first required field (in declaration order)
// without one is the error.
std::optional<std::string_view> finish_object(const std::array<bool, kFieldCount>& filled, AppConfig& c) {
  const auto& table = field_table();
  for (std::size_t pos = 0; pos < kFieldCount; ++pos) {
    if (table[pos].required && !filled[pos]) return table[pos].key;
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (!filled[i]) apply_field_default(table[i], c);
  }
  return std::nullopt;
}

// The first required position at or after `n` elements.
std::optional<std::size_t> missing_position(std::size_t n) {
  const auto& table = field_table();
  for (std::size_t pos = n; pos < kFieldCount; ++pos) {
    if (table[pos].required) return pos;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text form.

struct NumberToken {
  std::string_view text;
  bool integer = true;
  bool negative = false;
};

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  core::Result<AppConfig> read() {
    AppConfig c;
    if (!read_document(c)) return core::err(positioned());
    return c;
  }

 private:
  bool read_document(AppConfig& c) {
    skip_ws();
    if (eof()) return fail("end of input while reading a value", i_);
    bool ok = false;
    if (peek() == '{') {
      ok = read_object(c);
    } else if (peek() == '[') {
      ok = read_array(c);
    } else {
      return unexpected(kRecordExpectation);
    }
    if (!ok) return false;
    skip_ws();
    if (!eof()) return fail("trailing characters", i_);
    return true;
  }

  bool read_object(AppConfig& c) {
    const auto& table = field_table();
    std::array<bool, kFieldCount> filled{};
    std::size_t close_at = 0;
    bool ok = members(
        [&](std::size_t key_at) {
          int idx = field_index(key_);
          if (idx < 0) return skip_value(1);
          auto pos = static_cast<std::size_t>(idx);
          // A second occurrence fails before its value is looked at.
          if (filled[pos]) return fail("duplicate field `" + key_ + "`", key_at);
          if (!read_field(table[pos], c)) return false;
          filled[pos] = true;
          return true;
        },
        close_at);
    if (!ok) return false;
    if (auto missing = finish_object(filled, c)) return fail(missing_field(*missing), close_at);
    return true;
  }

  bool read_array(AppConfig& c) {
    const auto& table = field_table();
    std::size_t n = 0;
    std::size_t close_at = 0;
    if (!elements([&](std::size_t pos) { return read_field(table[pos], c); }, kFieldCount, n, close_at)) return false;
    if (auto pos = missing_position(n)) return fail(invalid_length(*pos), close_at);
    for (std::size_t k = n; k < kFieldCount; ++k) apply_field_default(table[k], c);
    return true;
  }

  // Reads an object at "{": for each member its key goes into key_ and `on_member(key offset)`
  // runs with the reader at the value. `close_at` gets the closing brace's offset.
  template <class F>
  bool members(F&& on_member, std::size_t& close_at) {
    ++i_;  // '{'
    skip_ws();
    if (eof()) return fail("end of input inside an object", i_);
    if (peek() == '}') {
      close_at = i_++;
      return true;
    }
    while (true) {
      if (eof()) return fail("end of input inside an object", i_);
      if (peek() != '"') return fail("expected a string key", i_);
      std::size_t key_at = i_;
      if (!read_string(key_)) return false;
      skip_ws();
      if (eof()) return fail("end of input inside an object", i_);
      if (peek() != ':') return fail("expected ':' after an object key", i_);
      ++i_;
      skip_ws();
      if (eof()) return fail("end of input while reading a value", i_);
      if (!on_member(key_at)) return false;
      skip_ws();
      if (eof()) return fail("end of input inside an object", i_);
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!eof() && peek() == '}') return fail("trailing comma", i_);
        continue;
      }
      if (peek() == '}') {
        close_at = i_++;
        return true;
      }
      return fail("expected ',' or '}'", i_);
    }
  }

  // Reads an array at "[": `on_element(n)` runs with the reader at element n; an element after
  // the first `max` fails with the trailing-characters error. `count` gets the number read.
  template <class F>
  bool elements(F&& on_element, std::size_t max, std::size_t& count, std::size_t& close_at) {
    ++i_;  // '['
    skip_ws();
    count = 0;
    if (eof()) return fail("end of input inside an array", i_);
    if (peek() == ']') {
      close_at = i_++;
      return true;
    }
    while (true) {
      if (!on_element(count)) return false;
      ++count;
      skip_ws();
      if (eof()) return fail("end of input inside an array", i_);
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (eof()) return fail("end of input inside an array", i_);
        if (peek() == ']') return fail("trailing comma", i_);
        if (count == max) return fail("trailing characters", i_);
        continue;
      }
      if (peek() == ']') {
        close_at = i_++;
        return true;
      }
      return fail("expected ',' or ']'", i_);
    }
  }

  bool read_field(const FieldDescriptor& d, AppConfig& c) {
    switch (d.kind) {
      case FieldKind::Text:
        if (peek() != '"') return unexpected(kExpectText);
        return read_string(c.*d.text);
      case FieldKind::Flag:
        if (literal("true")) {
          c.*d.flag = true;
          return true;
        }
        if (literal("false")) {
          c.*d.flag = false;
          return true;
        }
        return unexpected(kExpectFlag);
      case FieldKind::U8: {
        if (peek() != '-' && !is_digit(peek())) return unexpected(kExpectU8);
        std::size_t at = i_;
        NumberToken t;
        if (!scan_number(t)) return false;
        if (!t.integer) return fail(invalid_type("floating point `" + std::string(t.text) + "`", kExpectU8), at);
        std::string_view digits = t.negative ? t.text.substr(1) : t.text;
        bool zero = digits.find_first_not_of('0') == std::string_view::npos;
        unsigned value = 0;
        bool in_range = !(t.negative && !zero) && digits.size() <= 3;
        if (in_range) {
          std::from_chars(digits.data(), digits.data() + digits.size(), value);
          in_range = value <= 255;
        }
        if (!in_range) {
          return fail("invalid value: integer `" + std::string(t.text) + "`, expected " + std::string(kExpectU8), at);
        }
        c.*d.u8 = static_cast<std::uint8_t>(value);
        return true;
      }
      case FieldKind::OptFloat: {
        if (literal("null")) {
          (c.*d.opt_float).reset();
          return true;
        }
        if (peek() != '-' && !is_digit(peek())) return unexpected(kExpectFloat);
        std::size_t at = i_;
        NumberToken t;
        if (!scan_number(t)) return false;
        auto v = to_double(t);
        if (!v) return fail("number out of range", at);
        c.*d.opt_float = *v;
        return true;
      }
    }
    return false;
  }

  // Fails with the invalid-type error for the value that starts here (after checking that it
  // is one), or with the syntax error when none starts here.
  bool unexpected(std::string_view expected) {
    std::size_t at = i_;
    std::string found;
    char c = peek();
    if (c == '"') {
      if (!skip_string()) return false;
      found = "string";
    } else if (literal("true")) {
      found = "boolean `true`";
    } else if (literal("false")) {
      found = "boolean `false`";
    } else if (literal("null")) {
      found = "null";
    } else if (c == '-' || is_digit(c)) {
      NumberToken t;
      if (!scan_number(t)) return false;
      found = (t.integer ? "integer `" : "floating point `") + std::string(t.text) + "`";
    } else if (c == '{') {
      found = "map";
    } else if (c == '[') {
      found = "sequence";
    } else {
      return fail("expected a value", at);
    }
    return fail(invalid_type(found, expected), at);
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep", i_);
    if (eof()) return fail("end of input while reading a value", i_);
    char c = peek();
    if (c == '"') return skip_string();
    if (c == '-' || is_digit(c)) {
      NumberToken t;
      return scan_number(t);
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    std::size_t close_at = 0;
    auto nested = [&](std::size_t) { return skip_value(depth + 1); };
    if (c == '{') return members(nested, close_at);
    if (c == '[') {
      std::size_t n = 0;
      return elements(nested, std::numeric_limits<std::size_t>::max(), n, close_at);
    }
    return fail("expected a value", i_);
  }

  // JSON strings: the characters after unescaping, into `out` (replaced).
  bool read_string(std::string& out) {
    out.clear();
    ++i_;  // opening quote
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto ch = static_cast<unsigned char>(s_[i_]);
        if (ch == '"' || ch == '\\' || ch < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (eof()) return fail("end of input inside a string", i_);
      auto ch = static_cast<unsigned char>(s_[i_]);
      if (ch == '"') {
        ++i_;
        return true;
      }
      if (ch < 0x20) return fail("control character inside a string", i_);
      // A backslash escape.
      std::size_t esc_at = i_;
      ++i_;
      if (eof()) return fail("end of input inside a string", i_);
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              char32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in a \\u escape", esc_at);
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              return fail("unpaired surrogate in a \\u escape", esc_at);
            }
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return fail("unpaired surrogate in a \\u escape", esc_at);
          }
          core::append_utf8(out, u);
          break;
        }
        default: return fail("invalid escape", esc_at);
      }
    }
  }

  bool skip_string() {
    std::string scratch;
    return read_string(scratch);
  }

  bool hex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("end of input inside a string", i_);
      char h = s_[i_];
      unsigned v = 0;
      if (h >= '0' && h <= '9') {
        v = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return fail("invalid \\u escape", i_);
      }
      out = (out << 4) | v;
      ++i_;
    }
    return true;
  }

  // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scan_number(NumberToken& t) {
    std::size_t start = i_;
    t = NumberToken{};
    if (peek() == '-') {
      t.negative = true;
      ++i_;
    }
    if (eof() || !is_digit(peek())) return fail("invalid number", i_);
    if (peek() == '0') {
      ++i_;
    } else {
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && peek() == '.') {
      t.integer = false;
      ++i_;
      if (eof() || !is_digit(peek())) return fail("invalid number", i_);
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      t.integer = false;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof() || !is_digit(peek())) return fail("invalid number", i_);
      while (!eof() && is_digit(peek())) ++i_;
    }
    t.text = s_.substr(start, i_ - start);
    return true;
  }

  // The double of a number token; none when its magnitude is beyond the double range (a value
  // too small for it reads as zero).
  static std::optional<double> to_double(const NumberToken& t) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    (void)ptr;
    if (ec == std::errc()) return v;
    // Out of range: decide between underflow and overflow from the decimal exponent of the
    // first significant digit.
    std::string_view m = t.negative ? t.text.substr(1) : t.text;
    std::size_t e_pos = m.find_first_of("eE");
    std::string_view mant = m.substr(0, e_pos);
    long long exp10 = 0;
    if (e_pos != std::string_view::npos) {
      std::string_view e = m.substr(e_pos + 1);
      bool neg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
      long long mag = 0;
      for (char ch : e) {
        mag = std::min<long long>(mag * 10 + (ch - '0'), 1'000'000'000LL);
      }
      exp10 = neg ? -mag : mag;
    }
    std::size_t dot = mant.find('.');
    std::string_view int_part = mant.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    long long lead;
    std::size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long long>(int_part.size() - nz);
    } else {
      std::size_t fz = frac.find_first_not_of('0');
      lead = fz == std::string_view::npos ? 0 : -static_cast<long long>(fz);
    }
    if (lead + exp10 < 0) return t.negative ? -0.0 : 0.0;
    return std::nullopt;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  bool fail(std::string message, std::size_t at) {
    error_ = std::move(message);
    error_at_ = std::min(at, s_.size());
    return false;
  }

  std::string positioned() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < error_at_; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    std::size_t column = 1;
    for (std::size_t k = line_start; k < error_at_; ++k) {
      // Count characters: every byte that does not continue a UTF-8 sequence.
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
    }
    return error_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string key_;
  std::string error_;
  std::size_t error_at_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Value form.

core::Result<void> read_value_field(const FieldDescriptor& d, const core::Json& v, AppConfig& c) {
  switch (d.kind) {
    case FieldKind::Text:
      if (!v.is_string()) return core::err(invalid_type(describe_json_value(v), kExpectText));
      c.*d.text = v.get_ref<const std::string&>();
      return core::ok();
    case FieldKind::Flag:
      if (!v.is_boolean()) return core::err(invalid_type(describe_json_value(v), kExpectFlag));
      c.*d.flag = v.get<bool>();
      return core::ok();
    case FieldKind::U8: {
      bool in_range = false;
      std::uint64_t value = 0;
      if (v.is_number_unsigned()) {
        value = v.get<std::uint64_t>();
        in_range = value <= 255;
      } else if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        in_range = s >= 0 && s <= 255;
        value = static_cast<std::uint64_t>(s);
      } else {
        return core::err(invalid_type(describe_json_value(v), kExpectU8));
      }
      if (!in_range)
        return core::err("invalid value: " + describe_json_value(v) + ", expected " + std::string(kExpectU8));
      c.*d.u8 = static_cast<std::uint8_t>(value);
      return core::ok();
    }
    case FieldKind::OptFloat:
      if (v.is_null()) {
        (c.*d.opt_float).reset();
        return core::ok();
      }
      if (!v.is_number()) return core::err(invalid_type(describe_json_value(v), kExpectFloat));
      c.*d.opt_float = v.get<double>();
      return core::ok();
  }
  return core::ok();
}

}  // namespace

std::string describe_json_value(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
    case core::Json::value_t::discarded: return "null";
    case core::Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case core::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case core::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case core::Json::value_t::number_float: return "floating point `" + core::format_json_double(v.get<double>()) + "`";
    case core::Json::value_t::string: return "string";
    case core::Json::value_t::object: return "map";
    case core::Json::value_t::array: return "sequence";
    case core::Json::value_t::binary: return "byte array";
  }
  return "value";
}

core::Result<AppConfig> parse_app_config(std::string_view text) { return TextReader(text).read(); }

core::Result<AppConfig> app_config_from_value(const core::Json& value) {
  const auto& table = field_table();
  AppConfig c;
  if (value.is_object()) {
    std::vector<std::pair<const std::string*, const core::Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::array<bool, kFieldCount> filled{};
    for (const auto& [key, v] : members) {
      int idx = field_index(*key);
      if (idx < 0) continue;
      auto pos = static_cast<std::size_t>(idx);
      if (filled[pos]) return core::err("duplicate field `" + *key + "`");
      Q_TRY_VOID(read_value_field(table[pos], *v, c));
      filled[pos] = true;
    }
    if (auto missing = finish_object(filled, c)) return core::err(missing_field(*missing));
    return c;
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    for (std::size_t pos = 0; pos < kFieldCount && pos < n; ++pos)
      Q_TRY_VOID(read_value_field(table[pos], value[pos], c));
    if (auto pos = missing_position(n)) return core::err(invalid_length(*pos));
    for (std::size_t k = n; k < kFieldCount; ++k) apply_field_default(table[k], c);
    if (n > kFieldCount) return core::err(invalid_length(n));
    return c;
  }
  return core::err(invalid_type(describe_json_value(value), kRecordExpectation));
}

std::optional<SalvagedConfig> salvage_app_config(std::string_view text) {
  auto doc = core::read_strict_json(text);
  if (!doc || !(doc->root.is_object() || doc->root.is_array())) return std::nullopt;
  const auto& table = field_table();
  const core::Json& root = doc->root;
  SalvagedConfig out{default_app_config(), {}};
  for (std::size_t pos = 0; pos < kFieldCount; ++pos) {
    const FieldDescriptor& d = table[pos];
    const core::Json* value = nullptr;
    bool repeated = false;
    if (root.is_object()) {
      const std::string key(d.key);
      if (auto it = root.find(key); it != root.end()) value = &*it;
      repeated = doc->repeated.count(core::JsonPath{key}) != 0;
    } else if (pos < root.size()) {
      value = &root[pos];
    }
    if (value == nullptr && !d.required) continue;
    AppConfig trial = out.config;
    if (value != nullptr && !repeated && read_value_field(d, *value, trial).ok()) {
      out.config = std::move(trial);
    } else {
      // A privacy choice that cannot be read is taken as the most private one: what replaces
      // it never sends more than the user may have chosen.
      apply_most_private(d, out.config);
      out.replaced.emplace_back(d.key);
    }
  }
  return out;
}

}  // namespace quillorin::config
