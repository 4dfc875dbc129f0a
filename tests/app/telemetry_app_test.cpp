// Usage events of the real application under Xvfb: a collector on 127.0.0.1 named by
// QUILLORIN_TELEMETRY_HOST receives the bar's lifecycle event once per start, first observed and
// then started; the pages' policy lets the bar reach that one host.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "support/app_session.h"
#include "support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillorin::testing::LoopbackSocket;

// Answers every request with 204 and keeps the bodies POSTed to /metrics/event.
class Collector {
 public:
  Collector() : thread_([this] { serve(); }) {}
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(socket_.port()); }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(socket_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }
  void handle(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
    }
    if (in.starts_with("POST /metrics/event ")) {
      std::lock_guard lock(mu_);
      events_.push_back(in.substr(head_end + 4, length));
    }
    const std::string reply =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: quillorin://localhost\r\nConnection: close\r\n\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> events_;
  std::thread thread_;
};

class TelemetryApp : public quillorin::testing::AppSession {
 protected:
  TelemetryApp() : AppSession("telemetry-app") {}
};

TEST_F(TelemetryApp, TheLifecycleEventReachesTheCollectorOncePerStart) {
  Collector collector;
  auto env = base_env();
  env["QUILLORIN_TELEMETRY_HOST"] = collector.host();
  // The start-up's update check sends its own event (its feed is out of reach here).
  auto lifecycle_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : collector.events()) {
      const auto j = quillorin::core::Json::parse(e, nullptr, false);
      if (!j.is_object() || j.value("event_name", "").starts_with("app_")) out.push_back(e);
    }
    return out;
  };

  const char* lifecycles[] = {"first_observed", "existing"};
  const char* names[] = {"app_first_observed", "app_started"};
  for (std::size_t run = 0; run < 2; ++run) {
    ASSERT_NO_FATAL_FAILURE(launch(env));
    ASSERT_TRUE(eventually([&] { return lifecycle_events().size() > run; }, 30s)) << app_err();
    // A second event would arrive within this: what must not happen is waited out.
    std::this_thread::sleep_for(500ms);
    app_.reset();
    auto events = lifecycle_events();
    ASSERT_EQ(events.size(), run + 1);
    auto event = quillorin::core::Json::parse(events[run], nullptr, false);
    ASSERT_TRUE(event.is_object()) << events[run];
    EXPECT_EQ(event.value("event_name", ""), names[run]) << events[run];
    EXPECT_EQ(event.value("lifecycle", ""), lifecycles[run]) << events[run];
    EXPECT_TRUE(event.value("page_url", "").starts_with("quillorin://localhost/")) << events[run];
    EXPECT_FALSE(event.value("install_id", "").empty()) << events[run];
  }
}

}  // namespace
