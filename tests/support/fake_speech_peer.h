#pragma once
// A stand-in for the speech service on 127.0.0.1: the pre-recorded listen endpoint (HTTP POST),
// the live listen endpoint (WebSocket on the same port), and the health path. Each test scripts
// its replies and reads back every request and frame it received.
//
// Threads: one accept thread and one thread per connection; every member may be called from any
// thread. Destroying the peer closes every connection and joins its threads (held replies and
// delays end at once).

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillorin::testing {

/// How the peer answers an HTTP request.
struct FakeHttpReply {
  FakeHttpReply() = default;
  FakeHttpReply(int status_code, std::string reply_body = "", std::string type = "application/json")
      : status(status_code), body(std::move(reply_body)), content_type(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  /// Waited before the reply is written.
  std::chrono::milliseconds delay{0};
  /// Keep the connection open and never answer.
  bool never_answer = false;
  /// Close the connection without an answer.
  bool drop = false;
};

/// One step of a live session: wait `delay`, then send `text` (when not empty) as a text message.
/// The step waits until the peer has received at least `after_frames` binary messages.
struct LiveStep {
  std::string text;
  std::chrono::milliseconds delay{0};
  std::size_t after_frames = 0;
};

/// How the peer runs a WebSocket session.
struct FakeLiveScript {
  /// Answer the upgrade with 401 instead of accepting it.
  bool refuse = false;
  /// Run while the audio comes, in order, each when its frame count is reached.
  std::vector<LiveStep> while_streaming;
  /// Run in order once the client's CloseStream message has arrived.
  std::vector<LiveStep> after_close_stream;
  enum class End {
    /// Send a close frame after the last step.
    Close,
    /// Drop the TCP connection after the last step.
    Drop,
    /// Keep the connection open and keep reading until the client goes or the peer stops.
    Hold,
  };
  End end = End::Close;
  /// End (as `end` says) right after the last step of while_streaming, while the audio still
  /// comes, instead of after CloseStream.
  bool end_while_streaming = false;
};

/// One received HTTP request or WebSocket opening handshake.
struct RecordedRequest {
  std::string method;
  /// Path and query as sent.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool websocket = false;
  /// The request line and headers exactly as received, up to the blank line.
  std::string raw_head;

  /// The first header of that name (ASCII case ignored).
  std::optional<std::string> header(const std::string& name) const;
};

/// One message the client sent on a WebSocket.
struct RecordedFrame {
  bool binary = false;
  std::string data;
};

class FakeSpeechPeer {
 public:
  /// Listens on 127.0.0.1:`port` (0: a port the OS picks).
  explicit FakeSpeechPeer(std::uint16_t port = 0);
  ~FakeSpeechPeer();
  FakeSpeechPeer(const FakeSpeechPeer&) = delete;
  FakeSpeechPeer& operator=(const FakeSpeechPeer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT".
  std::string http_base() const;

  /// For POST requests (the pre-recorded listen endpoint).
  void set_listen_reply(FakeHttpReply reply);
  /// For GET requests whose path ends in "/health".
  void set_health_reply(FakeHttpReply reply);
  /// For requests whose path (without the query) is `path`: another endpoint behind the same base,
  /// such as the relay's rewrite path.
  void set_path_reply(const std::string& path, FakeHttpReply reply);
  /// For requests whose path is `path`: the reply `answer` makes from the request (it runs on the
  /// connection's thread, outside the peer's lock). Takes the place of a set_path_reply there.
  void set_path_responder(const std::string& path, std::function<FakeHttpReply(const RecordedRequest&)> answer);
  void set_live_script(FakeLiveScript script);

  /// Every HTTP request and WebSocket handshake so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  /// The messages of the WebSocket sessions so far, in arrival order.
  std::vector<RecordedFrame> frames() const;
  /// Waits until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  /// Waits until `count` WebSocket messages have arrived; false on time-out.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const;
  /// Waits until a WebSocket session has ended (the client or the peer closed it).
  bool wait_for_live_end(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A live result message: {"type":"Results","is_final":..,"channel":{"alternatives":[
/// {"transcript":..,"confidence":..}]}} with "detected_language" in the channel when given.
std::string live_result_json(const std::string& transcript, double confidence, bool is_final,
                             const std::optional<std::string>& language = std::nullopt);
/// A pre-recorded reply with one channel and one alternative.
std::string prerecorded_json(const std::string& transcript, double confidence,
                             const std::optional<std::string>& detected_language = std::nullopt);

/// Has `peer` answer each dictation with `text` in English: the live session with one final result
/// once the stream is closed, an upload with the pre-recorded transcript. Answers the live script,
/// for a test that changes it and later sets it again.
FakeLiveScript answer_each_dictation(FakeSpeechPeer& peer, const std::string& text);

}  // namespace quillorin::testing
