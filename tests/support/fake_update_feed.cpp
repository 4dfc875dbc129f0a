/*
 * Runs a scripted HTTP server inside the test process and drives minisign and objcopy through the
 * shell to make signed artifacts for it. The server thread looks up each GET path in a map that
 * `serve()` fills, under a mutex shared with the hit counts, then answers from its own copy of the
 * entry: slowly, stalled, chunked or whole. Key generation comes before signing, since `sign`
 * reads the secret key from disk. Tool results come back as file contents through `slurp`.
 */
#include "support/fake_update_feed.h"

#include <httplib.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <chrono>

namespace quillorin::testing {
namespace {

void run(const std::string& cmd) {
  // Standard input is /dev/null, so a tool that prompts gets end of file instead of hanging the
  // test.
  if (std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
    throw std::runtime_error("command failed (are minisign and objcopy installed? scripts/bootstrap): " + cmd);
}

// Keeps spaces and shell characters literal; the path itself must hold no single quote.
std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

FakeUpdateFeed::FakeUpdateFeed() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    File file;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the lookup, so requests answered with 404 count too.
      ++hits_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Copied so that the delays below run without the lock, and `serve()` can replace the entry
      // meanwhile.
      file = it->second;
    }
    // Waits in short slices, so that the server can stop meanwhile; false once it stops.
    auto pause = [this](std::chrono::milliseconds total) {
      const auto until = std::chrono::steady_clock::now() + total;
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return !stopping_;
    };
    if (!pause(file.head_delay)) return;
    res.status = file.status;
    if (!file.location.empty()) res.set_header("Location", file.location);
    if (file.byte_interval.count() > 0 || file.stall_after) {
      // The provider runs after this handler has returned, so the lambda shares ownership of the
      // bytes.
      auto body = std::make_shared<std::string>(std::move(file.body));
      const auto interval = file.byte_interval;
      const std::size_t stall = file.stall_after.value_or(body->size());
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, interval, stall, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Returning true without writing leaves the offset where it is,
                                 // so the connection stays open and this branch runs again. With a
                                 // 10-byte body and a stall after 4, the client gets 4 bytes and
                                 // then waits until it leaves or the server stops.
                                 if (offset >= stall) return pause(std::chrono::milliseconds(20)) && sink.is_writable();
                                 const size_t n = interval.count() > 0 ? 1 : stall - offset;
                                 if (!sink.write(body->data() + offset, n)) return false;
                                 return pause(interval);
                               });
      return;
    }
    if (!file.chunked) {
      res.set_content(file.body, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(file.body));
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) {
        // A body of 150000 bytes goes out as 65536, 65536 and 18928; the next call, at the end
        // offset, finishes the reply.
        sink.write(body->data() + offset, std::min<size_t>(64 * 1024, body->size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  // Binding first fixes the port before the thread starts, so `base()` needs no lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateFeed::~FakeUpdateFeed() {
  // Set before the stop so that waiting replies end early; the join then keeps the handlers from
  // outliving the maps and the mutex.
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string FakeUpdateFeed::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpdateFeed::serve(const std::string& path, File file) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = std::move(file);
}

int FakeUpdateFeed::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

MinisignTool MinisignTool::generate(const std::filesystem::path& dir) {
  MinisignTool t{dir, dir / "key.pub", dir / "key.sec"};
  std::filesystem::create_directories(dir);
  // minisign writes the key id without its leading zeros; a key whose id has all 16 digits has
  // the length of the shipped key's text, which the update tests swap for it in the executable.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // -f lets a later attempt overwrite the earlier pair.
    run("minisign -G -f -W -p " + quote(t.public_key) + " -s " + quote(t.secret_key));
    const std::string text = slurp(t.public_key);
    const std::string first = text.substr(0, text.find('\n'));
    // Measures the last word of the first line: 54 characters with the last space at index 37 give
    // 16. After 64 misses the last pair is kept.
    if (first.size() - first.rfind(' ') - 1 == 16) break;
  }
  return t;
}

std::string MinisignTool::public_key_text() const { return slurp(public_key); }

std::string MinisignTool::sign(const std::filesystem::path& file, bool legacy,
                               const std::string& trusted_comment) const {
  const std::filesystem::path sig = file.string() + ".minisig";
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quote(secret_key) + " -x " + quote(sig) + " -t '" +
      trusted_comment + "' -m " + quote(file));
  return slurp(sig);
}

std::string MinisignTool::sign_release(const std::filesystem::path& file, const std::string& version,
                                       const std::string& platform) const {
  return sign(file, false, release_comment(version, platform));
}

std::string release_comment(const std::string& version, const std::string& platform) {
  return "timestamp:0 version:" + version + " platform:" + platform;
}

std::string stamped_build(const std::filesystem::path& dir, const std::string& version) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path stamp = dir / "stamp";
  const std::filesystem::path out = dir / ("build-" + version);
  // Version 1.2 becomes 5 bytes, a NUL on each side. The temporary stream closes at the end of
  // this statement, so objcopy reads a complete file.
  std::ofstream(stamp, std::ios::binary) << '\0' << version << '\0';
  run("objcopy --add-section .quillorin.version=" + quote(stamp) +
      " --set-section-flags .quillorin.version=contents,readonly /bin/true " + quote(out));
  return slurp(out);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL: 3 bytes need 5, and 4 remain.
  out.resize(out.size() - 1);
  return out;
}

}  // namespace quillorin::testing
