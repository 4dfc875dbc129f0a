/*
 * Decides by exact lookup whether a window may call an operation and by prefix whether a URL may
 * be opened, and rebuilds mailto: addresses from the fields it accepts. The checks keep no state
 * and refuse by default: an unlisted window, plugin, operation or prefix gives false. The scope
 * check and the rewrite are separate steps, and neither calls the other.
 */
#include "framework/capability.h"

#include <algorithm>

namespace quillorin::framework {
namespace {

// Folds only `text`, so `prefix` must already be lower case: an upper-case letter in it never
// matches.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equals_ascii_ci(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && starts_with_ascii_ci(text, lower);
}

}  // namespace

bool capability_allows(const Capability& capability, std::string_view window_label, std::string_view plugin,
                       std::string_view operation) {
  const auto& windows = capability.windows;
  if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return false;
  for (const PluginGrant& g : capability.grants) {
    if (g.plugin != plugin) continue;
    // The first grant naming the plugin decides; a later one for the same plugin is not consulted.
    return std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end();
  }
  return false;
}

bool opener_scope_allows(const Capability& capability, std::string_view url) {
  return std::any_of(capability.opener_scope.begin(), capability.opener_scope.end(),
                     [&](std::string_view p) { return starts_with_ascii_ci(url, p); });
}

std::string opener_url(std::string_view url) {
  constexpr std::string_view kMailto = "mailto:";
  if (!starts_with_ascii_ci(url, kMailto)) return std::string(url);
  std::string_view rest = url.substr(kMailto.size());
  rest = rest.substr(0, rest.find('#'));  // a fragment is no header field either
  const std::size_t query = rest.find('?');
  std::string out(url.substr(0, kMailto.size()));
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  // Stays '?' until a field is kept, so dropped fields leave no stray separator:
  // mailto:x?attach=f&Subject=Hi&body=Yo becomes mailto:x?Subject=Hi&body=Yo.
  char separator = '?';
  std::string_view fields = rest.substr(query + 1);
  for (;;) {
    const std::size_t end = fields.find('&');
    const std::string_view field = fields.substr(0, end);
    const std::string_view name = field.substr(0, field.find('='));
    if (equals_ascii_ci(name, "subject") || equals_ascii_ci(name, "body")) {
      out += separator;
      out += field;
      separator = '&';
    }
    if (end == std::string_view::npos) return out;
    fields.remove_prefix(end + 1);
  }
}

}  // namespace quillorin::framework
