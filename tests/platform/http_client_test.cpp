// The libcurl client against real HTTP servers on 127.0.0.1.

#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/curl/curl_http_client.h"
#include "platform/http_client.h"
#include "support/loopback_socket.h"

namespace quillorin::platform {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// An httplib server on an OS-chosen loopback port, run on its own thread.
class Server {
 public:
  Server() = default;
  ~Server() { stop(); }
  httplib::Server& http() { return server_; }
  int start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Releases handlers that hold a reply back, so that no server outlives its test by a long sleep.
class Gate {
 public:
  void wait(milliseconds at_most) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, at_most, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  core::Env env_;
  std::shared_ptr<HttpClient> client_ = curl::make_http_client(env_);
};

TEST_F(HttpClientTest, PostsTheBodyAndHeadersAndReturnsTheReply) {
  Server server;
  httplib::Request seen;
  server.http().Post("/v1/listen", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.start();

  std::string body(300'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/listen?model=nova-3&language=en");
  req.headers = {{"Authorization", "Token k"}, {"Content-Type", "audio/wav"}};
  req.body = body;
  HttpOutcome out = client_->send(req);

  ASSERT_TRUE(out.ok()) << out.error->text;
  EXPECT_EQ(out.response->status, 201);
  EXPECT_EQ(out.response->body, "{\"ok\":true}");
  EXPECT_EQ(out.response->header("x-reply"), "yes");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.get_header_value("Authorization"), "Token k");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "audio/wav");
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_EQ(seen.get_param_value("language"), "en");
  EXPECT_EQ(seen.version, "HTTP/1.1");
}

TEST_F(HttpClientTest, APostWithoutContentTypeSendsNone) {
  Server server;
  httplib::Request seen;
  server.http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 204;
  });
  server.start();
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/");
  HttpOutcome out = client_->send(req);
  ASSERT_TRUE(out.ok()) << out.error->text;
  EXPECT_EQ(out.response->status, 204);
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ(seen.get_header_value("Content-Length"), "0");
}

TEST_F(HttpClientTest, AClosedPortFailsBeforeTheHead) {
  Server server;
  const int port = server.start();
  server.stop();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  HttpOutcome out = client_->send(req);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_FALSE(out.response.has_value());
  EXPECT_EQ(out.error->phase, HttpPhase::Send);
  EXPECT_FALSE(out.error->timed_out);
  EXPECT_THAT(out.error->text, HasSubstr("127.0.0.1"));
}

TEST_F(HttpClientTest, APeerThatNeverAnswersRunsIntoTheHeadLimit) {
  // A listening socket that never accepts: the connection stands in the backlog, nothing answers.
  testing::LoopbackSocket silent;
  ASSERT_TRUE(silent.bound());

  HttpRequest req;
  req.method = "POST";
  req.url = silent.http_base() + "/v1/listen";
  req.body = "RIFF";
  req.limits.head = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  HttpOutcome out = client_->send(req);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->phase, HttpPhase::Send);
  EXPECT_TRUE(out.error->timed_out);
  EXPECT_THAT(out.error->text, HasSubstr("timeout"));
  EXPECT_LT(took, milliseconds(2000));
}

TEST_F(HttpClientTest, ABodyThatStallsRunsIntoTheBodyLimitWithTheHeadKept) {
  Server server;
  Gate gate;
  server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("part", 4);
        return true;
      }
      gate.wait(milliseconds(5000));
      sink.done();
      return true;
    });
  });
  server.start();
  HttpRequest req;
  req.url = server.url("/slow");
  req.limits.body = milliseconds(200);
  HttpOutcome out = client_->send(req);
  gate.open();

  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->phase, HttpPhase::Body);
  EXPECT_TRUE(out.error->timed_out);
  EXPECT_THAT(out.error->text, HasSubstr("timeout"));
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->status, 503);
  EXPECT_EQ(out.response->body, "part");
}

