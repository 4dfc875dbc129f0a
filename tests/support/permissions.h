#pragma once
// Tests of what happens when a file cannot be read or written: root reads and writes every file,
// and CI runs as root, so such a check runs in a child as nobody.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace quillorin::testing_support {

// Runs `check` where file permissions apply: as root (who reads every file) in a child that
// runs as nobody, over a tree that nobody owns. Answers what `check` answered (0: all held), or
// 97 when the tree could not be given to nobody (the check would prove nothing).
inline int where_permissions_apply(const std::filesystem::path& tree, const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  constexpr uid_t kNobody = 65534;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return 97;
  }
  if (::lchown(tree.c_str(), kNobody, kNobody) != 0) return 97;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace quillorin::testing_support
