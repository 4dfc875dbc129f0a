/*
 * Checks the page files built into the program: how a requested address turns into a table path,
 * and what a looked-up entry gives back. A table comes from bridge_test_assets, find_asset picks
 * an entry by path, and decompress_asset restores its bytes, which must equal the file on disk
 * under QUILLORIN_SOURCE_DIR.
 */
#include "framework/assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/env.h"

namespace quillorin::framework {
AssetTable bridge_test_assets();
namespace {

TEST(Assets, RequestPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An empty result is a refusal: a percent escape with wrong digits, one cut short, or one that
  // decodes to a zero byte.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html?dialog=logs", "/index.html"},
      {"/lib/bridge.js#x", "/lib/bridge.js"},
      {"/a%20b.png", "/a b.png"},
      {"/bad%zz", ""},
      {"/cut%2", ""},
      {"/nul%00", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.in), c.out) << c.in;
}

TEST(Assets, TheTableHoldsTheFilesCompressed) {
  const auto table = bridge_test_assets();
  const Asset* bridge = find_asset(table, "/lib/bridge.js");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->mime_type, "text/javascript");
  EXPECT_LT(bridge->compressed_size, bridge->size);
  auto bytes = decompress_asset(*bridge);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  std::ifstream in(std::filesystem::path(core::process_env().get("QUILLORIN_SOURCE_DIR")) / "ui/lib/bridge.js",
                   std::ios::binary);
  const std::vector<std::uint8_t> disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(*bytes, disk);

  const Asset* index = find_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(find_asset(table, "/missing.js"), nullptr);
  // The match is case-sensitive, so this finds nothing though /index.html is there.
  EXPECT_EQ(find_asset(table, "/INDEX.HTML"), nullptr);
}

TEST(Assets, ADamagedStreamIsAFailure) {
  const std::uint8_t junk[] = {1, 2, 3, 4};
  const Asset a{"/x", "text/plain", junk, sizeof junk, 10};
  auto r = decompress_asset(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the embedded file /x is damaged");
}

}  // namespace
}  // namespace quillorin::framework