TEST_F(HttpClientTest, AuthorizationStaysWithItsHostAcrossRedirects) {
  Server target;
  std::mutex mu;
  std::vector<std::string> auth_seen;
  target.http().Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth_seen.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
    res.set_content("done", "text/plain");
  });
  const int target_port = target.start();

  Server origin;
  origin.http().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(target_port) + "/final", 302);
  });
  origin.http().Get("/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here", 307); });
  origin.http().Get("/here", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth_seen.push_back(req.get_header_value("Authorization"));
    res.set_content("here", "text/plain");
  });
  origin.start();

  HttpRequest req;
  req.headers = {{"Authorization", "Token secret"}};
  req.url = origin.url("/elsewhere");
  HttpOutcome out = client_->send(req);
  ASSERT_TRUE(out.ok()) << out.error->text;
  EXPECT_EQ(out.response->body, "done");
  req.url = origin.url("/same");
  out = client_->send(req);
  ASSERT_TRUE(out.ok()) << out.error->text;
  EXPECT_EQ(out.response->body, "here");
  EXPECT_THAT(auth_seen, ::testing::ElementsAre("<none>", "Token secret"));
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreRefusedAndNotEchoed) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  req.headers = {{"Authorization", "Token abc\r\nX-Evil: 1"}};
  HttpOutcome out = client_->send(req);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->phase, HttpPhase::Send);
  EXPECT_THAT(out.error->text, ::testing::Not(HasSubstr("abc")));
}

TEST_F(HttpClientTest, ABadUrlIsASendFailure) {
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x"}) {
    HttpRequest req;
    req.url = url;
    HttpOutcome out = client_->send(req);
    ASSERT_TRUE(out.error.has_value()) << url;
    EXPECT_EQ(out.error->phase, HttpPhase::Send) << url;
    EXPECT_FALSE(out.error->text.empty()) << url;
  }
}

