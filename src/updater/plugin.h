#pragma once
// The update plugin as the framework's bridge sees it: checks and installations on threads of
// their own, the updates found kept by resource id until the page closes them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/plugins.h"
#include "updater/updater.h"

namespace quillorin::updater {

/// Threads: every member may be called from any thread; each operation runs on a thread of its
/// own and answers there. Destruction stops downloads under way and waits for the threads.
class UpdaterPlugin : public framework::UpdaterBackend {
 public:
  /// `http` must outlive the plugin.
  UpdaterPlugin(UpdaterSettings settings, platform::HttpClient& http);
  ~UpdaterPlugin() override;

  void check(std::chrono::milliseconds limit, std::function<void(core::Result<core::Json>)> done) override;
  void download(std::uint64_t rid, Progress progress, std::function<void(core::Result<void>)> done) override;
  void install(std::uint64_t rid, std::function<void(core::Result<void>)> done) override;
  void download_and_install(std::uint64_t rid, Progress progress,
                            std::function<void(core::Result<void>)> done) override;
  /// Also cancels a download of that update under way (it fails, its partial file removed).
  void close(std::uint64_t rid) override;

  /// How many updates are held (tests).
  std::size_t held() const;

 private:
  struct Entry {
    UpdateInfo info;
    std::shared_ptr<VerifiedArtifact> verified;
    bool busy = false;
    /// Set by close(): a download under way for this update ends.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  };
  struct Begun {
    UpdateInfo info;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  void start(std::function<void()> work);
  core::Result<Begun> begin(std::uint64_t rid);
  void end(std::uint64_t rid, std::shared_ptr<VerifiedArtifact> verified, bool keep);

  Updater updater_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_rid_ = 1;
  std::vector<std::thread> threads_;
};

/// The page's form of a progress event.
core::Json progress_json(const DownloadEvent& event);

}  // namespace quillorin::updater
