/*
 * Serves scripted HTTP replies and WebSocket sessions over blocking sockets, one thread per
 * connection. The accept loop hands each socket to a worker, which reads one request, records it,
 * picks its reply and script under the lock, and then answers or runs a live session without the
 * lock. One mutex guards the scripts, the records and the stop flag, and one condition variable
 * serves both the tests that wait for arrivals and the workers that wait out a delay. To stop, the
 * destructor sets the flag, shuts the sockets down, and joins the accept thread before the
 * workers.
 */
#include "support/fake_speech_peer.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace quillorin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

bool iequals(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  // The casts keep tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_close_stream(const std::string& text) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an object
  // and so answers false.
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.value("type", "") == "CloseStream";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeSpeechPeer::Impl {
  // Nothing runs this context, since every socket call here blocks. It is declared before the
  // acceptor, which is built from it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  // Descriptors of the connections being served, so that the destructor can shut down sockets that
  // belong to the workers.
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  FakeHttpReply listen_reply;
  FakeHttpReply health_reply{204, "", "text/plain"};
  std::map<std::string, FakeHttpReply> path_replies;
  std::map<std::string, std::function<FakeHttpReply(const RecordedRequest&)>> path_responders;
  FakeLiveScript live_script;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedFrame> frames;
  // Sessions that are over, including those whose handshake failed; a refused upgrade is not
  // counted.
  std::size_t live_ended = 0;

  // Sleeps `d` unless the peer stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
  // Waits for the stop alone: a client that leaves does not end it.
  void hold() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }
  // The flag and the set are handled under one lock, so a connection either is in the set when the
  // destructor walks it or finds `stopping` set and gives up. None can slip between the two and
  // block the join.
  bool track(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    open_fds.insert(fd);
    return true;
  }
  void untrack(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec) return;
      // Held while the worker is added, so that the destructor never sees the list half changed.
      // The new thread may start at once, but it waits in track() until this lock is released.
      std::lock_guard lock(mu);
      if (stopping) return;
      workers.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket sock) {
    const int fd = sock.native_handle();
    if (!track(fd)) return;
    serve_tracked(sock);
    // Taken out of the set before the close: the system may give a closed descriptor's number to
    // another socket, which the destructor would then shut down by mistake.
    untrack(fd);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void serve_tracked(tcp::socket& sock) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 512 MiB, because Beast's default limit for a request body is too small for a large audio
    // upload.
    parser.body_limit(512u * 1024 * 1024);
    beast::error_code ec;
    // The head as it came, before the parser trims the header values.
    std::string received;
    // read_until may read past the blank line, so `received` can already hold part of the body.
    // head_size counts only up to and including the blank line.
    const std::size_t head_size = asio::read_until(sock, asio::dynamic_buffer(received), "\r\n\r\n", ec);
    if (ec) return;
    std::string raw_head = received.substr(0, head_size);
    // Everything read so far goes to the parser's buffer, head included, so that http::read parses
    // the request from its first byte and takes only the remainder from the socket.
    buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();
    const bool upgrade = websocket::is_upgrade(req);
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    rec.websocket = upgrade;
    rec.raw_head = std::move(raw_head);
    FakeHttpReply reply;
    FakeLiveScript script;
    std::function<FakeHttpReply(const RecordedRequest&)> responder;
    std::optional<RecordedRequest> asked;
    {
      std::lock_guard lock(mu);
      // Without a '?' find gives npos and substr keeps the whole target; "/v1/listen?a=1" becomes
      // "/v1/listen".
      const std::string path = std::string(req.target().substr(0, req.target().find('?')));
      const bool health = path.size() >= 7 && path.compare(path.size() - 7, 7, "/health") == 0;
      const auto own = path_replies.find(path);
      // A reply set for the exact path wins, then the health reply, then the listen reply. The
      // choice goes by path alone, whatever the method.
      reply = own != path_replies.end() ? own->second : health ? health_reply : listen_reply;
      if (const auto by = path_responders.find(path); by != path_responders.end()) {
        responder = by->second;
        // Copied here because `rec` is moved into the record just below.
        asked = rec;
      }
      requests.push_back(std::move(rec));
      // The connection works on its own copy, so a script set later applies only to later
      // connections.
      script = live_script;
      cv.notify_all();
    }
    // Called without the lock, so a responder may take its time or call the peer's own members.
    if (responder) reply = responder(*asked);
    if (upgrade) {
      live(sock, req, script);
      return;
    }
    answer(sock, req, reply);
  }

  void answer(tcp::socket& sock, const http::request<http::string_body>& req, const FakeHttpReply& reply) {
    // Returning is enough: serve() closes the socket.
    if (reply.drop) return;
    if (reply.never_answer) {
      hold();
      return;
    }
    if (!pause(reply.delay)) return;
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    // A worker reads one request and then closes, so the client must not try to reuse the
    // connection.
    res.set(http::field::connection, "close");
    res.body() = reply.body;
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
  }

  void live(tcp::socket& sock, const http::request<http::string_body>& req, const FakeLiveScript& script) {
    if (script.refuse) {
      FakeHttpReply refused{401, "{\"err_code\":\"INVALID_AUTH\"}", "application/json"};
      answer(sock, req, refused);
      return;
    }
    // The stream only borrows the socket; serve() still owns and closes it.
    websocket::stream<tcp::socket&> ws(sock);
    beast::error_code ec;
    ws.accept(req, ec);
    if (!ec) run_session(ws, script);
    std::lock_guard lock(mu);
    ++live_ended;
    cv.notify_all();
  }

  // Runs the script's steps from `next` on that are due at `frames_seen`; false when the peer
  // stopped or a send failed.
  bool run_steps(websocket::stream<tcp::socket&>& ws, const std::vector<LiveStep>& steps, std::size_t& next,
                 std::size_t frames_seen) {
    // A step that is not yet due also holds back those after it. With after_frames of 0, 2 and 1,
    // the first runs at the start, nothing runs at frame 1, and the other two run at frame 2.
    while (next < steps.size() && steps[next].after_frames <= frames_seen) {
      const LiveStep& step = steps[next++];
      if (!pause(step.delay)) return false;
      // A step without text is a pure pause.
      if (step.text.empty()) continue;
      beast::error_code ec;
      ws.text(true);
      ws.write(asio::buffer(step.text), ec);
      if (ec) return false;
    }
    return true;
  }

  // Ends the session as the script says; false when it holds the connection open.
  static bool end_session(websocket::stream<tcp::socket&>& ws, const FakeLiveScript& script) {
    beast::error_code ec;
    switch (script.end) {
      case FakeLiveScript::End::Close: ws.close(websocket::close_code::normal, ec); return true;
      case FakeLiveScript::End::Drop: {
        // The end of the TCP stream without a close frame. What the client still sends is read
        // and thrown away until it goes: closing with unread bytes would send a reset, which
        // makes the client's system discard what it had received but not yet read.
        tcp::socket& sock = ws.next_layer();
        sock.shutdown(tcp::socket::shutdown_send, ec);
        char sink[4096];
        while (!ec) sock.read_some(asio::buffer(sink), ec);
        return true;
      }
      case FakeLiveScript::End::Hold: break;
    }
    return false;
  }

  void run_session(websocket::stream<tcp::socket&>& ws, const FakeLiveScript& script) {
    std::size_t frames_seen = 0;
    std::size_t next = 0;
    // Steps due at 0 frames go out before the first read, so the peer can speak before the client
    // has sent anything.
    if (!run_steps(ws, script.while_streaming, next, 0)) return;
    // An empty while_streaming counts as done, so with end_while_streaming set the session ends
    // right after the handshake.
    auto streaming_done = [&] { return script.end_while_streaming && next == script.while_streaming.size(); };
    if (streaming_done() && end_session(ws, script)) return;
    for (;;) {
      // A new buffer for each message, since read appends to what the buffer already holds.
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      RecordedFrame frame{ws.got_binary(), beast::buffers_to_string(buffer.data())};
      const bool close_stream = !frame.binary && is_close_stream(frame.data);
      {
        std::lock_guard lock(mu);
        frames.push_back(frame);
        cv.notify_all();
      }
      if (frame.binary) {
        // Only binary messages move the script on; text messages are recorded but not counted.
        ++frames_seen;
        if (!run_steps(ws, script.while_streaming, next, frames_seen)) return;
        if (streaming_done() && end_session(ws, script)) return;
        continue;
      }
      // Other text messages leave the session as it is.
      if (!close_stream) continue;
      // Starts at 0 for each CloseStream, so a session that is held open plays the steps again for
      // a second one. The frame count passed is 0 too, so a step here runs only if its
      // after_frames is 0.
      std::size_t after = 0;
      if (!run_steps(ws, script.after_close_stream, after, 0)) return;
      // With End::Hold this is false, and the loop keeps reading and recording until the client
      // goes or the peer stops.
      if (end_session(ws, script)) return;
    }
  }
};

