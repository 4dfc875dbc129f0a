#pragma once
// libcurl's own reading of a URL, for the targets that check an address rule against it.

#include <curl/curl.h>

#include <string>

namespace quillorin::fuzz {

/// One part of the URL `u` as libcurl reads it; "" when it has none.
inline std::string curl_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace quillorin::fuzz
