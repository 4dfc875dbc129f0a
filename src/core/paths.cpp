/*
 * Works out the per-user folders from the environment, with the password database as the last
 * source for the home folder, and finds the program itself through /proc. The resolvers only look;
 * app_file_path is the step that creates a folder, and it takes a resolver's result as it is, so
 * an earlier failure passes through with its text.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/fs.h"

namespace quillorin::core {

namespace fs = std::filesystem;

namespace {

// $HOME, else the password database entry of the current user.
std::optional<fs::path> home_dir(const Env& env) {
  // A relative HOME counts as missing, since it would make the folders depend on the working
  // directory.
  std::string home = env.get("HOME");
  if (!home.empty() && home.front() == '/') return fs::path(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // The strings in `pw` live in `buf`, so the path is copied out before returning. A zero result
  // with a null `out` means the user has no entry.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr &&
      out->pw_dir[0] == '/') {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

Result<fs::path> xdg_dir(const Env& env, std::string_view var, std::string_view fallback) {
  std::string value = env.get(var);
  if (!value.empty() && value.front() == '/') return fs::path(value);
  auto home = home_dir(env);
  if (!home) return err(std::string(kUnknownPathText));
  return *home / fallback;
}

}  // namespace

Result<fs::path> resolve_app_data_dir(const Env& env) {
  auto base = xdg_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  fs::path dir = *base / kBundleId;
  Q_TRY_VOID(check_private_dir(dir));
  return dir;
}

Result<fs::path> resolve_config_home(const Env& env) { return xdg_dir(env, "XDG_CONFIG_HOME", ".config"); }

Result<fs::path> app_file_path(const Result<fs::path>& app_dir, std::string_view file_name) {
  if (!app_dir) return err(app_dir.error());
  // The user's records are theirs alone: the folder is made 0700.
  Q_TRY_VOID(create_private_dir(*app_dir));
  return *app_dir / file_name;
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(os_error_text(ec));
  return p;
}

Result<fs::path> executable_dir() {
  auto p = executable_path();
  if (!p) return p;
  return p->parent_path();
}

}  // namespace quillorin::core
