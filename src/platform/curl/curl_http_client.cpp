/*
 * Carries out HTTP requests over libcurl, follows redirects itself and applies the request's time
 * and size limits. send() checks the request, fixes the deadlines once and runs one transfer() per
 * hop; while a reply carries a redirect address, redirected() builds the next Hop from it. Each
 * transfer() owns fresh curl handles and drives them in a poll loop, where limit_struck() decides
 * whether to stop early. The header and body callbacks report into a Transfer, which that loop
 * reads for progress. The client itself holds only a reference to the environment, so one request
 * leaves nothing behind for the next.
 */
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
#include <vector>

#include "core/c_callback.h"
#include "core/c_handle.h"
#include "core/text.h"
#include "platform/curl/curl_reply.h"

namespace quillorin::platform::curl {
namespace {

using detail::on_body;
using detail::on_header;
using detail::Transfer;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts redirects, not transfers: the first hop plus ten more may run, and a redirect in the
// eleventh reply fails the request.
constexpr long kMaxRedirects = 10;
// How often the transfer loop looks at the phase deadlines while nothing happens on the socket.
constexpr milliseconds kPollSlice{50};

using EasyPtr = core::CHandle<CURL, curl_easy_cleanup>;
using MultiPtr = core::CHandle<CURLM, curl_multi_cleanup>;
using SlistPtr = core::CHandle<curl_slist, curl_slist_free_all>;

// libcurl's global set-up must precede the first handle; call_once keeps it to one run even when
// clients are built on several threads.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx replies, such as 304, go back to the caller as ordinary responses.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 16777216 gives "16 MiB"; 1500000 is not a whole multiple and gives "1500000 bytes".
std::string bound_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Empty when the text has no "://"; proxy_for then considers only the all_proxy names.
std::string scheme_of(std::string_view url) {
  size_t p = url.find("://");
  return p == std::string_view::npos ? std::string() : core::ascii_lower(url.substr(0, p));
}

// The proxy for `url` from the environment copy, in libcurl's own order of look-up.
std::string proxy_for(const core::Env& env, std::string_view url) {
  // An empty variable counts as unset, so the search moves on to the next name. HTTP_PROXY in
  // capitals is not consulted, as in libcurl: under CGI a client's Proxy header would appear under
  // that name.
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

// The outcome has no response, so when send() refuses a redirect the reply that asked for it is
// dropped too.
HttpOutcome failure(HttpPhase phase, bool timed_out, std::string text) {
  HttpOutcome out;
  out.error = HttpError{phase, timed_out, std::move(text)};
  return out;
}

// One hop of an exchange: the request as it goes to this address.
struct Hop {
  std::string method;
  HttpUrl url;
  std::vector<HttpHeader> headers;
  // A view, not a copy: the bytes must stay in place until send() returns, since a later hop may
  // send them again.
  std::string_view body;
  // The request's body receiver (empty: the body is kept in the response).
  const HttpBodySink* sink = nullptr;
};

// What one hop gave: the outcome, and where a redirect reply points (libcurl resolves a
// relative Location against the hop's address).
struct HopResult {
  HttpOutcome outcome;
  // Set only when the hop completed with a redirect status and a Location; without it send()
  // returns the outcome as final.
  std::optional<std::string> redirect_url;
};

// Removes every header of that name, duplicates included, whatever its letter case.
void drop_header(std::vector<HttpHeader>& headers, std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return core::ascii_iequals(h.name, name); });
}

// The hop after a redirect reply, or the reason it is not followed.
core::Result<Hop> redirected(const Hop& from, int status, const std::string& location) {
  // follow_redirect decides on method, address and what may travel along; the lines below apply
  // that decision to the copied headers and body.
  Q_TRY_ASSIGN(next, follow_redirect(from.url, from.method, status, location));
  Hop hop{std::move(next.method), std::move(next.url), from.headers, from.body, from.sink};
  if (!next.keeps_body) {
    hop.body = {};
    drop_header(hop.headers, "Content-Type");
  }
  // Once dropped, the header stays dropped: later hops copy their headers from this one, even if
  // the chain returns to the first server.
  if (!next.keeps_authorization) drop_header(hop.headers, "Authorization");
  return hop;
}

class CurlHttpClient final : public HttpClient {
 public:
  // The environment is kept by reference and read at each hop, so it must outlive the client.
  explicit CurlHttpClient(const core::Env& env) : env_(env) { global_init_once(); }

