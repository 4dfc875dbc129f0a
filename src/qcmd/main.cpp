// qcmd: runs JSON command requests from standard input against the real command table on the
// headless application, one line per request, and prints each request's events and reply.

#include <iostream>
#include <string>

#include "core/env.h"
#include "core/start_path.h"
#include "qcmd/session.h"

namespace {

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

int main() {
  // Before anything can replace the file: the start-at-login entry names it.
  (void)quillorin::core::start_executable_path();
  std::ios::sync_with_stdio(false);
  quillorin::qcmd::Session session(quillorin::core::process_env());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_blank(line)) continue;
    for (const std::string& out : session.handle_line(line)) std::cout << out << '\n';
    // A driver on the other end of a pipe reads each answer before it writes the next request.
    std::cout.flush();
  }
  return 0;
}
