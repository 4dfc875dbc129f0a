#pragma once
// Host names that outside settings may give for the app's own peers.

#include <string_view>

namespace quillorin::core {

/// A DNS name or IPv4 address, optionally ":port" (1-65535): nothing that could add a scheme,
/// path, user info or query to an address built from it.
bool is_valid_host(std::string_view host);

}  // namespace quillorin::core
