#pragma once
// A socket on 127.0.0.1 for peers that a test stands up by hand: a TCP listener whose
// connections wait in the backlog (a server that never answers), a UDP socket that reads and
// never replies (a DNS server that never answers), or the start of a peer of its own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quillorin::testing {

class LoopbackSocket {
 public:
  /// SOCK_STREAM listens (backlog 8); SOCK_DGRAM is only bound. Port 0: the OS picks one.
  explicit LoopbackSocket(int type = SOCK_STREAM, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (bound_ && type == SOCK_STREAM) bound_ = ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace quillorin::testing
