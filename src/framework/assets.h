#pragma once
// The asset table: every page file compiled into the executable, brotli-compressed, looked up
// by its absolute path ("/index.html"). Generated at build time (tools/assetgen); nothing is
// read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::framework {

/// One file of the table.
struct Asset {
  std::string_view path;
  std::string_view mime_type;
  /// The brotli stream.
  const std::uint8_t* data;
  std::size_t compressed_size;
  /// The size of the file itself.
  std::size_t size;
};

using AssetTable = std::span<const Asset>;

/// The asset whose path is `path` exactly, or nullptr.
const Asset* find_asset(AssetTable table, std::string_view path);

/// The path an address asks for: the part before "?" or "#", percent-decoded; "/" and ""
/// stand for "/index.html". Answers "" for a path that does not decode (a bad "%" escape or
/// a NUL byte), which no asset has.
std::string request_path(std::string_view uri_path);

/// The file's bytes; fails when the stream does not decode to the recorded size.
core::Result<std::vector<std::uint8_t>> decompress_asset(const Asset& asset);

/// The pages of the application (everything under ui/), from the generated q_ui_assets.
AssetTable ui_assets();

}  // namespace quillorin::framework
