#pragma once
// An update feed on 127.0.0.1 for tests: cpp-httplib on a port the OS picks, serving scripted
// files by path (a feed, an artifact), with or without a Content-Length, and the minisign tool
// to sign artifacts at test time.
//
// Threads: the server runs its own threads; serve() and hits() may be called from any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quillorin::testing {

class FakeUpdateFeed {
 public:
  struct File {
    int status = 200;
    std::string body;
    /// Sent chunked, without a Content-Length.
    bool chunked = false;
    /// Waited before the response head goes out.
    std::chrono::milliseconds head_delay{0};
    /// Above zero: the body goes out one byte at a time, this far apart.
    std::chrono::milliseconds byte_interval{0};
    /// Set: after this many bytes of the body nothing more is sent (the head announced it all).
    std::optional<std::size_t> stall_after = std::nullopt;
    /// Set: a redirect there (the status should be a 3xx).
    std::string location = {};
  };

  FakeUpdateFeed();
  ~FakeUpdateFeed();
  FakeUpdateFeed(const FakeUpdateFeed&) = delete;
  FakeUpdateFeed& operator=(const FakeUpdateFeed&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string base() const;
  void serve(const std::string& path, File file);
  /// How many requests reached `path`.
  int hits(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Ends the waits of slow and stalled replies when the server goes.
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> hits_;
};

/// A minisign key pair made by the minisign tool in `dir` (no password).
struct MinisignTool {
  std::filesystem::path dir;
  std::filesystem::path public_key;
  std::filesystem::path secret_key;

  /// Generates the key pair; fails the calling test when the tool is missing.
  static MinisignTool generate(const std::filesystem::path& dir);
  /// The public key file's text.
  std::string public_key_text() const;
  /// Signs `file` (prehashed unless `legacy`) and answers the signature file's text.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0") const;
  /// Signs `file` as a release does: the trusted comment names its version and platform.
  std::string sign_release(const std::filesystem::path& file, const std::string& version,
                           const std::string& platform = "linux-x86_64") const;
};

/// The trusted comment a release's signature carries (as scripts/sign-update writes it).
std::string release_comment(const std::string& version, const std::string& platform = "linux-x86_64");

/// A small executable of this platform that carries `version` where a build of the application
/// keeps its own (the ".quillorin.version" section): /bin/true with that section added by objcopy.
/// Fails the calling test when objcopy is missing.
std::string stamped_build(const std::filesystem::path& dir, const std::string& version);

/// The whole file (empty when unreadable).
std::string slurp(const std::filesystem::path& path);

/// The Base64 of `bytes` (the form the feed and the manifest carry).
std::string base64(const std::string& bytes);

}  // namespace quillorin::testing
