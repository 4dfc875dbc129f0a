// The start-at-login entry (an XDG autostart desktop file) and the value read from it. The first
// byte picks what the rest is:
//   0  the entry file as found: a query answers the value only whole (a buffer too small hears
//      the size it needs, and a buffer of that size gets exactly the bytes a large one gets), as
//      NUL-terminated UTF-16LE, and start at login reads as on exactly when that value is there
//      and not blank
//   1  the executable's path: switched on, the entry holds the quoted path and reads back as it,
//      whatever other groups of the file say; switched off, it reads as off. The Exec quoting
//      turns back into the command for a quoted path and for any command without a quote
// The entry lives in a scratch folder in memory.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_check.h"
#include "platform/xdg/xdg_autostart.h"
#include "setup/start_at_login.h"

namespace {

namespace fs = std::filesystem;
namespace platform = quillorin::platform;
namespace setup = quillorin::setup;
using platform::ValueQuery;

fs::path g_dir;
std::shared_ptr<platform::Autostart> g_store;

void write_entry(std::string_view text) {
  std::ofstream out(g_dir / platform::xdg::kEntryFileName, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

// The value's data through a buffer of `first` bytes, then one of the size asked for.
std::optional<std::vector<std::uint8_t>> query(std::size_t first) {
  auto key = g_store->open_for_read();
  QFUZZ_CHECK(key.ok());
  std::vector<std::uint8_t> buffer(first);
  ValueQuery q = (*key)->query_value(setup::kStartValueName, buffer);
  if (q.status == ValueQuery::Status::MoreData) {
    QFUZZ_CHECK(q.size > first);
    buffer.assign(q.size, 0xEE);
    const std::size_t needed = q.size;
    q = (*key)->query_value(setup::kStartValueName, buffer);
    QFUZZ_CHECK(q.status == ValueQuery::Status::Ok && q.size == needed);
  }
  if (q.status == ValueQuery::Status::Failed) return std::nullopt;
  QFUZZ_CHECK(q.status == ValueQuery::Status::Ok && q.type == platform::ValueType::String);
  QFUZZ_CHECK(q.size <= buffer.size());
  buffer.resize(q.size);
  return buffer;
}

void check_found_entry(std::size_t first, std::string_view text) {
  write_entry(text);
  const auto small = query(first);
  const auto large = query(setup::kFirstQueryBuffer * 64);
  QFUZZ_CHECK(small.has_value() == large.has_value());
  if (!large) {
    QFUZZ_CHECK(!setup::read_start_with_windows(*g_store));
    return;
  }
  QFUZZ_CHECK(*small == *large);
  QFUZZ_CHECK(large->size() >= 2 && large->size() % 2 == 0);
  QFUZZ_CHECK((*large)[large->size() - 2] == 0 && (*large)[large->size() - 1] == 0);
  const std::string value = setup::decode_value_text(*large, platform::ValueType::String);
  QFUZZ_CHECK(quillorin::core::is_valid_utf8(value));
  QFUZZ_CHECK(setup::read_start_with_windows(*g_store) == !quillorin::core::is_blank(value));
}

void check_written_path(std::string_view path) {
  using platform::xdg::command_from_exec_value;
  using platform::xdg::exec_value_from_command;
  const std::string quoted = "\"" + std::string(path) + "\"";
  QFUZZ_CHECK(command_from_exec_value(exec_value_from_command(quoted)) == quoted);
  if (path.find('"') == std::string_view::npos)
    QFUZZ_CHECK(command_from_exec_value(exec_value_from_command(path)) == path);

  // What the entry can carry: text, up to its first NUL.
  if (!quillorin::core::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) return;
  auto path_text = [&]() -> quillorin::core::Result<std::string> { return std::string(path); };
  QFUZZ_CHECK(setup::write_start_with_windows(*g_store, true, path_text).ok());
  const fs::path entry = g_dir / platform::xdg::kEntryFileName;
  // Other groups of the file, such as actions, do not change what the entry starts.
  std::ofstream(entry, std::ios::app) << "[Desktop Action other]\nExec=/bin/false\nHidden=true\n";
  const auto data = query(setup::kFirstQueryBuffer);
  QFUZZ_CHECK(data.has_value());
  QFUZZ_CHECK(setup::decode_value_text(*data, platform::ValueType::String) == quoted);
  QFUZZ_CHECK(setup::read_start_with_windows(*g_store));
  QFUZZ_CHECK(setup::write_start_with_windows(*g_store, false, path_text).ok());
  QFUZZ_CHECK(!setup::read_start_with_windows(*g_store));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = quillorin::fuzz::make_scratch_dir("autostart");
  g_store = platform::xdg::make_autostart_in(g_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest = quillorin::fuzz::as_text(data + 2, size - 2);
  if ((data[0] & 1) == 0)
    check_found_entry(data[1], rest);
  else
    check_written_path(rest);
  return 0;
}
