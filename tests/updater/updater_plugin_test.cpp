// The update plugin through the page bridge (headless application): check, the progress events
// to the calling window, the resource's close, and nothing installed before verification.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/page_bridge.h"
#include "framework/testing/fake_app.h"
#include "platform/curl/curl_http_client.h"
#include "support/app_capability.h"
#include "support/fake_update_feed.h"
#include "updater/plugin.h"

namespace fs = std::filesystem;
using namespace quillorin;
using core::Json;
namespace qt = quillorin::testing;

namespace {

using qt::slurp;

// Wires a real HTTP client and the update plugin to a local feed, with a temporary directory
// standing in for the installation. Tests act as a page would: they send operations through the
// bridge and then look at the replies, the emitted events and the bytes of the executable.
class UpdaterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "updater-plugin-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    dir = mkdtemp(t.data());
    keys = std::make_unique<qt::MinisignTool>(qt::MinisignTool::generate(dir / "keys"));
    exe = dir / "quillorin";
    // A recognisable marker: as long as exe reads "old build", nothing has been installed.
    std::ofstream(exe) << "old build";
    new_build = qt::stamped_build(dir / "builds", "1.5.0");
    // The same bytes go to disk for signing and to the feed for download, so a signature over the
    // file also fits the served artifact.
    std::ofstream(dir / "artifact") << new_build;
    feed.serve("/artifact", {200, new_build});
    framework::WindowConfig bar;
    bar.label = "floating-bar";
    ASSERT_TRUE(app.create_window(bar).ok());
  }
  // Both references to the plugin are dropped before the directory holding its executable and
  // download files is deleted.
  void TearDown() override {
    app.set_updater(nullptr);
    plugin.reset();
    fs::remove_all(dir);
  }

  // Plain concatenation is enough because base64 contains no quotes or backslashes. The version is
  // independent of the artifact, so a test can announce one that does not match the build.
  void serve_feed(const std::string& version, const std::string& signature) {
    feed.serve("/latest.json",
               {200, R"({"version":")" + version + R"(","notes":"Notes","platforms":{"linux-x86_64":{"url":")" +
                         feed.base() + R"(/artifact","signature":")" + signature + R"("}}})"});
  }

  // Kept out of SetUp so that a test can run without the plugin. Tests that use it call it before
  // their first updater operation.
  void install_plugin() {
    ASSERT_TRUE(app.register_plugin(framework::Plugin::Updater).ok());
    plugin = std::make_shared<updater::UpdaterPlugin>(
        updater::UpdaterSettings{
            {feed.base() + "/latest.json"}, qt::base64(keys->public_key_text()), "1.4.3", exe, dir},
        *http);
    app.set_updater(plugin);
  }

  // Sends one framework operation and waits for its reply (answered on the plugin's thread).
  Json op(const std::string& plugin_name, const std::string& name, Json args = Json::object(),
          const std::string& label = "floating-bar") {
    // The reply arrives on another thread, so the result is shared under this mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Json> out;
    Json msg = {{"kind", "op"}, {"plugin", plugin_name}, {"op", name}, {"args", std::move(args)}};
    bridge.handle_message(label, true, msg.dump(), [&](std::string r) {
      // Notifying with the lock held keeps the waiting call, which owns cv, from returning before
      // notify_all has run.
      std::lock_guard lock(mu);
      out = Json::parse(r);
      cv.notify_all();
    });
    // The predicate also covers a reply that came before the wait began. EXPECT is used since
    // ASSERT cannot return from a function with a result.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return out.has_value(); }));
    // After a timeout this is JSON null, which contains neither "ok" nor "err", so the callers'
    // checks fail as well.
    return out.value_or(Json());
  }

  fs::path dir;
  std::unique_ptr<qt::MinisignTool> keys;
  fs::path exe;
  std::string new_build;
  qt::FakeUpdateFeed feed;
  // Declaration order matters from here on: env is used to build http and app, and app to build
  // bridge.
  core::Env env;
  std::shared_ptr<platform::HttpClient> http = platform::curl::make_http_client(env);
  framework::testing::FakeApp app{env, testing_support::with_app_capability()};
  framework::PageBridge bridge{app};
  std::shared_ptr<updater::UpdaterPlugin> plugin;
};

TEST_F(UpdaterPluginTest, ChecksDownloadsWithProgressEventsAndClosesTheHandle) {
  install_plugin();
  serve_feed("1.5.0", qt::base64(keys->sign_release(dir / "artifact", "1.5.0")));
  Json found = op("updater", "check", {{"timeout", 15000}});
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  EXPECT_EQ(found["ok"]["currentVersion"], "1.4.3");
  EXPECT_EQ(found["ok"]["version"], "1.5.0");
  EXPECT_EQ(found["ok"]["body"], "Notes");
  // The handle that later operations use to name this update.
  const auto rid = found["ok"]["rid"].get<std::uint64_t>();

  // Discards earlier events so that the loop below sees those of the download.
  app.take_emits();
  Json done = op("updater", "download_and_install", {{"rid", rid}});
  ASSERT_EQ(done, Json({{"ok", nullptr}})) << done.dump();
  EXPECT_EQ(slurp(exe), new_build);

  std::vector<std::string> events;
  for (const auto& e : app.take_emits()) {
    ASSERT_EQ(e.target, "floating-bar");
    ASSERT_EQ(e.event, framework::kUpdaterProgressEvent);
    EXPECT_EQ(e.payload["rid"], rid);
    events.push_back(e.payload["event"]);
    if (events.back() == "Started") {
      EXPECT_EQ(e.payload["data"]["contentLength"], new_build.size());
    }
    if (events.back() == "Progress") {
      EXPECT_GT(e.payload["data"]["chunkLength"].get<int>(), 0);
    }
  }
  // Started, at least one Progress and Finished. The number of chunks depends on the transfer, so
  // no exact count is expected.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "Started");
  EXPECT_EQ(events.back(), "Finished");

  EXPECT_EQ(op("resources", "close", {{"rid", rid}}), Json({{"ok", nullptr}}));
  // Installing does not need to release the update; after the close none may be held, and the old
  // handle must be refused.
  EXPECT_EQ(plugin->held(), 0u);
  Json gone = op("updater", "download_and_install", {{"rid", rid}});
  ASSERT_TRUE(gone.contains("err"));
}

