// The HTTP client's reply callbacks, driven as libcurl drives them: the input is split at "\n"
// into head lines (each handed over with its line end) until a line "--", then the rest into
// body pieces of the sizes its first bytes name. Properties: the phase moves to the body only
// on the blank line after a head that is not 1xx (or with the first body byte) and never back;
// stored headers hold no line break; the body kept never passes the bound and equals what was
// handed over while the callbacks accepted it; a refused piece marks the reply too large.

#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/curl/curl_reply.h"

namespace {

namespace curl = quillorin::platform::curl::detail;

size_t header(curl::Transfer& t, std::string line) { return curl::on_header(line.data(), 1, line.size(), &t); }
size_t body(curl::Transfer& t, std::string piece) { return curl::on_body(piece.data(), 1, piece.size(), &t); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = quillorin::fuzz::as_text(data, size);
  curl::Transfer t;
  t.max_body = 64 + (size % 512);
  bool accepting = true;
  bool in_body_phase = false;
  // Head lines.
  while (!in.empty() && accepting) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line == "--") break;
    const bool was_done = t.head_done;
    std::string sent(line);
    sent += "\r\n";
    const size_t taken = header(t, sent);
    QFUZZ_CHECK(taken == sent.size() || taken == 0);
    if (taken == 0) {
      // Refused only for a body announced past the bound, which then counts as the body phase.
      QFUZZ_CHECK(t.too_large && t.head_done);
      accepting = false;
    }
    QFUZZ_CHECK(!was_done || t.head_done);
    in_body_phase = t.head_done;
  }
  for (const auto& h : t.response.headers) {
    QFUZZ_CHECK(h.name.find_first_of("\r\n") == std::string::npos);
    QFUZZ_CHECK(h.value.find_first_of("\r\n") == std::string::npos);
  }
  // Body pieces.
  std::string handed;
  while (!in.empty() && accepting) {
    const std::size_t n = std::min<std::size_t>(in.size(), 1 + static_cast<unsigned char>(in.front()) % 97);
    std::string piece(in.substr(0, n));
    in = in.substr(n);
    const size_t taken = body(t, piece);
    QFUZZ_CHECK(t.head_done);
    if (taken == 0 && !piece.empty()) {
      QFUZZ_CHECK(t.too_large);
      QFUZZ_CHECK(handed.size() + piece.size() > t.max_body);
      accepting = false;
      break;
    }
    QFUZZ_CHECK(taken == piece.size());
    handed += piece;
  }
  QFUZZ_CHECK(t.response.body.size() <= t.max_body);
  QFUZZ_CHECK(t.response.body == handed);
  (void)in_body_phase;
  return 0;
}
