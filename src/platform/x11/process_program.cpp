#include "platform/x11/process_program.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <string_view>

namespace quillorin::platform::x11 {
namespace {

// Terminals hold a few dozen descriptors; a program with thousands is looked at no further.
constexpr int kMaxDescriptors = 4096;

std::optional<std::string> link_target(const std::string& path) {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string executable_of(const std::string& proc) {
  // The executable's own name; another user's process shows only its (shortened) command name.
  if (std::optional<std::string> exe = link_target(proc + "/exe")) {
    std::string_view name = *exe;
    if (name.ends_with(" (deleted)")) name.remove_suffix(10);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
  }
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::optional<bool> holds_pseudo_terminal(const std::string& proc) {
  DIR* dir = ::opendir((proc + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<bool> found = false;
  int seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (++seen > kMaxDescriptors) {
      found = std::nullopt;
      break;
    }
    // The multiplexer hands out a new master on each open; its descriptors all name it.
    const std::optional<std::string> target = link_target(proc + "/fd/" + entry->d_name);
    if (target && (*target == "/dev/ptmx" || *target == "/dev/pts/ptmx")) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

WindowProgram process_program(pid_t pid) {
  if (pid <= 0) return {};
  const std::string proc = "/proc/" + std::to_string(pid);
  WindowProgram out;
  out.holds_terminal = holds_pseudo_terminal(proc);
  out.executable = executable_of(proc);
  return out;
}

}  // namespace quillorin::platform::x11
