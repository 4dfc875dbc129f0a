// The update feed (latest.json). Any text: a refusal says "update manifest invalid"; an accepted
// feed offers a semantic version, an address the update rule accepts and a signature that is not
// blank, and written back as a feed it reads to the same feed. Then the input read as the feed's
// five texts (one a line): the feed written from them is accepted exactly when its version reads,
// its address is allowed and its signature is not blank, and it carries them unchanged.

#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace {

namespace core = quillorin::core;
namespace updater = quillorin::updater;
using core::Json;

bool same(const updater::Feed& a, const updater::Feed& b) {
  return a.version == b.version && a.notes == b.notes && a.pub_date == b.pub_date && a.url == b.url &&
         a.signature == b.signature;
}

Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::string feed_text(const updater::Feed& f) {
  const Json doc{{"version", f.version},
                 {"notes", optional_json(f.notes)},
                 {"pub_date", optional_json(f.pub_date)},
                 {"platforms",
                  {{"windows-x86_64", {{"url", "https://example.com/other"}, {"signature", "other"}}},
                   {std::string(updater::kPlatformKey), {{"url", f.url}, {"signature", f.signature}}}}}};
  return core::write_json_compact(doc);
}

void check_any(std::string_view text) {
  const auto feed = updater::parse_feed(text);
  if (!feed) {
    QFUZZ_CHECK(feed.error().starts_with("update manifest invalid: "));
    return;
  }
  QFUZZ_CHECK(updater::parse_semver(feed->version).has_value());
  QFUZZ_CHECK(updater::is_allowed_update_url(feed->url));
  QFUZZ_CHECK(!core::trim(feed->signature).empty());
  const auto again = updater::parse_feed(feed_text(*feed));
  QFUZZ_CHECK(again.ok() && same(*again, *feed));
}

// version, notes, pub_date, url, signature; "-" for a missing note or date.
void check_written(std::string_view input) {
  const auto parts = quillorin::fuzz::pieces(input, '\n', 5);
  if (parts.size() < 5) return;
  for (const auto& p : parts) {
    if (!core::is_valid_utf8(p)) return;
  }
  auto optional = [](std::string_view s) { return s == "-" ? std::nullopt : std::optional<std::string>(s); };
  const updater::Feed written{std::string(parts[0]), optional(parts[1]), optional(parts[2]), std::string(parts[3]),
                              std::string(parts[4])};
  const auto feed = updater::parse_feed(feed_text(written));
  const bool acceptable = updater::parse_semver(written.version).has_value() &&
                          updater::is_allowed_update_url(written.url) && !core::trim(written.signature).empty();
  QFUZZ_CHECK(feed.ok() == acceptable);
  if (feed) QFUZZ_CHECK(same(*feed, written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillorin::fuzz::as_text(data, size);
  check_any(text);
  check_written(text);
  return 0;
}
