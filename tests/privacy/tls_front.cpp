/*
 * Ends TLS on a loopback port and passes the plain bytes both ways between the client and the
 * backend chosen by the server name it sent. The constructor starts an accept thread, which gives
 * each accepted connection its own worker. Workers read the context and the backend map, which
 * stay unchanged while they run, and share the list of names under mu_. Shutdown joins the accept
 * thread, then the workers, and frees the context last because workers use it.
 */
#include "privacy/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillorin::testing {
namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A send may take part of the buffer: if 10000 of 16384 bytes go out, the next pass sends the
// other 6384. MSG_NOSIGNAL turns a closed peer into a false result instead of a signal that could
// end the test process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key,
                   std::map<std::string, std::uint16_t> backends, std::uint16_t port)
    : backends_(std::move(backends)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // Started last, because the thread uses the context and the listening socket without a lock.
  accept_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stop_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  // No worker can be added once the accept thread has ended. The list is swapped out so that the
  // joins run without mu_, which a worker may still need to record its name.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsFront::names() const {
  std::lock_guard lock(mu_);
  return names_;
}

void TlsFront::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsFront::serve(int fd) {
  // A client that connects and never finishes its handshake does not hold the thread for good.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  const bool shaken = SSL_accept(ssl) == 1;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string name = sni != nullptr ? sni : "";
  {
    // Recorded even when the handshake failed, so names() shows the attempt too.
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }
  const auto backend = backends_.find(name);
  const int up = shaken && backend != backends_.end() ? connect_loopback(backend->second) : -1;
  if (up >= 0) {
    char buf[16384];
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
      // for them could wait in vain.
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 100) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        open = n > 0 && send_all(up, buf, static_cast<std::size_t>(n));
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n);
      }
    }
    ::close(up);
  }
  // OpenSSL allows no shutdown call after a failed handshake.
  if (shaken) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace quillorin::testing
