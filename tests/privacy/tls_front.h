#pragma once
// A TLS front on 127.0.0.1:443 for the cloud hosts the application names itself (the speech and
// chat services): it ends TLS with a test certificate and passes the plain bytes on to the
// loopback peer chosen by the server name the client asked for, so those peers see the requests
// exactly as the cloud would. The names reach 127.0.0.1 through the hosts file of a private mount
// namespace (see private_names.h).
//
// Threads: one accept thread and one per connection; every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace quillorin::testing {

class TlsFront {
 public:
  /// Listens on 127.0.0.1:`port`; `backends` maps a server name to a loopback port.
  TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key,
           std::map<std::string, std::uint16_t> backends, std::uint16_t port = 443);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool listening() const { return listen_fd_ >= 0 && ctx_ != nullptr; }
  /// The server name of every connection so far, in arrival order ("" when the client sent none).
  std::vector<std::string> names() const;

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::map<std::string, std::uint16_t> backends_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

}  // namespace quillorin::testing
