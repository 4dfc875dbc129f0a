/*
 * Checks a host text by hand: an optional port is split off at the first colon, then the name is
 * held to ASCII letters, digits, hyphens and dots, with limits on its length and on where dots may
 * stand.
 */
#include "core/host.h"

namespace quillorin::core {
namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool is_valid_host(std::string_view host) {
  std::string_view name = host;
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    std::string_view port = host.substr(colon + 1);
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // test; "00080" passes as 80.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    if (!is_host_char(c)) return false;
  }
  return name.find("..") == std::string_view::npos;
}

}  // namespace quillorin::core
