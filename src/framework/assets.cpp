/*
 * Turns a requested address into a table path, finds the asset by exact, case-sensitive comparison
 * from first to last, and unpacks its brotli stream into a buffer of the recorded size.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

namespace quillorin::framework {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Asset* find_asset(AssetTable table, std::string_view path) {
  for (const auto& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string request_path(std::string_view uri_path) {
  uri_path = uri_path.substr(0, uri_path.find_first_of("?#"));
  std::string out;
  out.reserve(uri_path.size());
  for (std::size_t i = 0; i < uri_path.size(); ++i) {
    char c = uri_path[i];
    if (c == '%') {
      // Both digits must lie inside the path: in "/a%2" the "%" is at 2 and the size is 4, so the
      // path is refused before reading past its end.
      if (i + 2 >= uri_path.size()) return "";
      int hi = hex_value(uri_path[i + 1]);
      int lo = hex_value(uri_path[i + 2]);
      if (hi < 0 || lo < 0) return "";
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return "";
    out.push_back(c);
  }
  if (out.empty() || out == "/") return "/index.html";
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

core::Result<std::vector<std::uint8_t>> decompress_asset(const Asset& asset) {
  if (asset.size == 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(asset.size);
  // Goes in as the room in out and comes back as the bytes written, so a stream that ends short is
  // caught below.
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return core::err("the embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace quillorin::framework