TEST_F(HttpClientTest, RedirectsThatWouldCarryTheBodyAwayAreRefused) {
  Server other;
  std::mutex mu;
  std::vector<std::string> other_seen;
  other.http().Post("/sink", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    other_seen.push_back("POST " + req.body);
    res.set_content("took it", "text/plain");
  });
  other.http().Get("/sink", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    other_seen.push_back("GET body=" + req.body + " type=" + req.get_header_value("Content-Type") +
                         " auth=" + req.get_header_value("Authorization"));
    res.set_content("moved", "text/plain");
  });
  const std::string sink = "http://localhost:" + std::to_string(other.start()) + "/sink";

  Server origin;
  std::string here_body;
  origin.http().Post("/cross307",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(sink, 307); });
  origin.http().Post("/cross308",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(sink, 308); });
  origin.http().Post("/cross302",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(sink, 302); });
  origin.http().Post("/same307",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here", 307); });
  origin.http().Post("/here", [&](const httplib::Request& req, httplib::Response& res) {
    here_body = req.body;
    res.set_content("here", "text/plain");
  });
  origin.http().Post(
      "/ftp", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x", 302); });
  origin.start();

  struct Case {
    const char* path;
    const char* error;  // "" when the redirect is followed
    const char* body;
  } cases[] = {
      {"/cross307", "redirect refused: 307 would send the request body to another host", ""},
      {"/cross308", "redirect refused: 308 would send the request body to another host", ""},
      {"/ftp", "redirect refused: the new address is not a usable http or https URL", ""},
      {"/same307", "", "here"},
      {"/cross302", "", "moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.method = "POST";
    req.url = origin.url(c.path);
    req.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Token secret"}};
    req.body = "the transcript";
    HttpOutcome out = client_->send(req);
    if (*c.error != '\0') {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->phase, HttpPhase::Send);
      EXPECT_EQ(out.error->text, c.error);
    } else {
      ASSERT_TRUE(out.ok()) << out.error->text;
      EXPECT_EQ(out.response->body, c.body);
    }
  }
  EXPECT_EQ(here_body, "the transcript");
  // Only the 302 reached the other host, as a GET without the body, its type or the credential.
  EXPECT_THAT(other_seen, ::testing::ElementsAre("GET body= type= auth="));
}

TEST(FollowRedirect, SchemeOriginAndMethodRules) {
  struct Case {
    const char* from;
    const char* method;
    int status;
    const char* location;
    const char* refused;  // "" when followed
    const char* next_method;
    bool keeps_body;
    bool keeps_authorization;
  } cases[] = {
      {"https://a.test/x", "GET", 302, "http://a.test/y", "redirect refused: from https to http", "", false, false},
      {"https://a.test/x", "POST", 307, "http://a.test/x", "redirect refused: from https to http", "", false, false},
      {"https://a.test/x", "GET", 301, "https://b.test/y", "", "GET", true, false},
      {"http://a.test/x", "GET", 302, "https://a.test/y", "", "GET", true, false},
      {"https://a.test/x", "POST", 308, "https://A.test:443/y", "", "POST", true, true},
      {"https://a.test/x", "POST", 307, "https://a.test:8443/y",
       "redirect refused: 307 would send the request body to another host", "", false, false},
      {"https://a.test/x", "POST", 303, "https://b.test/y", "", "GET", false, false},
      {"https://a.test/x", "GET", 307, "https://b.test/y", "", "GET", true, false},
      {"https://a.test/x", "GET", 302, "a.test/y",
       "redirect refused: the new address is not a usable http or https URL", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    core::Result<RedirectHop> hop = follow_redirect(parse_http_url(c.from).value(), c.method, c.status, c.location);
    if (*c.refused != '\0') {
      ASSERT_FALSE(hop.ok());
      EXPECT_EQ(hop.error(), c.refused);
      continue;
    }
    ASSERT_TRUE(hop.ok()) << hop.error();
    EXPECT_EQ(hop->method, c.next_method);
    EXPECT_EQ(hop->keeps_body, c.keeps_body);
    EXPECT_EQ(hop->keeps_authorization, c.keeps_authorization);
  }
}

TEST_F(HttpClientTest, RepliesPastTheBodyBoundAreRefusedNamingIt) {
  Server server;
  // 100 MB announced: refused on the head, before the body is read.
  static constexpr std::size_t kHundredMb = 100u * 1000 * 1000;
  server.http().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{kHundredMb}, "application/json",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string block(std::min<size_t>(length, 64 * 1024), ' ');
                               return offset < kHundredMb && sink.write(block.data(), block.size());
                             });
  });
  // No length: refused once what arrived passes the bound.
  server.http().Get("/streamed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      std::string block(16 * 1024, 'x');
      if (offset > 8u * 1024 * 1024) return false;
      return sink.write(block.data(), block.size());
    });
  });
  server.http().Get("/fits", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(64 * 1024, 'y'), "text/plain");
  });
  server.start();

  struct Case {
    const char* path;
    std::size_t bound;
    const char* error;
  } cases[] = {
      {"/announced", kMaxReplyBody, "reply body refused: larger than the bound of 16 MiB"},
      {"/streamed", 256 * 1024, "reply body refused: larger than the bound of 262144 bytes"},
      {"/fits", 64 * 1024, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = server.url(c.path);
    req.limits.max_body = c.bound;
    HttpOutcome out = client_->send(req);
    if (*c.error == '\0') {
      ASSERT_TRUE(out.ok()) << out.error->text;
      EXPECT_EQ(out.response->body.size(), c.bound);
      continue;
    }
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->phase, HttpPhase::Body);
    EXPECT_FALSE(out.error->timed_out);
    EXPECT_EQ(out.error->text, c.error);
    ASSERT_TRUE(out.response.has_value());
    EXPECT_EQ(out.response->status, 200);
    EXPECT_LE(out.response->body.size(), c.bound);
  }
}

// A proxy that accepts the CONNECT and then forwards nothing, as if the server behind it never
// answered.
class SilentConnectProxy {
 public:
  SilentConnectProxy() {
    thread_ = std::thread([this] {
      const int conn = ::accept(listener_.fd(), nullptr, nullptr);
      if (conn < 0) return;
      std::string head;
      char c = 0;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn, &c, 1, 0) == 1) head += c;
      const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      while (::recv(conn, &c, 1, 0) == 1) {
      }
      ::close(conn);
    });
  }
  ~SilentConnectProxy() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return listener_.http_base(); }

 private:
  testing::LoopbackSocket listener_;
  std::thread thread_;
};