TEST_F(UpdaterPluginTest, NoUpdateRefusalsAndInstallOnlyAfterAVerifiedDownload) {
  install_plugin();
  serve_feed("1.4.3", qt::base64(keys->sign_release(dir / "artifact", "1.5.0")));
  // The announced version equals the running 1.4.3, so the answer is a successful null rather than
  // an error.
  EXPECT_EQ(op("updater", "check", {{"timeout", 15000}}), Json({{"ok", nullptr}}));

  // Signed by another key: the check already refuses it, with the signature class.
  auto other = qt::MinisignTool::generate(dir / "other");
  serve_feed("1.5.0", qt::base64(other.sign_release(dir / "artifact", "1.5.0")));
  Json foreign = op("updater", "check");
  ASSERT_TRUE(foreign.contains("err")) << foreign.dump();
  EXPECT_NE(foreign["err"].get<std::string>().find("signature"), std::string::npos) << foreign.dump();

  // A tampered artifact: download fails with the signature class; install then has nothing.
  serve_feed("1.5.0", qt::base64(keys->sign_release(dir / "artifact", "1.5.0")));
  std::string tampered = new_build;
  // Flipping one bit keeps the size the same, so a length comparison could not notice the change;
  // the signature has to.
  tampered[tampered.size() / 2] ^= 1;
  feed.serve("/artifact", {200, tampered});
  const auto rid = op("updater", "check")["ok"]["rid"].get<std::uint64_t>();
  // The check alone provides nothing to install.
  Json install_first = op("updater", "install", {{"rid", rid}});
  ASSERT_TRUE(install_first.contains("err"));
  Json refused = op("updater", "download", {{"rid", rid}});
  ASSERT_TRUE(refused.contains("err"));
  EXPECT_NE(refused["err"].get<std::string>().find("signature"), std::string::npos) << refused.dump();
  // A failed download must not leave its bytes behind for a later install.
  EXPECT_TRUE(op("updater", "install", {{"rid", rid}}).contains("err"));
  EXPECT_EQ(slurp(exe), "old build");
  feed.serve("/artifact", {200, new_build});

  // The two halves with a good signature.
  serve_feed("1.5.0", qt::base64(keys->sign_release(dir / "artifact", "1.5.0")));
  const auto good = op("updater", "check")["ok"]["rid"].get<std::uint64_t>();
  EXPECT_EQ(op("updater", "download", {{"rid", good}}), Json({{"ok", nullptr}}));
  // Downloading leaves the executable alone; the install that follows replaces it.
  EXPECT_EQ(slurp(exe), "old build");
  EXPECT_EQ(op("updater", "install", {{"rid", good}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(slurp(exe), new_build);

  // A negative number must be answered with an error, like any other unusable handle.
  EXPECT_TRUE(op("updater", "download", {{"rid", -1}}).contains("err"));
  EXPECT_TRUE(op("updater", "check", {}, "some-other-window").contains("err"));  // no grant there
}

TEST_F(UpdaterPluginTest, ClosingTheUpdateCancelsItsStalledDownloadAndRemovesThePartialFile) {
  install_plugin();
  serve_feed("1.5.0", qt::base64(keys->sign_release(dir / "artifact", "1.5.0")));
  feed.serve("/artifact", {200, new_build, false, std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1000});
  const auto rid = op("updater", "check")["ok"]["rid"].get<std::uint64_t>();
  app.take_emits();
  Json done;
  // op blocks until the reply arrives, so the download runs on its own thread while this one
  // closes the handle.
  std::thread install([&] { done = op("updater", "download_and_install", {{"rid", rid}}); });
  // Under way: the first bytes have arrived (the Progress event), then nothing more comes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool progressing = false;
  while (!progressing && std::chrono::steady_clock::now() < until) {
    // Each take_emits call removes the events it returns, so the flag has to remember a Progress
    // seen in an earlier round.
    for (const auto& e : app.take_emits()) progressing = progressing || e.payload["event"] == "Progress";
    if (!progressing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(progressing);
  EXPECT_EQ(op("resources", "close", {{"rid", rid}}), Json({{"ok", nullptr}}));
  // The join comes before done is read, since the other thread writes it.
  install.join();
  EXPECT_EQ(done, Json({{"err", updater::kDownloadCancelledText}})) << done.dump();
  EXPECT_EQ(slurp(exe), "old build");
  // dir is also the directory given to the plugin's settings, so a leftover partial download would
  // show up here.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().rfind("quillorin-update-", 0), std::string::npos) << e.path();
}

// install_plugin is deliberately not called. The window has the same capability as in the other
// tests, so the error concerns the absent plugin, not a missing grant.
TEST_F(UpdaterPluginTest, WithoutThePluginTheOperationsFail) {
  Json r = op("updater", "check");
  ASSERT_TRUE(r.contains("err"));
  EXPECT_EQ(r["err"], "the updater plugin is not available");
}

}  // namespace
