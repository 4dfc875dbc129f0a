// Semantic versions of the update feed and the manifest. The input is up to three texts, one a
// line. Each text that reads: it holds only the version alphabet, its parts written out again
// read to the same version, and build metadata never changes its rank. The order is a total
// order over the texts that read (reflexive, antisymmetric, transitive), a pre-release ranks
// below its release, and is_newer is exactly "both read and the first ranks above".

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "updater/version.h"

namespace {

namespace updater = quillorin::updater;
using updater::SemVer;

bool same(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre;
}

std::string text_of(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  return out;
}

void check_one(std::string_view text, const SemVer& v) {
  for (char c : text) {
    const bool alphabet =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
    QFUZZ_CHECK(alphabet);
  }
  const std::string written = text_of(v);
  const auto again = updater::parse_semver(written);
  QFUZZ_CHECK(again && same(*again, v));
  QFUZZ_CHECK(updater::compare_semver(v, v) == 0);
  QFUZZ_CHECK(!updater::is_newer(text, text));
  // Build metadata is ignored for precedence.
  const auto built = updater::parse_semver(written + "+build.7");
  QFUZZ_CHECK(built && updater::compare_semver(*built, v) == 0);
  if (!v.pre.empty()) {
    const SemVer release{v.major, v.minor, v.patch, {}};
    QFUZZ_CHECK(updater::compare_semver(v, release) < 0);
    QFUZZ_CHECK(updater::is_newer(text_of(release), text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = quillorin::fuzz::pieces(quillorin::fuzz::as_text(data, size), '\n', 3);
  std::vector<std::optional<SemVer>> versions;
  for (std::string_view t : texts) {
    versions.push_back(updater::parse_semver(t));
    if (versions.back()) check_one(t, *versions.back());
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const bool both = versions[i] && versions[j];
      const int c = both ? updater::compare_semver(*versions[i], *versions[j]) : 0;
      QFUZZ_CHECK(updater::is_newer(texts[i], texts[j]) == (both && c > 0));
      if (!both) continue;
      QFUZZ_CHECK(c == -updater::compare_semver(*versions[j], *versions[i]));
      if (c == 0) QFUZZ_CHECK(text_of(*versions[i]) == text_of(*versions[j]));
    }
  }
  if (versions.size() == 3 && versions[0] && versions[1] && versions[2]) {
    const int ab = updater::compare_semver(*versions[0], *versions[1]);
    const int bc = updater::compare_semver(*versions[1], *versions[2]);
    const int ac = updater::compare_semver(*versions[0], *versions[2]);
    if (ab <= 0 && bc <= 0) QFUZZ_CHECK(ac <= 0);
    if (ab >= 0 && bc >= 0) QFUZZ_CHECK(ac >= 0);
  }
  return 0;
}