TEST_F(HttpClientTest, AProxysConnectReplyIsNotTheResponseHead) {
  SilentConnectProxy proxy;
  core::Env env({{"https_proxy", proxy.url()}});
  std::shared_ptr<HttpClient> client = curl::make_http_client(env);
  HttpRequest req;
  req.url = "https://speech.test/v1/listen";
  req.limits.head = milliseconds(300);
  HttpOutcome out = client->send(req);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->phase, HttpPhase::Send) << out.error->text;
  EXPECT_TRUE(out.error->timed_out);
  EXPECT_FALSE(out.response.has_value());
}

TEST(ParseHttpUrl, WhatIsReadAndWhatIsRefused) {
  struct Case {
    const char* url;
    const char* sent;   // "" when refused
    const char* shown;  // what a user sees
  } cases[] = {
      {"https://h.test/v1/listen?model=nova-3", "https://h.test/v1/listen?model=nova-3",
       "https://h.test/v1/listen?model=nova-3"},
      {"HTTP://127.0.0.1:8710", "http://127.0.0.1:8710/", "http://127.0.0.1:8710/"},
      {"http://h.test:08710/x", "http://h.test:8710/x", "http://h.test:8710/x"},
      {"http://[::1]:9/p?q#frag", "http://[::1]:9/p?q", "http://[::1]:9/p?q"},
      {"https://h.test?x=1", "https://h.test/?x=1", "https://h.test/?x=1"},
      {"https://admin:p%40ss@h.test/p", "https://admin:p%40ss@h.test/p", "https://***@h.test/p"},
      {"https://h.test/caf\xc3\xa9", "https://h.test/caf%C3%A9", "https://h.test/caf%C3%A9"},
      // Refused, and shown without what stood before the last "@".
      {"localhost:9080/v1/listen", "", "localhost:9080/v1/listen"},
      {"admin:pw@host/v1/listen", "", "***@host/v1/listen"},
      {"wss:user@h/p", "", "***@h/p"},
      {"https:///user:p%40ss@host", "", "https://***@host"},
      {"ftp://h.test/x", "", "ftp://h.test/x"},
      {"https://h.test:0/", "", "https://h.test:0/"},
      {"https://h.test:65536/", "", "https://h.test:65536/"},
      {"https://h.test:/", "", "https://h.test:/"},
      {"https://h test/", "", "https://h test/"},
      {"https://h.test/a b", "", "https://h.test/a b"},
      {"https://h.test\r\n/x", "", "https://h.test\r\n/x"},
      {"https://us\"er@h.test/", "", "https://***@h.test/"},
      {"https://h%2e.test/", "", "https://h%2e.test/"},
      {"https://[::1/", "", "https://[::1/"},
      {"http://[1::2::3]/", "", "http://[1::2::3]/"},
      {"https://", "", "https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    core::Result<HttpUrl> url = parse_http_url(c.url);
    EXPECT_EQ(url.ok(), *c.sent != '\0');
    if (url.ok()) {
      EXPECT_EQ(http_url_text(*url), c.sent);
    }
    EXPECT_EQ(shown_http_url(c.url), c.shown);
  }
}

TEST(PeerText, ValidUtf8CutShort) {
  struct Case {
    std::string data;
    std::size_t max;
    std::string text;
  } cases[] = {
      {"plain", 300, "plain"},
      {"a\xff"
       "b\xc3",
       300,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"\xed\xa0\x80", 300, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"line\nbreak\x7f", 300, "line break "},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_text(c.data, c.max), c.text);
  const std::string huge = "\"" + std::string(20u * 1024 * 1024, 'a');
  const std::string cut = peer_text(huge);
  EXPECT_LE(cut.size(), 303u);
  EXPECT_TRUE(cut.ends_with("\xe2\x80\xa6"));
}

TEST(HttpStatusText, CodesWithAndWithoutAStandardPhrase) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {204, "204 No Content"},
               {401, "401 Unauthorized"},
               {404, "404 Not Found"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {299, "299 <unknown status code>"},
               {599, "599 <unknown status code>"}};
  for (const Case& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
}

}  // namespace
}  // namespace quillorin::platform
