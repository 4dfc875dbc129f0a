/*
 * Answers HTTP requests with canned replies from a server thread that the constructor starts. A
 * handler records the request under mu_, takes the next scripted reply or the default, and sends
 * it at once, late or only by half. Tests read the record, or wait on cv_, which handlers signal
 * on each arrival; the destructor signals the same cv_ to free handlers that are still waiting.
 */
#include "support/fake_chat_peer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace quillorin::testing {

std::optional<std::string> FakeChatPeer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

FakeChatPeer::FakeChatPeer(std::size_t threads) : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: a client that keeps its connection alive would otherwise occupy a
  // pool thread while it sends nothing.
  server_->set_keep_alive_max_count(1);
  // The server takes ownership of the pool made here.
  if (threads != 0) server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // The library listens with a backlog of 5: more connections at once than that lose their SYN and
  // retry a second later. The listening socket is remembered here and its backlog raised below.
  server_->set_socket_options([this](int sock) {
    // Setting a callback replaces the library's own, so its default options have to be applied by
    // hand.
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      Request r{req.method, req.path, {}, req.body, req.target};
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    }
    // Called after the block above because next_reply locks mu_ itself and the mutex is not
    // recursive. The request is already on record, so wait_for_requests sees it even while its
    // reply is delayed.
    reply = next_reply();
    if (reply.delay_before_head.count() > 0 && !sleep_unless_stopping(reply.delay_before_head)) return;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.stall_body) {
      res.set_content(reply.body, "application/json");
      return;
    }
    // The provider runs after this handler has returned, so it needs a copy of the body that
    // outlives `reply`.
    const std::string body = reply.body;
    // The full size is announced, so the client knows that more is due. With a 5-byte body, half
    // is 2: the call at offset 0 sends 2 bytes, the call at offset 2 waits for the stop.
    res.set_content_provider(body.size(), "application/json",
                             [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = body.size() / 2;
                               if (offset < half) {
                                 sink.write(body.data() + offset, half - offset);
                                 return true;
                               }
                               // Hold the rest back until the peer goes away.
                               std::unique_lock lock(mu_);
                               cv_.wait(lock, [this] { return stopping_; });
                               return false;
                             });
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (listen_fd_ >= 0) ::listen(listen_fd_, 256);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs would be lost and leave the loop running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeChatPeer::~FakeChatPeer() {
  {
    // Set before stop() and join(): the server thread waits for its handlers, and a stalled or
    // delayed one leaves early only when it sees stopping_.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeChatPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeChatPeer::base_url_by_name() const { return "http://localhost:" + std::to_string(port_); }

void FakeChatPeer::script(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeChatPeer::set_default(Reply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<FakeChatPeer::Request> FakeChatPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeChatPeer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeChatPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts from construction, not from this call, so requests that came earlier satisfy it at
  // once.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

FakeChatPeer::Reply FakeChatPeer::next_reply() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return default_;
  Reply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

bool FakeChatPeer::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for answers the predicate's value: false after the full delay, true when the stop cut it
  // short, hence the negation.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::string FakeChatPeer::reply_body(std::string_view content) {
  // The nested braces under "choices" make an array with one object in it. The content must be
  // valid UTF-8, or dump() throws.
  nlohmann::ordered_json body = {{"id", "chatcmpl-test"},
                                 {"object", "chat.completion"},
                                 {"choices",
                                  {{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
                                    {"finish_reason", "stop"}}}}};
  return body.dump();
}

FakeChatPeer::Reply FakeChatPeer::ok(std::string_view content) {
  Reply r;
  r.body = reply_body(content);
  return r;
}

FakeChatPeer::Reply FakeChatPeer::api_error(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body = {{"error", {{"message", std::string(message)}, {"code", std::string(code)}}}};
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

}  // namespace quillorin::testing
