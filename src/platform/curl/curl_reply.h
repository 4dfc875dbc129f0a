#pragma once
// What libcurl hands the client while a reply arrives: the head lines and the body bytes, read
// into one Transfer with the phase they belong to. Kept apart from the client so that the fuzz
// target drives the same two callbacks.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/c_callback.h"
#include "core/text.h"
#include "platform/http_client.h"

namespace quillorin::platform::curl::detail {

using Clock = std::chrono::steady_clock;

// What the callbacks gather during one transfer. Touched only by the thread running send().
struct Transfer {
  HttpResponse response;
  std::size_t max_body = kMaxReplyBody;
  int head_status = 0;
  bool head_done = false;
  // The body went (or was announced to go) past max_body.
  bool too_large = false;
  // The request's body receiver, if it takes the body instead of response.body, and what it took.
  const HttpBodySink* sink = nullptr;
  bool sink_refused = false;
  std::size_t sunk = 0;
  Clock::time_point head_done_at{};
  // Body bytes that arrived, kept or sunk, and when the last of them did (the stall bound).
  std::size_t body_bytes = 0;
  Clock::time_point last_body_at{};

  void mark_head_done() {
    if (head_done) return;
    head_done = true;
    head_done_at = Clock::now();
    last_body_at = head_done_at;
  }
};

// The status of a status line ("HTTP/1.1 200 OK"), 0 when it has none.
inline int status_of(std::string_view line) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// libcurl calls these from inside curl_multi_perform on the calling thread; answering 0 (the
// guard's fallback when the body throws) ends the transfer. Redirects are followed by send()
// itself, so every head that is not an interim 1xx is the transfer's last.
inline size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  return core::guard_c_callback("curl header", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head: an interim 1xx or the final one.
      t->response.headers.clear();
      t->head_status = status_of(line);
      return n;
    }
    if (line.empty()) {
      if (!(t->head_status >= 100 && t->head_status < 200)) t->mark_head_done();
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    HttpHeader h{std::string(line.substr(0, colon)), std::string(core::trim(line.substr(colon + 1)))};
    // A line with a control character inside (a stray CR, a NUL) is no header a caller may trust.
    if (header_refusal(h)) return n;
    if (core::ascii_iequals(h.name, "content-length") && !(t->head_status >= 100 && t->head_status < 200)) {
      // A body announced past the bound is refused before a byte of it is read.
      const std::string& v = h.value;
      const bool digits =
          !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits && std::stoull(v) > t->max_body) {
        t->too_large = true;
        t->mark_head_done();
        return 0;
      }
    }
    t->response.headers.push_back(std::move(h));
    return n;
  });
}

inline size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  return core::guard_c_callback("curl body", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    t->mark_head_done();
    t->body_bytes += n;
    if (n > 0) t->last_body_at = Clock::now();
    // A redirect's own body is not the download: it stays in the response, within the bound.
    const bool redirect = t->head_status >= 300 && t->head_status < 400;
    if (t->sink != nullptr && *t->sink && !redirect) {
      if (n > t->max_body - t->sunk) {
        t->too_large = true;
        return 0;
      }
      t->sunk += n;
      t->response.status = t->head_status;
      if (!(*t->sink)(t->response, std::string_view(data, n))) {
        t->sink_refused = true;
        return 0;
      }
      return n;
    }
    if (n > t->max_body - t->response.body.size()) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  });
}

}  // namespace quillorin::platform::curl::detail
