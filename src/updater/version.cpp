/*
 * Parsing cuts the text from the right: the build part first, then the pre-release, then the three
 * numbers, and it gives up at the first piece that breaks a rule. Comparison takes the parsed form
 * and leans on what parsing ensured, notably numbers without leading zeros. is_newer joins the
 * two, and text that does not parse on either side counts as not newer.
 */
#include "updater/version.h"

#include <algorithm>

namespace quillorin::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_numeric(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool valid_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// At most 18 digits, so the largest value, 999999999999999999, fits and the loop cannot overflow.
std::optional<unsigned long long> number(std::string_view s) {
  if (!valid_numeric(s) || s.size() > 18) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and the callers refuse the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view rest = text;
  // The build part may hold hyphens, so it goes first; in "1.0.0+a-b" the search for "-" would
  // otherwise find a pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.'))
      if (!valid_ident(id)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  SemVer v;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!valid_ident(id) || (all_digits(id) && !valid_numeric(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    // Numbers of any length are compared as text: the longer one is larger ("10" over "9"), and
    // equal lengths order digit by digit.
    if (xn && yn)
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    else if (xn != yn)
      c = xn ? -1 : 1;
    else
      c = cmp(x.compare(y), 0);
    if (c != 0) return c;
  }
  return cmp(a.pre.size(), b.pre.size());
}

bool is_newer(std::string_view offered, std::string_view running) {
  auto o = parse_semver(offered);
  auto r = parse_semver(running);
  return o && r && compare_semver(*o, *r) > 0;
}

}  // namespace quillorin::updater
