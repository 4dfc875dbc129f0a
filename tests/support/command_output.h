#pragma once
// What a shell command wrote on its standard output, for the tests that ask a desktop tool (xclip,
// pactl) what it sees.

#include <cstdio>
#include <string>

namespace quillorin::testing {

/// The standard output of `command` run by the shell, whole ("" when it could not start).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace quillorin::testing
