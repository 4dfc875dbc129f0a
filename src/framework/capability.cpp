#include "framework/capability.h"

#include <algorithm>

namespace quillorin::framework {
namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool capability_allows(const Capability& capability, std::string_view window_label, std::string_view plugin,
                       std::string_view operation) {
  const auto& windows = capability.windows;
  if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return false;
  for (const PluginGrant& g : capability.grants) {
    if (g.plugin != plugin) continue;
    return std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end();
  }
  return false;
}

bool opener_scope_allows(const Capability& capability, std::string_view url) {
  return std::any_of(capability.opener_scope.begin(), capability.opener_scope.end(),
                     [&](std::string_view p) { return starts_with_ascii_ci(url, p); });
}

}  // namespace quillorin::framework