FakeSpeechPeer::FakeSpeechPeer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Must come before bind. It lets a fixed port be taken again while old connections on it are
  // still in TIME_WAIT.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. Open, bind and listen throw on failure, for instance when the port is in use.
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeSpeechPeer::~FakeSpeechPeer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shutting the sockets down wakes every blocked accept and read; the threads close them.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    impl_->cv.notify_all();
  }
  // Joined first: only this thread adds workers, so the list is final afterwards.
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Swapped out so that the joins run without the lock, which the workers need for untrack()
    // before they can finish.
    workers.swap(impl_->workers);
  }
  for (std::thread& t : workers) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

// Asks the socket, because with port 0 the number is known only after bind.
std::uint16_t FakeSpeechPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeSpeechPeer::http_base() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeSpeechPeer::set_listen_reply(FakeHttpReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->listen_reply = std::move(reply);
}

void FakeSpeechPeer::set_health_reply(FakeHttpReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->health_reply = std::move(reply);
}

void FakeSpeechPeer::set_path_reply(const std::string& path, FakeHttpReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->path_replies.insert_or_assign(path, std::move(reply));
}

void FakeSpeechPeer::set_path_responder(const std::string& path,
                                        std::function<FakeHttpReply(const RecordedRequest&)> answer) {
  std::lock_guard lock(impl_->mu);
  impl_->path_responders.insert_or_assign(path, std::move(answer));
}

