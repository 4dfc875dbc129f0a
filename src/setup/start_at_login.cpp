/*
 * Keeps the start-at-login entry as typed UTF-16LE value data in the store it is given. Reading
 * fetches the raw bytes, decodes them and only asks whether any text is there; it does not compare
 * the path. Writing opens the key, asks a callback for the checked path of the executable and
 * stores it in quotes.
 */
#include "setup/start_at_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "core/start_path.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf16.h"
#include "setup/path_text.h"

namespace quillorin::setup {

std::string decode_value_text(std::span<const std::uint8_t> data, platform::ValueType type) {
  // Rounds down to whole code units, so 5 bytes become 4. Trailing NULs are then cut before the
  // conversion, so a multi-string "a", "b" with its terminators reads as "a", a line feed and "b",
  // with no line feeds at the end.
  std::size_t n = data.size() / 2 * 2;
  while (n >= 2 && data[n - 2] == 0 && data[n - 1] == 0) n -= 2;
  std::string text = core::utf8_from_utf16le(data.first(n));
  if (type == platform::ValueType::MultiString) std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

std::vector<std::uint8_t> encode_value_text(std::string_view text) {
  std::vector<std::uint8_t> out = core::utf16le_from_utf8(text);
  out.insert(out.end(), {0, 0});
  return out;
}

bool read_start_with_windows(platform::Autostart& store) {
  auto key = store.open_for_read();
  if (!key) return false;
  std::vector<std::uint8_t> buffer(kFirstQueryBuffer);
  platform::ValueQuery q;
  // A value that does not fit reports its size; the buffer grows to that and the query repeats,
  // since the value may have changed in between.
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
  // The reported size is capped at the buffer so the span cannot reach past it.
  std::size_t n = std::min(q.size, buffer.size());
  return !core::is_blank(decode_value_text(std::span<const std::uint8_t>(buffer.data(), n), q.type));
}

core::Result<std::string> start_command_path(const std::filesystem::path& exe) {
  if (exe.empty()) return core::err("the path of the program's file is unknown");
  // The entry must start a program, not name one that was removed (an update that failed
  // half-way, a package uninstalled while the app ran).
  struct stat st {};
  // The file type is tested before X_OK because a searchable directory passes that test too. A
  // wrong type sets no errno, so EISDIR is supplied for the message.
  int failure = 0;
  if (::stat(exe.c_str(), &st) != 0) {
    failure = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failure = EISDIR;
  } else if (::access(exe.c_str(), X_OK) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    return core::err("the program's file " + path_text(exe) + " cannot be started: " + core::os_error_text(failure));
  }
  return path_text(exe);
}

ExecutablePathText running_executable_path_text() {
  // The path is looked up and checked at each call, not when the callable is made.
  return []() -> core::Result<std::string> { return start_command_path(core::start_executable_path()); };
}

core::Result<void> write_start_with_windows(platform::Autostart& store, bool enabled,
                                            const ExecutablePathText& executable_path) {
  // The key comes first, so its failure is the one reported when both would fail.
  Q_TRY_ASSIGN(key, store.open_or_create());
  // Switching off returns before the executable's path is asked for, so it works even when that
  // file is gone.
  if (!enabled) {
    (void)key->delete_value(kStartValueName);
    return core::ok();
  }
  Q_TRY_ASSIGN(path, executable_path());
  // The quotes keep a path that contains spaces in one piece.
  std::vector<std::uint8_t> data = encode_value_text("\"" + path + "\"");
  return key->set_value(kStartValueName, platform::ValueType::String, data);
}

}  // namespace quillorin::setup
