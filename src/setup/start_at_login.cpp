#include "setup/start_at_login.h"

#include "core/paths.h"
#include "core/text.h"
#include "setup/path_text.h"

namespace quillorin::setup {

std::string decode_value_text(std::span<const std::uint8_t> data, platform::ValueType type) {
  std::vector<char16_t> units(data.size() / 2);
  for (std::size_t k = 0; k < units.size(); ++k) {
    units[k] = static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  bool multi = type == platform::ValueType::MultiString;
  std::string out;
  for (std::size_t k = 0; k < units.size(); ++k) {
    char32_t u = units[k];
    if (u == 0 && multi) {
      out.push_back('\n');
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
      core::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
      ++k;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    core::append_utf8(out, u);
  }
  return out;
}

std::vector<std::uint8_t> encode_value_text(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2 + 2);
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::next_scalar(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  unit(0);
  return out;
}

bool read_start_with_windows(platform::Autostart& store) {
  auto key = store.open_for_read();
  if (!key) return false;
  std::vector<std::uint8_t> buffer(kFirstQueryBuffer);
  platform::ValueQuery q;
  while (true) {
    q = (*key)->query_value(kStartValueName, buffer);
    if (q.status != platform::ValueQuery::Status::MoreData) break;
    buffer.resize(q.size);
  }
  if (q.status != platform::ValueQuery::Status::Ok) return false;
  using platform::ValueType;
  if (q.type != ValueType::String && q.type != ValueType::ExpandString && q.type != ValueType::MultiString) {
    return false;
  }
  std::size_t n = std::min(q.size, buffer.size());
  return !core::is_blank(decode_value_text(std::span<const std::uint8_t>(buffer.data(), n), q.type));
}

ExecutablePathText running_executable_path_text() {
  return []() -> core::Result<std::string> {
    Q_TRY_ASSIGN(path, core::executable_path());
    return path_text(path);
  };
}

core::Result<void> write_start_with_windows(platform::Autostart& store, bool enabled,
                                            const ExecutablePathText& executable_path) {
  // The key comes first, so its failure is the one reported when both would fail.
  Q_TRY_ASSIGN(key, store.open_or_create());
  if (!enabled) {
    (void)key->delete_value(kStartValueName);
    return core::ok();
  }
  Q_TRY_ASSIGN(path, executable_path());
  std::vector<std::uint8_t> data = encode_value_text("\"" + path + "\"");
  return key->set_value(kStartValueName, platform::ValueType::String, data);
}

}  // namespace quillorin::setup
