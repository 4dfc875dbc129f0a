/*
 * Tests the start-at-login switch through one value-store interface with two backends: an
 * in-memory store shaped like the registry, and the XDG store, which keeps the same value as a
 * .desktop file. The value is a quoted command held as UTF-16LE bytes, so the text conversion is
 * checked first, then reading, then writing. Reading answers a plain yes or no and treats a
 * missing key or folder as off, while writing returns a result that can carry an error. The
 * executable path comes from a callback, which lets the tests make that step fail as well.
 */
#include "setup/start_at_login.h"

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "platform/testing/fake_value_store.h"
#include "platform/xdg/xdg_autostart.h"

namespace quillorin::setup {
namespace {

namespace fs = std::filesystem;
using platform::ValueType;
using platform::testing::FakeValueStore;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// UTF-16LE bytes of code units, as a registry value holds them.
std::vector<std::uint8_t> units(std::initializer_list<char16_t> us) {
  std::vector<std::uint8_t> out;
  for (char16_t u : us) {
    // The low byte goes first. Shifting the value instead of copying memory gives the same bytes
    // on any host.
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(ValueText, DecodeTable) {
  struct Case {
    std::vector<std::uint8_t> data;
    ValueType type;
    std::string text;
  };
  std::vector<std::uint8_t> odd = units({'a', 'b'});
  // Five bytes hold two whole units and half of a third. The decoder drops the half.
  odd.push_back('c');
  // Trailing NULs are dropped for both string kinds, but an inner NUL stays in a String and
  // becomes a newline in a MultiString. The expected text with an inner NUL needs its length of 3,
  // or std::string would stop at "a". A surrogate without its partner becomes U+FFFD, one for each
  // stray unit, and the 'x' between two of them survives. The last row has no terminator and is
  // still read whole.
  const std::vector<Case> cases = {
      {units({'"', '/', 'x', '"', 0}), ValueType::String, "\"/x\""},
      {units({'a', 0, 0, 0}), ValueType::String, "a"},
      {units({'a', 0, 'b', 0, 0}), ValueType::String, std::string("a\0b", 3)},
      {units({'a', 0, 'b', 0, 0}), ValueType::MultiString, "a\nb"},
      {units({0, 0}), ValueType::String, ""},
      {odd, ValueType::String, "ab"},
      {units({0xD83D, 0xDE00, 0}), ValueType::String, "\U0001F600"},
      {units({0xD83D, 'x', 0xDE00}), ValueType::ExpandString, "\uFFFDx\uFFFD"},
      {units({0x00E9}), ValueType::String, "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_value_text(c.data, c.type), c.text);
  EXPECT_EQ(encode_value_text("\"/opt/q\u00e9\""), units({'"', '/', 'o', 'p', 't', '/', 'q', 0xE9, '"', 0}));
  // U+1F600 lies 0xF600 above 0x10000. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00. One NUL unit follows.
  EXPECT_EQ(encode_value_text("\U0001F600"), units({0xD83D, 0xDE00, 0}));
}

TEST(ReadStartWithWindows, OverTheRegistryShapedStore) {
  struct Case {
    const char* name;
    std::optional<FakeValueStore::Value> value;
    bool want;
  };
  // The switch reads as on when the value has a string type and its decoded text is not blank.
  // Which executable it names does not matter. U+3000, the ideographic space, counts as blank, and
  // a Dword of 1 is off because its type is not text.
  const std::vector<Case> cases = {
      {"no value", std::nullopt, false},
      {"quoted path", FakeValueStore::Value{ValueType::String, units({'"', '/', 'b', '"', 0})}, true},
      {"another executable", FakeValueStore::Value{ValueType::String, units({'C', ':', '\\', 'o', 0})}, true},
      {"empty data", FakeValueStore::Value{ValueType::String, {}}, false},
      {"blanks only", FakeValueStore::Value{ValueType::String, units({' ', 0x3000, '\t', 0})}, false},
      {"NULs only", FakeValueStore::Value{ValueType::String, units({0, 0, 0})}, false},
      {"expand string", FakeValueStore::Value{ValueType::ExpandString, units({'x'})}, true},
      {"multi string of empties", FakeValueStore::Value{ValueType::MultiString, units({0, 0})}, false},
      {"multi string", FakeValueStore::Value{ValueType::MultiString, units({0, 'x', 0, 0})}, true},
      {"dword", FakeValueStore::Value{ValueType::Dword, {1, 0, 0, 0}}, false},
      {"binary", FakeValueStore::Value{ValueType::Binary, units({'x', 0})}, false},
  };
  for (const auto& c : cases) {
    FakeValueStore store;
    if (c.value) store.put_value("Quillorin", *c.value);
    EXPECT_EQ(read_start_with_windows(store), c.want) << c.name;
    // The key must be closed again on each outcome, including a missing value or a wrong type.
    EXPECT_EQ(store.open_handles(), 0) << c.name;
  }
  FakeValueStore missing_key;
  missing_key.set_key_exists(false);
  EXPECT_FALSE(read_start_with_windows(missing_key));
  FakeValueStore other_name;
  // Names are compared with case in this store, so this value is not the one that is asked for.
  other_name.put_value("quillorin", FakeValueStore::Value{ValueType::String, units({'x', 0})});
  EXPECT_FALSE(read_start_with_windows(other_name));
}

TEST(ReadStartWithWindows, GrowsTheBufferWhileTheStoreAsksForMore) {
  // The value is one quote, 2500 letters, one quote and a NUL: 2503 units, or 5006 bytes, well
  // over the first buffer.
  std::vector<std::uint8_t> big = units({'"'});
  for (int i = 0; i < 2500; ++i) big.insert(big.end(), {'a', 0});
  big.insert(big.end(), {'"', 0, 0, 0});
  FakeValueStore store;
  store.put_value("Quillorin", FakeValueStore::Value{ValueType::String, big});
  EXPECT_TRUE(read_start_with_windows(store));
  // The second query uses exactly the size the store reported, 5006, not a doubled guess.
  EXPECT_EQ(store.query_buffer_sizes(), (std::vector<std::size_t>{2048, big.size()}));

  // A value that grows between the calls is asked for again at each new size.
  FakeValueStore racing;
  racing.put_value("Quillorin", FakeValueStore::Value{ValueType::String, big});
  // The sizes run 2048, 5006, 5016: the second buffer is already too small when it is used, so a
  // single retry would not be enough.
  racing.grow_after_more_data_for_testing(10);
  EXPECT_TRUE(read_start_with_windows(racing));
  EXPECT_EQ(racing.query_buffer_sizes(), (std::vector<std::size_t>{2048, big.size(), big.size() + 10}));
}

TEST(WriteStartWithWindows, OnOffAndFailures) {
  auto exe = []() -> core::Result<std::string> { return std::string("/opt/quillorin/quillorin"); };
  FakeValueStore store;
  store.set_key_exists(false);
  // Switching off with nothing there succeeds and creates the key.
  ASSERT_TRUE(write_start_with_windows(store, false, exe));
  EXPECT_TRUE(store.key_exists());
  // The second round switches on what is already on, which must succeed and leave the same value.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(write_start_with_windows(store, true, exe));
    auto v = store.value("Quillorin");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, ValueType::String);
    EXPECT_EQ(v->data, encode_value_text("\"/opt/quillorin/quillorin\""));
    // The path has 24 characters and the quotes add two. With the NUL that makes 27 units, or 54
    // bytes.
    EXPECT_EQ(v->data.size(), 2u * (26 + 1));
  }
  EXPECT_TRUE(read_start_with_windows(store));
  ASSERT_TRUE(write_start_with_windows(store, false, exe));
  EXPECT_FALSE(store.value("Quillorin"));
  // Unlike a failed open or write, a failed delete does not make switching off fail.
  store.fail_delete_for_testing("Access is denied. (os error 5)");
  EXPECT_TRUE(write_start_with_windows(store, false, exe));

  // The key's failure comes first, then the executable path's, then the write's.
  auto no_exe = []() -> core::Result<std::string> { return core::err("No such file or directory (os error 2)"); };
  // Two failures are set up at once, so the error returned shows which step runs first.
  store.fail_open_for_testing("Access is denied. (os error 5)");
  EXPECT_EQ(write_start_with_windows(store, true, no_exe).error(), "Access is denied. (os error 5)");
  store.fail_open_for_testing(std::nullopt);
  EXPECT_EQ(write_start_with_windows(store, true, no_exe).error(), "No such file or directory (os error 2)");
  // The path is resolved before anything is stored, so its failure leaves no value behind.
  EXPECT_FALSE(store.value("Quillorin"));
  store.fail_set_for_testing("Disk full (os error 28)");
  EXPECT_EQ(write_start_with_windows(store, true, exe).error(), "Disk full (os error 28)");
  EXPECT_EQ(store.open_handles(), 0);
}

TEST(XdgAutostart, TheEntryCarriesTheValue) {
  TempDir dir;
  fs::path autostart = dir.path() / "config" / "autostart";
  fs::path entry = autostart / "com.quillorin.app.desktop";
  auto store = platform::xdg::make_autostart_in(autostart);
  auto exe = []() -> core::Result<std::string> { return std::string("/opt/Quillorin App/quillorin"); };

  EXPECT_FALSE(read_start_with_windows(*store));  // no folder yet
  // The autostart folder does not exist yet, so switching on has to create it as well as the
  // entry.
  ASSERT_TRUE(write_start_with_windows(*store, true, exe));
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Quillorin\nExec=\"/opt/Quillorin App/quillorin\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(read_start_with_windows(*store));

  // Reading back needs only the entry and a non-blank Exec line.
  write_file(entry, "[Desktop Entry]\nName=Quillorin\nExec=   \n");
  EXPECT_FALSE(read_start_with_windows(*store));
  write_file(entry, "[Desktop Entry]\nName=Quillorin\n");
  EXPECT_FALSE(read_start_with_windows(*store));
  // An entry the desktop does not start reads as switched off; switching on writes it whole.
  const std::pair<const char*, bool> entries[] = {
      {"[Other]\nExec=x\n[Desktop Entry]\nName=Quillorin\r\nExec = /usr/bin/old\r\n", true},
      {"[Desktop Entry]\nHidden=true\r\nExec = /usr/bin/old\r\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/old\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/old\nX-GNOME-Autostart-enabled = false \n", false},
      {"[Desktop Entry]\nExec=/usr/bin/old\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/old\n[Other]\nHidden=true\n", true},
  };
  // Keys count only inside [Desktop Entry]: Hidden=true under a later group does not switch the
  // entry off. Blanks around '=' and a carriage return at the line end are ignored, so
  // "Hidden=true" followed by CR still reads as true.
  for (const auto& [text, on] : entries) {
    write_file(entry, text);
    EXPECT_EQ(read_start_with_windows(*store), on) << text;
  }
  ASSERT_TRUE(write_start_with_windows(*store, true, exe));
  EXPECT_TRUE(read_start_with_windows(*store));

  ASSERT_TRUE(write_start_with_windows(*store, false, exe));
  EXPECT_FALSE(fs::exists(entry));
  // The entry is already gone, and removing it again is still a success.
  EXPECT_TRUE(write_start_with_windows(*store, false, exe));

  // A file where the folder should be fails switching on with the OS error text.
  auto blocked = platform::xdg::make_autostart_in(dir.path() / "file");
  write_file(dir.path() / "file", "x");
  // The store could be made without error, and the blocked folder shows only when something is
  // written. The check looks for the "(os error " part alone, so it does not depend on which error
  // number comes back.
  auto r = write_start_with_windows(*blocked, true, exe);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(read_start_with_windows(*blocked));

  // The configuration home comes from the environment.
  core::Env env(std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}});
  ASSERT_TRUE(write_start_with_windows(*platform::xdg::make_autostart(env), true, exe));
  EXPECT_TRUE(fs::exists(dir.path() / "cfg" / "autostart" / "com.quillorin.app.desktop"));
}

TEST(XdgAutostart, ExecQuotingRoundTrips) {
  // Exec values are escaped twice. Inside the quotes a backslash goes before each quote, backtick,
  // dollar and backslash, then the desktop file's own string rule doubles each backslash. So $
  // becomes \$ and then \\$, and a backslash followed by a quote ends up as six backslashes and
  // the quote. A percent sign is doubled because a single one starts a field code, and a newline
  // becomes \n.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"/usr/bin/quillorin\"", "\"/usr/bin/quillorin\""},
      {"\"/a b/q\"", "\"/a b/q\""},
      {"\"/x/$HOME/`id`/q\\\"r\"", "\"/x/\\\\$HOME/\\\\`id\\\\`/q\\\\\\\\\\\\\"r\""},
      {"\"/x/100%/q\"", "\"/x/100%%/q\""},
      {"\"/x\ny\"", "\"/x\\ny\""},
  };
  for (const auto& [command, exec] : cases) {
    EXPECT_EQ(platform::xdg::exec_value_from_command(command), exec) << command;
    // Both directions are checked, because a command is stored in one form and read back in the
    // other.
    EXPECT_EQ(platform::xdg::command_from_exec_value(exec), command) << exec;
  }
}

}  // namespace
}  // namespace quillorin::setup
