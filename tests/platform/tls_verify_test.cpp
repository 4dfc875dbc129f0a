// Both network clients verify server certificates: a loopback TLS server with a self-signed
// certificate is refused by the HTTP client and by the WebSocket client.

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/curl/curl_http_client.h"

namespace quillorin::platform {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

// Accepts connections on 127.0.0.1 and offers a fresh self-signed certificate for "127.0.0.1".
class SelfSignedServer {
 public:
  // Builds the certificate in memory, then listens before the thread starts, so a client can
  // connect as soon as the constructor returns.
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so expiry is not what the clients object to.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the key signs its own certificate, so no trusted
    // authority stands behind it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    // The TLS context holds its own references to both objects, so these can be released here.
    X509_free(cert);
    EVP_PKEY_free(key);

    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back for the URLs.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        // Each turn needs a new socket, because the accepted one is moved into the TLS stream.
        tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (ec || stopping_) return;
        ssl::stream<tcp::socket> stream(std::move(sock), tls_);
        // A refused handshake is reported in ec instead of thrown; an exception leaving the thread
        // would end the test program.
        stream.handshake(ssl::stream_base::server, ec);  // the client gives up on the certificate
      }
    });
  }
  // The flag is set before the shutdown wakes the blocked accept, so the loop sees it and returns.
  // The join comes before the members are destroyed, since the thread uses the acceptor and the
  // TLS context.
  ~SelfSignedServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(TlsVerification, TheHttpClientRefusesAnUntrustedCertificate) {
  SelfSignedServer server;
  core::Env env;
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/health";
  HttpOutcome out = curl::make_http_client(env)->send(req);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_FALSE(out.response.has_value());
  // The refusal comes while sending, before there is a response. The text check below tells it
  // from other send failures, such as a refused connection.
  EXPECT_EQ(out.error->phase, HttpPhase::Send);
  EXPECT_THAT(out.error->text, HasSubstr("certificate"));
}

TEST(TlsVerification, TheWebSocketClientRefusesAnUntrustedCertificate) {
  SelfSignedServer server;
  auto url = parse_ws_url("wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/listen?x=1");
  // The URL must parse first, or the failure below would say nothing about certificates.
  ASSERT_TRUE(url.ok());
  auto conn = beast::make_ws_client()->connect(WsRequest{*url, {}}, std::chrono::milliseconds(3000), [](WsIncoming) {});
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error(), HasSubstr("certificate"));
}

TEST(ParseWsUrl, AddressesAndRefusals) {
  struct Case {
    const char* url;
    bool ok;
    // The defaults let a refused row give just its URL and false.
    bool tls = false;
    const char* host = "";
    const char* port = "";
    const char* target = "";
  } cases[] = {
      {"wss://api.example.com/v1/listen?a=1&b=2", true, true, "api.example.com", "443", "/v1/listen?a=1&b=2"},
      {"ws://127.0.0.1:8710/v1/listen", true, false, "127.0.0.1", "8710", "/v1/listen"},
      {"WSS://h?q", true, true, "h", "443", "/?q"},
      {"ws://[::1]:9/x", true, false, "::1", "9", "/x"},
      {"ws://h", true, false, "h", "80", "/"},
      {"https://h/x", false},
      {"wss://user:pw@h/x", false},
      {"wss://h:99999/x", false},
      {"wss://h:/x", false},
      {"wss:///x", false},
      {"wss://h/x#frag", false},
      {"wss://h/x?language=auto ", false},
      {"wss://h/x\r\nX: y", false},
  };
  for (const Case& c : cases) {
    auto u = parse_ws_url(c.url);
    // Stops on a mismatch, so neither the error nor the value is read from a result that lacks it.
    ASSERT_EQ(u.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_THAT(u.error(), HasSubstr("invalid URL")) << c.url;
      continue;
    }
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace quillorin::platform
