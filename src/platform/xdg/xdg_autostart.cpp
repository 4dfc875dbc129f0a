/*
 * Keeps a start-at-login command in a desktop entry file behind a key-and-value interface whose
 * data is UTF-16LE. Writing decodes the bytes, quotes the command for Exec and replaces the whole
 * file; reading parses the file, undoes the quoting and encodes the text again. XdgAutostart holds
 * either the folder or the error from resolving it, and hands out keys that hold just the entry's
 * path, so each call sees the file as it is at that moment.
 */
#include "platform/xdg/xdg_autostart.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf16.h"

namespace quillorin::platform::xdg {

namespace fs = std::filesystem;

namespace {

// UTF-16LE with a terminating NUL, as the value's data travels.
std::vector<std::uint8_t> utf16le_data(std::string_view utf8) {
  std::vector<std::uint8_t> out = core::utf16le_from_utf8(utf8);
  // One UTF-16 NUL is two bytes, so "ab" gives six bytes and an empty text gives two.
  out.insert(out.end(), {0, 0});
  return out;
}

// The text of UTF-16LE data up to its first NUL.
std::string text_from_utf16le(std::span<const std::uint8_t> data) {
  std::string text = core::utf8_from_utf16le(data);
  // Without a NUL, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('\0'));
}

// What a minimal desktop-entry reader takes from the [Desktop Entry] group.
struct EntryKeys {
  std::optional<std::string> exec;
  // Hidden=true (the entry counts as deleted) or X-GNOME-Autostart-enabled=false: the desktop
  // does not start it.
  bool switched_off = false;
};

EntryKeys entry_keys(std::string_view text) {
  EntryKeys out;
  bool in_main_group = false;
  std::size_t pos = 0;
  // The last line needs no newline: for the text "a", end is 1 and pos becomes 2, which ends the
  // loop. A text that ends in a newline gives one more, empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The whole line must match, so keys under any other group header are ignored until this one
      // appears again.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The first Exec line wins. The switch-off keys below work the other way: one match anywhere
    // in the group is enough, and no later line takes it back.
    if (key == "Exec" && !out.exec) out.exec = command_from_exec_value(value);
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      out.switched_off = true;
    }
  }
  return out;
}

// Values of the entry's plain string keys carry the string escapes only.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class XdgKey final : public AutostartKey {
 public:
  explicit XdgKey(fs::path dir) : entry_(std::move(dir) / kEntryFileName) {}

  ValueQuery query_value(std::string_view, std::span<std::uint8_t> buffer) override {
    auto text = core::read_file_utf8(entry_);
    if (!text) return {ValueQuery::Status::Failed, ValueType::None, 0};
    EntryKeys keys = entry_keys(*text);
    // An entry the desktop will not start is no switched-on value.
    if (keys.switched_off) return {ValueQuery::Status::Failed, ValueType::None, 0};
    // An entry without an Exec line reads as an empty string, which is still two bytes of data and
    // a successful query.
    std::vector<std::uint8_t> data = utf16le_data(keys.exec.value_or(std::string()));
    // Nothing is copied when the buffer is too small; the size returned is the number of bytes
    // needed, including the NUL.
    if (data.size() > buffer.size()) return {ValueQuery::Status::MoreData, ValueType::String, data.size()};
    std::copy(data.begin(), data.end(), buffer.begin());
    return {ValueQuery::Status::Ok, ValueType::String, data.size()};
  }

  core::Result<void> set_value(std::string_view name, ValueType type, std::span<const std::uint8_t> data) override {
    if (type != ValueType::String && type != ValueType::ExpandString) return core::err(core::os_error_text(EINVAL));
    std::string command = text_from_utf16le(data);
    // The entry is written afresh, so keys from an earlier file, such as Hidden=true, do not
    // survive and the value reads back as switched on. A newline in the name is escaped to a
    // backslash and an "n", so it cannot begin another key line.
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) +
                        "\nExec=" + exec_value_from_command(command) +
                        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return core::write_file_atomic(entry_, entry, 0644);
  }

  core::Result<void> delete_value(std::string_view) override {
    struct stat st {};
    // Deleting a missing entry is reported as an error here, before the removal that tolerates
    // absence. lstat looks at the entry itself, so a dangling symbolic link still counts as
    // present and gets removed.
    if (::lstat(entry_.c_str(), &st) != 0) return core::err(core::os_error_text(errno));
    return core::remove_file_if_exists(entry_);
  }

 private:
  fs::path entry_;
};

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(core::Result<fs::path> dir) : dir_(std::move(dir)) {}

  core::Result<std::unique_ptr<AutostartKey>> open_for_read() override {
    if (!dir_) return core::err(dir_.error());
    struct stat st {};
    // Reading does not create the folder, so a missing one is an error. A missing entry in an
    // existing folder shows up later, when query_value fails.
    if (::stat(dir_->c_str(), &st) != 0) return core::err(core::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return core::err(core::os_error_text(ENOTDIR));
    return std::unique_ptr<AutostartKey>(std::make_unique<XdgKey>(*dir_));
  }

  core::Result<std::unique_ptr<AutostartKey>> open_or_create() override {
    if (!dir_) return core::err(dir_.error());
    Q_TRY_VOID(core::create_dirs(*dir_));
    return std::unique_ptr<AutostartKey>(std::make_unique<XdgKey>(*dir_));
  }

 private:
  core::Result<fs::path> dir_;
};

}  // namespace

