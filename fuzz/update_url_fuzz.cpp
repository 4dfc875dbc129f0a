// The update address rule (is_allowed_update_url), judged against libcurl's own reading of the
// text the transport is handed (the canonical URL): an accepted address is HTTPS, or plain HTTP
// whose host libcurl connects to is the loopback interface; the canonical text is accepted
// exactly when the address is; and a loopback name in the user information ("127.0.0.1@host")
// never makes a plain address acceptable.

#include <curl/curl.h>

#include <string>

#include "core/text.h"
#include "fuzz_check.h"
#include "fuzz_curl.h"
#include "platform/http_client.h"
#include "updater/updater.h"

namespace {

using quillorin::fuzz::curl_part;

namespace core = quillorin::core;
namespace platform = quillorin::platform;
namespace updater = quillorin::updater;

void check(std::string_view text) {
  const bool allowed = updater::is_allowed_update_url(text);
  const core::Result<platform::HttpUrl> url = platform::parse_http_url(text);
  if (!url.ok()) {
    QFUZZ_CHECK(!allowed);
    return;
  }
  const std::string canonical = platform::http_url_text(*url);
  QFUZZ_CHECK(updater::is_allowed_update_url(canonical) == allowed);
  if (!allowed) return;
  CURLU* u = curl_url();
  QFUZZ_CHECK(curl_url_set(u, CURLUPART_URL, canonical.c_str(), 0) == CURLUE_OK);
  const std::string scheme = curl_part(u, CURLUPART_SCHEME);
  const std::string host = core::ascii_lower(curl_part(u, CURLUPART_HOST));
  curl_url_cleanup(u);
  QFUZZ_CHECK(scheme == "https" ||
              (scheme == "http" && (host == "127.0.0.1" || host == "[::1]" || host == "localhost")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quillorin::fuzz::as_text(data, size);
  check(text);
  // The same text as the user information of a plain address to another host.
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string shaped = "http://" + std::string(host) + std::string(text) + "@example.com/latest.json";
    const auto url = platform::parse_http_url(shaped);
    if (url.ok() && url->has_userinfo && url->host == "example.com")
      QFUZZ_CHECK(!updater::is_allowed_update_url(shaped));
    check(shaped);
  }
  return 0;
}
