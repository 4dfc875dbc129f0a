// The real protector across sessions with and without a Secret Service (the stand-in on a
// private session bus, see tests/support/with_session_bus.sh) sharing one application folder.

#include <gtest/gtest.h>

#include "config/protected_value.h"
#include "config/test_support.h"
#include "core/env.h"
#include "platform/sodium/sodium_protector.h"

namespace quillorin::config {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class ProtectorAcrossSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_env_.get("DBUS_SESSION_BUS_ADDRESS").empty()) GTEST_SKIP() << "needs with_session_bus.sh";
  }
  // One run of the application: with the session bus, or as a session without one.
  std::shared_ptr<platform::Protector> run(bool with_bus) {
    return platform::sodium::make_protector(with_bus ? bus_env_ : no_bus_env_, dir_.path() / "app",
                                            [this](std::string_view m) { warns_.emplace_back(m); });
  }
  std::string seal(platform::Protector& p, std::string_view text) {
    auto sealed = protect_key_value(p, text);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed.value_or("");
  }
  std::string open(platform::Protector& p, std::string_view stored) {
    return unprotect_key_value(p, stored).value_or("<cannot open>");
  }
  fs::path key_file() const { return dir_.path() / "app" / "protector.key"; }

  core::Env bus_env_ = core::Env::from_process();
  core::Env no_bus_env_;
  TempDir dir_;
  std::vector<std::string> warns_;
};

TEST_F(ProtectorAcrossSessions, OneUserKeepsOneKey) {
  // The stand-in starts empty for this process: this is the only test that uses it.
  // A first run without a bus keeps its key in the file.
  std::string first = seal(*run(false), "endpoint-token");
  ASSERT_TRUE(fs::exists(key_file()));

  // The Secret Service answers and holds no key: the file's key moves there.
  auto with_bus = run(true);
  EXPECT_EQ(open(*with_bus, first), "endpoint-token");
  EXPECT_FALSE(fs::exists(key_file()));
  ASSERT_FALSE(warns_.empty());
  EXPECT_EQ(warns_.back(), "protector_key_moved from=" + key_file().string() + " to=secret_service");
  std::string second = seal(*with_bus, "deepgram-key");

  // A session without a bus cannot reach that key; it makes a file of its own.
  auto no_bus = run(false);
  EXPECT_EQ(open(*no_bus, second), "<cannot open>");
  std::string third = seal(*no_bus, "typed-without-bus");
  ASSERT_TRUE(fs::exists(key_file()));

  // With the Secret Service again, everything opens; new seals use the service's key.
  auto again = run(true);
  EXPECT_EQ(open(*again, first), "endpoint-token");
  EXPECT_EQ(open(*again, second), "deepgram-key");
  EXPECT_EQ(open(*again, third), "typed-without-bus");
  EXPECT_EQ(open(*with_bus, seal(*again, "sealed-later")), "sealed-later");
  EXPECT_TRUE(fs::exists(key_file()));  // still needed for what it sealed
}

}  // namespace
}  // namespace quillorin::config
