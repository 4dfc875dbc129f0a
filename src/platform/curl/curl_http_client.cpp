#include "platform/curl/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/text.h"

namespace quillorin::platform::curl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kMaxRedirects = 10;
// How often the transfer loop looks at the phase deadlines while nothing happens on the socket.
constexpr milliseconds kPollSlice{50};

using EasyPtr = core::CHandle<CURL, curl_easy_cleanup>;
using MultiPtr = core::CHandle<CURLM, curl_multi_cleanup>;
using SlistPtr = core::CHandle<curl_slist, curl_slist_free_all>;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks gather during one transfer. Touched only by the thread running send().
struct Transfer {
  HttpResponse response;
  const HttpBodySink* sink = nullptr;
  bool sink_refused = false;
  int head_status = 0;
  bool head_has_location = false;
  bool head_done = false;
  Clock::time_point head_done_at{};
};

// libcurl calls these from inside curl_multi_perform on the calling thread; answering 0 (the
// guard's fallback when the body throws) ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  return core::guard_c_callback("curl header", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head: an interim 1xx, a redirect being followed, or the final one.
      t->response.headers.clear();
      t->head_has_location = false;
      t->head_status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') {
            code = 0;
            break;
          }
          code = code * 10 + (line[i] - '0');
        }
        t->head_status = code;
      }
      return n;
    }
    if (line.empty()) {
      const bool interim = t->head_status >= 100 && t->head_status < 200;
      const bool followed = is_redirect_status(t->head_status) && t->head_has_location;
      if (!interim && !followed && !t->head_done) {
        t->head_done = true;
        t->head_done_at = Clock::now();
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    HttpHeader h{std::string(line.substr(0, colon)), std::string(core::trim(line.substr(colon + 1)))};
    if (core::ascii_iequals(h.name, "location")) t->head_has_location = true;
    t->response.headers.push_back(std::move(h));
    return n;
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  return core::guard_c_callback("curl body", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(user);
    if (!t->head_done) {
      t->head_done = true;
      t->head_done_at = Clock::now();
    }
    if (t->sink != nullptr && *t->sink) {
      t->response.status = t->head_status;
      if (!(*t->sink)(t->response, std::string_view(data, n))) {
        t->sink_refused = true;
        return size_t{0};
      }
      return n;
    }
    t->response.body.append(data, n);
    return n;
  });
}

std::string scheme_of(std::string_view url) {
  size_t p = url.find("://");
  return p == std::string_view::npos ? std::string() : core::ascii_lower(url.substr(0, p));
}

// The proxy for `url` from the environment copy, in libcurl's own order of look-up.
std::string proxy_for(const core::Env& env, std::string_view url) {
  const std::string scheme = scheme_of(url);
  std::optional<std::string> v;
  if (scheme == "https") {
    v = env.lookup("https_proxy");
    if (!v || v->empty()) v = env.lookup("HTTPS_PROXY");
  } else if (scheme == "http") {
    v = env.lookup("http_proxy");
  }
  if (!v || v->empty()) v = env.lookup("all_proxy");
  if (!v || v->empty()) v = env.lookup("ALL_PROXY");
  return v.value_or("");
}

std::string no_proxy(const core::Env& env) {
  std::optional<std::string> v = env.lookup("no_proxy");
  if (!v || v->empty()) v = env.lookup("NO_PROXY");
  return v.value_or("");
}

HttpOutcome failure(HttpPhase phase, bool timed_out, std::string text) {
  HttpOutcome out;
  out.error = HttpError{phase, timed_out, std::move(text)};
  return out;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const core::Env& env) : env_(env) { global_init_once(); }

  HttpOutcome send(const HttpRequest& request) override {
    for (const HttpHeader& h : request.headers) {
      if (h.name.empty() || has_control_byte(h.name) || h.name.find(':') != std::string::npos)
        return failure(HttpPhase::Send, false, "invalid HTTP header name");
      if (has_control_byte(h.value)) return failure(HttpPhase::Send, false, "invalid HTTP header value");
    }
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) return failure(HttpPhase::Build, false, "the HTTP client could not be created");

    // Everything outside the caller's headers that would change the wire: no "Expect:
    // 100-continue" pause before large bodies, and the content type only when the caller sets one.
    curl_slist* raw = nullptr;
    auto append = [&raw](const std::string& line) {
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next != nullptr) raw = next;
      return next != nullptr;
    };
    bool built = append("Expect:");
    if (request.method == "POST") built = built && append("Content-Type:");
    for (const HttpHeader& h : request.headers) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      built = built && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    SlistPtr headers(raw);
    if (!built) return failure(HttpPhase::Build, false, "the HTTP client could not be created");

    Transfer t;
    t.sink = &request.body_sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    const std::string proxy = proxy_for(env_, request.url);
    const std::string noproxy = no_proxy(env_);
    bool set = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A custom Authorization header stays with the host it was meant for (libcurl's default;
    // set here so that nobody turns it on by accident).
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!noproxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noproxy.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.limits.connect.count())));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      return failure(HttpPhase::Build, false, "unsupported HTTP method");
    }
    if (!set) return failure(HttpPhase::Send, false, "invalid URL");
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
      return failure(HttpPhase::Build, false, "the HTTP client could not be created");

    const Clock::time_point head_deadline = Clock::now() + request.limits.head;
    std::optional<HttpError> limit_hit;
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running == 0) break;
      const Clock::time_point now = Clock::now();
      const Clock::time_point deadline = t.head_done ? t.head_done_at + request.limits.body : head_deadline;
      if (now >= deadline) {
        limit_hit = t.head_done ? HttpError{HttpPhase::Body, true,
                                            "body read timeout: the body did not arrive within " +
                                                std::to_string(request.limits.body.count()) + " ms"}
                                : HttpError{HttpPhase::Send, true,
                                            "request timeout: no response within " +
                                                std::to_string(request.limits.head.count()) + " ms"};
        break;
      }
      auto wait = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min(wait, kPollSlice).count()), nullptr);
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi.get(), h);

    HttpOutcome out;
    if (!limit_hit && finished && code == CURLE_OK) {
      t.response.status = static_cast<int>(status);
      out.response = std::move(t.response);
      return out;
    }
    if (limit_hit) {
      out.error = std::move(limit_hit);
    } else {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
      if (timed_out) text = (t.head_done ? "body read timeout: " : "connect timeout: ") + text;
      if (!finished) text = "the transfer stopped unexpectedly";
      if (t.sink_refused) text = "the body was refused by the receiver";
      out.error = HttpError{t.head_done ? HttpPhase::Body : HttpPhase::Send, timed_out, std::move(text)};
    }
    if (t.head_done) {
      t.response.status = static_cast<int>(status);
      out.response = std::move(t.response);
    }
    return out;
  }

 private:
  const core::Env& env_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const core::Env& env) { return std::make_shared<CurlHttpClient>(env); }

}  // namespace quillorin::platform::curl
