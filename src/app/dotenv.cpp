#include "app/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "app/manifest.h"
#include "app/shell.h"
#include "core/fs.h"
#include "core/relay.h"
#include "core/text.h"

namespace quillorin::app {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool is_line_tail(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_value(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    std::size_t close = v.find('\'', 1);
    if (close == std::string_view::npos || !is_line_tail(v.substr(close + 1))) return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!is_line_tail(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (++i == v.size()) return std::nullopt;
      switch (v[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '$': out.push_back('$'); break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }
  // A bare value ends where a blank-preceded "#" starts a comment.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && is_blank_char(v[i - 1])) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(trim_blanks(v));
}

struct Assignment {
  std::string name;
  std::string value;
};

// nullopt: the line is bad. An empty name: nothing to set (blank line or comment).
std::optional<Assignment> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!core::is_valid_utf8(line)) return std::nullopt;
  line = trim_blanks(line);
  if (line.empty() || line.front() == '#') return Assignment{};
  if (line.starts_with("export") && line.size() > 6 && is_blank_char(line[6])) line = trim_blanks(line.substr(6));
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_blanks(line.substr(0, eq));
  if (!is_valid_name(name)) return std::nullopt;
  auto value = parse_value(trim_blanks(line.substr(eq + 1)));
  if (!value) return std::nullopt;
  return Assignment{std::string(name), std::move(*value)};
}

}  // namespace

bool dotenv_may_set(std::string_view name) {
  // Where the app fetches updates from, sends speech, text or usage data to, and the test hooks
  // that open windows, are never taken from a file that a folder above the working one may
  // hold. Switching the relay off (which sends less) still is.
  for (std::string_view refused : {kUpdateFeedHostVar, kTelemetryHostVar, core::kRelayUrlVar, kOpenDialogVar,
                                   kOpenDialogFromUiVar, kOpenSettingsAndDialogVar, kOpenUpdatePanelVar}) {
    if (name == refused) return false;
  }
  return name.starts_with("QUILLORIN_") || name == "DEEPGRAM_API_KEY" || name == "OPENAI_API_KEY";
}

bool dotenv_trusted_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start_dir) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start_dir, ec);
  if (ec) return std::nullopt;
  dir = dir.lexically_normal();
  while (true) {
    std::filesystem::path candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

void apply_dotenv(core::Env& env, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto parsed = parse_line(line);
    if (!parsed) return;
    if (parsed->name.empty() || !dotenv_may_set(parsed->name)) continue;
    // lookup() reads a value that is not valid UTF-8 as missing, so such a value is replaced.
    if (env.lookup(parsed->name)) continue;
    // For this run only: a key from here is never saved into keys.env.
    env.set_for_run(parsed->name, parsed->value);
  }
}

core::Result<std::string> read_trusted_dotenv(const std::filesystem::path& path) {
  // The folder it is found in, and the folder of the file a link leads to: another user who may
  // write either may put a file of their own in its place.
  if (!dotenv_trusted_folder(path.parent_path()) ||
      !dotenv_trusted_folder(core::final_link_target(path).parent_path())) {
    return core::err("the folder of the .env file may be written by another user");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return core::err(core::os_error_text(errno));
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!stat_ok || !S_ISREG(st.st_mode)) return core::err(std::string(core::kNotRegularFileText));
  if (st.st_uid != ::geteuid()) return core::err("the .env file belongs to another user");
  if ((st.st_mode & 022) != 0) return core::err("the .env file may be written by another user");
  return core::read_user_file(path, kDotenvLimit);
}

void load_dotenv(core::Env& env, const std::filesystem::path& start_dir) {
  auto path = find_dotenv(start_dir);
  if (!path) return;
  auto bytes = read_trusted_dotenv(*path);
  if (!bytes) return;
  apply_dotenv(env, *bytes);
}

}  // namespace quillorin::app