void FakeSpeechPeer::set_live_script(FakeLiveScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->live_script = std::move(script);
}

std::vector<RecordedRequest> FakeSpeechPeer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedFrame> FakeSpeechPeer::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

bool FakeSpeechPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts from construction, so earlier requests are included.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

bool FakeSpeechPeer::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

bool FakeSpeechPeer::wait_for_live_end(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Stays true once any session has ended; it does not wait for a further one.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->live_ended > 0; });
}

std::string live_result_json(const std::string& transcript, double confidence, bool is_final,
                             const std::optional<std::string>& language) {
  nlohmann::ordered_json alt = {{"transcript", transcript}, {"confidence", confidence}};
  // The explicit array makes `alt` the single element of a list.
  nlohmann::ordered_json channel = {{"alternatives", nlohmann::ordered_json::array({alt})}};
  if (language) channel["detected_language"] = *language;
  nlohmann::ordered_json msg = {{"type", "Results"}, {"is_final", is_final}, {"channel", channel}};
  return msg.dump();
}

std::string prerecorded_json(const std::string& transcript, double confidence,
                             const std::optional<std::string>& detected_language) {
  nlohmann::ordered_json alt = {{"transcript", transcript}, {"confidence", confidence}};
  nlohmann::ordered_json channel = {{"alternatives", nlohmann::ordered_json::array({alt})}};
  if (detected_language) channel["detected_language"] = *detected_language;
  nlohmann::ordered_json msg = {{"metadata", {{"request_id", "r-1"}}},
                                {"results", {{"channels", nlohmann::ordered_json::array({channel})}}}};
  return msg.dump();
}

FakeLiveScript answer_each_dictation(FakeSpeechPeer& peer, const std::string& text) {
  FakeLiveScript live;
  // Due at 0 frames, so the result comes after CloseStream even when no audio was sent.
  live.after_close_stream = {LiveStep{live_result_json(text, 0.97, true, "en"), std::chrono::milliseconds(0), 0}};
  // The peer gets a copy, so changes to the returned script take effect only when the test sets it
  // again.
  peer.set_live_script(live);
  peer.set_listen_reply({200, prerecorded_json(text, 0.97, "en")});
  return live;
}

}  // namespace quillorin::testing
