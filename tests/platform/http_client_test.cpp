// The libcurl client against real HTTP servers on 127.0.0.1.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/curl/curl_http_client.h"
#include "platform/http_client.h"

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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/listen";
  req.body = "RIFF";
  req.limits.head = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  HttpOutcome out = client_->send(req);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);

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