  HttpOutcome send(const HttpRequest& request) override {
    // One check covers the whole chain, because later hops only ever remove headers.
    for (const HttpHeader& h : request.headers) {
      if (std::optional<std::string> refused = header_refusal(h)) return failure(HttpPhase::Send, false, *refused);
    }
    // transfer() sends whatever is not POST as a GET, so other methods have to be stopped here.
    if (request.method != "GET" && request.method != "POST")
      return failure(HttpPhase::Build, false, "unsupported HTTP method");
    core::Result<HttpUrl> url = parse_http_url(request.url);
    if (!url.ok()) return failure(HttpPhase::Send, false, url.error());

    // The head limit covers the whole chain of redirects; the total limit everything.
    const Clock::time_point start = Clock::now();
    // A total limit of zero or less means none: the deadline becomes an instant that is never
    // reached.
    const Clock::time_point total =
        request.limits.total.count() > 0 ? start + request.limits.total : Clock::time_point::max();
    // The head deadline never lies beyond the total one: with 30 s for the head and 10 s in total,
    // both fall at 10 s.
    const Deadlines deadlines{total, std::min(start + request.limits.head, total)};
    Hop hop{request.method, std::move(url).value(), request.headers, request.body, &request.body_sink};
    for (long followed = 0;; ++followed) {
      HopResult r = transfer(hop, request, deadlines);
      if (!r.outcome.ok() || !r.redirect_url) return std::move(r.outcome);
      if (followed == kMaxRedirects) return failure(HttpPhase::Send, false, "too many redirects");
      core::Result<Hop> next = redirected(hop, r.outcome.response->status, *r.redirect_url);
      if (!next.ok()) return failure(HttpPhase::Send, false, next.error());
      // Asked about each redirect target before anything is sent to it, but not about the
      // request's first address.
      if (request.redirect_check) {
        if (std::optional<std::string> refused = request.redirect_check(next.value().url))
          return failure(HttpPhase::Send, false, "redirect refused: " + *refused);
      }
      hop = std::move(next).value();
    }
  }

 private:
  // Fixed instants shared by all hops. The body, stall and rate limits instead start anew with
  // each hop's own head.
  struct Deadlines {
    Clock::time_point total;
    Clock::time_point head;
  };

  // The limit that ends the transfer at `now`, if one does.
  static std::optional<HttpError> limit_struck(const Transfer& t, const HttpRequest& request, const Deadlines& d,
                                               Clock::time_point now, Clock::time_point& window_start,
                                               std::size_t& window_bytes) {
    const HttpLimits& limits = request.limits;
    const HttpPhase phase = t.head_done ? HttpPhase::Body : HttpPhase::Send;
    auto ms = [](milliseconds v) { return std::to_string(v.count()); };
    // Comes before the time limits and leaves timed_out false, so the caller can tell a
    // cancellation from a timeout.
    if (request.cancelled && request.cancelled()) return HttpError{phase, false, "the request was cancelled"};
    // Tested before the head limit, so when both deadlines coincide the text names the total
    // limit.
    if (now >= d.total)
      return HttpError{phase, true, "request timeout: the exchange did not end within " + ms(limits.total) + " ms"};
    if (!t.head_done) {
      if (now >= d.head)
        return HttpError{phase, true, "request timeout: no response within " + ms(limits.head) + " ms"};
      return std::nullopt;
    }
    // Bounds the whole body, counted from the head's arrival; the stall limit below bounds a
    // single gap between arrivals.
    if (now >= t.head_done_at + limits.body)
      return HttpError{phase, true, "body read timeout: the body did not arrive within " + ms(limits.body) + " ms"};
    if (limits.stall.count() > 0 && now - t.last_body_at >= limits.stall)
      return HttpError{phase, true, "body stall timeout: no data arrived for " + ms(limits.stall) + " ms"};
    // Windows follow one another and do not slide. With a floor of 1000 bytes per 5000 ms, 4000
    // bytes in the first window pass, and the next must bring the count to at least 5000; the
    // earlier surplus does not help.
    if (limits.floor_bytes > 0 && limits.floor_window.count() > 0) {
      // A default time point marks that no window has begun; the first one counts from the head,
      // not from the first look.
      if (window_start == Clock::time_point{}) window_start = t.head_done_at;
      if (now - window_start >= limits.floor_window) {
        if (t.body_bytes - window_bytes < limits.floor_bytes)
          return HttpError{phase, true,
                           "body rate timeout: fewer than " + std::to_string(limits.floor_bytes) +
                               " bytes arrived in " + ms(limits.floor_window) + " ms"};
        // Restarts at the actual look, not at the nominal end, so a late look does not shorten the
        // next window.
        window_start = now;
        window_bytes = t.body_bytes;
      }
    }
    return std::nullopt;
  }

  // Runs one hop: builds the header list, sets the options, drives the loop, then sorts the ending
  // into a reply, a struck limit, an oversized body or a curl error.
  HopResult transfer(const Hop& hop, const HttpRequest& request, const Deadlines& deadlines) {
    const HttpLimits& limits = request.limits;
    HopResult result;
    auto fail = [&result](HttpPhase phase, std::string text) {
      result.outcome = failure(phase, false, std::move(text));
      return std::move(result);
    };
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) return fail(HttpPhase::Build, "the HTTP client could not be created");

