#pragma once
// A chat-completions peer on 127.0.0.1 for tests: cpp-httplib on a port the OS picks. It records
// every request (method, path, headers, body) and answers from a script: status, body, extra
// headers, a delay before the response head, or a body that stalls after its first half.
//
// Threads: the server runs its own threads; every member may be called from any thread.
// Destroying the peer releases stalled and delayed replies and stops the server.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quillorin::testing {

class FakeChatPeer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Waited before the response head is written.
    std::chrono::milliseconds delay_before_head{0};
    /// The head and the first half of the body go out; the rest never comes.
    bool stall_body = false;
  };

  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// The path and query exactly as sent.
    std::string target;
    /// The value of the first header named `name` (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
  };

  /// `threads` bounds the requests answered at once (0: the server's default, at least 8).
  explicit FakeChatPeer(std::size_t threads = 0);
  ~FakeChatPeer();
  FakeChatPeer(const FakeChatPeer&) = delete;
  FakeChatPeer& operator=(const FakeChatPeer&) = delete;

  /// "http://127.0.0.1:PORT" (no trailing slash).
  std::string base_url() const;
  /// "http://localhost:PORT": the same peer under another host name.
  std::string base_url_by_name() const;
  int port() const { return port_; }

  /// Queues replies, used one per request; when none is queued the default answers.
  void script(Reply reply);
  void set_default(Reply reply);

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  /// Waits until `n` requests have arrived or `limit` passes; true when they have.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

  /// A successful chat-completions body whose first choice carries `content` as a string.
  static std::string reply_body(std::string_view content);
  /// Reply{200, reply_body(content)}.
  static Reply ok(std::string_view content);
  /// An OpenAI error body {"error":{"message":..,"code":..}} with `status`.
  static Reply api_error(int status, std::string_view code, std::string_view message);

 private:
  Reply next_reply();
  // Waits for `d` or until the peer stops; false when it stopped.
  bool sleep_unless_stopping(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> queue_;
  Reply default_ = ok("ok");
  std::vector<Request> requests_;
  bool stopping_ = false;
};

}  // namespace quillorin::testing
