#pragma once
// Semantic versions as the update feed and the manifest write them, and their precedence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillorin::updater {

/// MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build" (ignored for precedence).
struct SemVer {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre;
};

/// Reads `text` strictly: no leading "v", no blanks, no leading zeros in numbers, identifiers of
/// [0-9A-Za-z-] only. nullopt when it is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

/// -1, 0 or 1 by semantic-version precedence (a pre-release ranks below its release).
int compare_semver(const SemVer& a, const SemVer& b);

/// True only when `offered` reads as a version strictly above `running` (which must read too).
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace quillorin::updater