// Traced example: the command "/opt/50%$x" with its double quotes first becomes "/opt/50%%\$x",
// and the string escapes then double the backslash, giving "/opt/50%%\\$x". A literal backslash
// inside the quotes ends up as four.
std::string exec_value_from_command(std::string_view command) {
  // The value's text is one quoted argument (the executable path in double quotes). Inside it,
  // `"`, "`", "$" and "\" take a backslash; "%" is doubled everywhere (field codes); then the
  // whole value gets the string escapes.
  std::string quoted;
  auto append_unquoted = [&](std::string_view part) {
    for (char c : part) {
      if (c == '%') quoted.push_back('%');
      quoted.push_back(c);
    }
  };
  // The size check keeps a lone double quote from counting as both the opening and the closing
  // one. A command that does not both begin and end with a quote gets its "%" doubled and no
  // argument quoting.
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"') {
    quoted.push_back('"');
    for (char c : command.substr(1, command.size() - 2)) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      if (c == '%') quoted.push_back('%');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    append_unquoted(command);
  }
  return escape_string_value(quoted);
}

// Undoes the two layers in the reverse of the order they were applied. Four backslashes inside
// quotes become two in the first pass and one in the second; a single pass could not tell the
// layers apart.
std::string command_from_exec_value(std::string_view exec) {
  // The string escapes first.
  std::string unescaped;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '\\' && i + 1 < exec.size()) {
      char n = exec[++i];
      switch (n) {
        case 's': unescaped.push_back(' '); break;
        case 'n': unescaped.push_back('\n'); break;
        case 't': unescaped.push_back('\t'); break;
        case 'r': unescaped.push_back('\r'); break;
        case '\\': unescaped.push_back('\\'); break;
        // An unknown escape keeps both characters, so a backslash meant for the quoting layer is
        // still there for the second pass.
        default: unescaped.push_back('\\'); unescaped.push_back(n);
      }
      continue;
    }
    unescaped.push_back(c);
  }
  // Then the doubled "%" and, inside double quotes, the backslash quoting.
  std::string out;
  bool in_quotes = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    // Quotes stay in the output, since they are part of the command text. Inside quotes, an
    // escaped quote is consumed together with its backslash further down and so does not toggle
    // the state.
    if (c == '"') {
      in_quotes = !in_quotes;
      out.push_back(c);
      continue;
    }
    if (in_quotes && c == '\\' && i + 1 < unescaped.size()) {
      char n = unescaped[i + 1];
      if (n == '"' || n == '`' || n == '$' || n == '\\') {
        out.push_back(n);
        ++i;
        continue;
      }
    }
    // A single "%" is kept as it is, so a field code such as %u passes through unchanged.
    if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::shared_ptr<Autostart> make_autostart_in(core::Result<fs::path> autostart_dir) {
  return std::make_shared<XdgAutostart>(std::move(autostart_dir));
}

std::shared_ptr<Autostart> make_autostart(const core::Env& env) {
  auto home = core::resolve_config_home(env);
  // The failure is stored in the store instead of being returned here, and comes out of each later
  // open call.
  if (!home) return make_autostart_in(core::err(home.error()));
  return make_autostart_in(*home / "autostart");
}

}  // namespace quillorin::platform::xdg