    // Everything outside the caller's headers that would change the wire: no "Expect:
    // 100-continue" pause before large bodies, and the content type only when the caller sets one.
    curl_slist* raw = nullptr;
    // On failure curl_slist_append returns null and leaves the old list intact; keeping raw lets
    // SlistPtr free what was built so far.
    auto append = [&raw](const std::string& line) {
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next != nullptr) raw = next;
      return next != nullptr;
    };
    bool built = append("Expect:");
    // libcurl adds a form content type to a POST by itself; a name with nothing after the colon
    // suppresses it.
    if (hop.method == "POST") built = built && append("Content-Type:");
    for (const HttpHeader& h : hop.headers) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      built = built && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Takes ownership before the check so that a partial list is freed too. libcurl does not copy
    // the list, so it must live until the transfer ends.
    SlistPtr headers(raw);
    if (!built) return fail(HttpPhase::Build, "the HTTP client could not be created");

    // The callbacks get this object's address, so it must stay in place until the loop is over.
    Transfer t;
    t.max_body = limits.max_body;
    t.sink = hop.sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    const std::string url = http_url_text(hop.url);
    const std::string proxy = proxy_for(env_, url);
    const std::string noproxy = no_proxy(env_);
    bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would affect the whole
    // multi-threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are send()'s to judge and follow.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Together with the next option this gives each hop a connection of its own, closed
    // afterwards.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The two checks complement each other: this one verifies the certificate chain, the next that
    // the certificate names the host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Set even when no proxy was found: libcurl would otherwise search the process environment
    // instead of env_.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (!noproxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noproxy.c_str());
    // A proxy's CONNECT reply is not the server's head: a silent server behind it stays a
    // send-phase failure.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A resolver thread stuck on a DNS server that never answers is left behind instead of
    // joined, so the limits hold for name resolution too.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    // At least 1 ms, because libcurl reads zero as its own default connect time-out.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, limits.connect.count())));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (hop.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets a body contain zero bytes; the data is not copied, so hop.body must
      // outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (!set) return fail(HttpPhase::Send, "invalid URL");
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
      return fail(HttpPhase::Build, "the HTTP client could not be created");

    std::optional<HttpError> limit_hit;
    Clock::time_point window_start{};
    std::size_t window_bytes = 0;
    int running = 1;
    while (running > 0) {
      // Breaking out here leaves no completion message, which ends below as "the transfer stopped
      // unexpectedly".
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      // Completion is seen before the limits, so a transfer that just ended counts even if its
      // deadline has passed meanwhile.
      if (running == 0) break;
      const Clock::time_point now = Clock::now();
      limit_hit = limit_struck(t, request, deadlines, now, window_start, window_bytes);
      if (limit_hit) break;
      // The stall, rate and cancel checks need a look now and then even when the deadline is far.
      const Clock::time_point deadline =
          std::min(t.head_done ? t.head_done_at + limits.body : deadlines.head, deadlines.total);
      // The cast rounds down, so 0.4 ms left would poll for 0 ms and spin; the extra millisecond
      // carries the wait past the deadline. The slice caps it at 50 ms.
      auto wait = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min(wait, kPollSlice).count()), nullptr);
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    // Only a DONE message sets finished; without it code stays CURLE_OK although nothing
    // completed, so both are tested below.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    // With following switched off, libcurl reports where it would have gone; null when the reply
    // names no target.
    if (is_redirect_status(static_cast<int>(status))) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    curl_multi_remove_handle(multi.get(), h);

    HttpOutcome& out = result.outcome;
    if (!limit_hit && finished && code == CURLE_OK) {
      t.response.status = static_cast<int>(status);
      out.response = std::move(t.response);
      // Copied because the string belongs to the easy handle, which is freed on return.
      if (location != nullptr) result.redirect_url = std::string(location);
      return result;
    }
    // The specific causes come first: a struck limit or an oversized body explains more than the
    // curl code of the aborted transfer.
    if (limit_hit) {
      out.error = std::move(limit_hit);
    } else if (t.too_large) {
      out.error = HttpError{HttpPhase::Body, false,
                            "reply body refused: larger than the bound of " + bound_text(limits.max_body)};
    } else {
      // The error buffer describes this particular failure; the generic text for the code is the
      // fallback.
      std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      // This catches libcurl's own time-out, such as the connect limit, which the poll loop does
      // not check.
      const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
      if (timed_out) text = (t.head_done ? "body read timeout: " : "connect timeout: ") + text;
      // Later assignments win: a missing completion replaces the curl text, and a refusal by the
      // receiver replaces both.
      if (!finished) text = "the transfer stopped unexpectedly";
      if (t.sink_refused) text = "the body was refused by the receiver";
      out.error = HttpError{t.head_done ? HttpPhase::Body : HttpPhase::Send, timed_out, peer_text(text)};
    }
    // When the head arrived before the failure, the response accompanies the error so that the
    // caller still learns the status.
    if (t.head_done) {
      t.response.status = static_cast<int>(status);
      out.response = std::move(t.response);
    }
    return result;
  }

  const core::Env& env_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const core::Env& env) { return std::make_shared<CurlHttpClient>(env); }

}  // namespace quillorin::platform::curl
