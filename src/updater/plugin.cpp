/*
 * Runs update checks, downloads and installations on threads and answers through callbacks. A
 * check that finds an update stores it under a fresh id, and later calls look it up by that id.
 * For downloads, begin() marks the entry busy and hands out copies, the network work runs without
 * the lock, and end() clears the mark and may store the verified artifact that install() needs.
 * mu_ guards the entries, the id counter and the thread list.
 */
#include "updater/plugin.h"

#include "core/thread_name.h"

namespace quillorin::updater {
namespace {

constexpr std::string_view kUnknownUpdate = "update manifest: the update is no longer available";
constexpr std::string_view kBusyUpdate = "the update is already being installed";

// Each download event to the page's progress callback, as the JSON the page reads.
DownloadEvents page_events(const UpdaterPlugin::Progress& progress) {
  // Holds a reference, so progress must outlive the returned callback; the callers keep it in the
  // closure of the running thread.
  return [&progress](const DownloadEvent& e) {
    if (progress) progress(progress_json(e));
  };
}

}  // namespace

core::Json progress_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return {{"event", "Started"},
              {"data",
               {{"contentLength", event.content_length ? core::Json(*event.content_length) : core::Json(nullptr)}}}};
    case DownloadEvent::Kind::Progress: return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished: break;
  }
  return {{"event", "Finished"}};
}

UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings, platform::HttpClient& http)
    : updater_(std::move(settings), http) {}

UpdaterPlugin::~UpdaterPlugin() {
  // Stop first, or the joins would wait for running downloads to end by themselves. The list is
  // swapped out because the threads take mu_ in begin() and end(): joining with the lock held
  // would deadlock.
  updater_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void UpdaterPlugin::start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([work = std::move(work)] {
    core::name_this_thread("q-updater");
    work();
  });
}

void UpdaterPlugin::check(std::chrono::milliseconds limit, std::function<void(core::Result<core::Json>)> done) {
  start([this, limit, done = std::move(done)] {
    auto found = updater_.check(limit);
    if (!found) return done(core::err(found.error()));
    if (!found->has_value()) return done(core::Json(nullptr));
    const UpdateInfo& info = **found;
    std::uint64_t rid = 0;
    {
      std::lock_guard lock(mu_);
      // Ids count up from 1 and are not reused, so a closed id cannot come to mean another update;
      // two checks finding the same version give two entries.
      rid = next_rid_++;
      entries_[rid] = Entry{info, nullptr, false};
    }
    done(core::Json{{"rid", rid},
                    {"currentVersion", info.current_version},
                    {"version", info.version},
                    {"body", info.notes ? core::Json(*info.notes) : core::Json(nullptr)},
                    {"date", info.pub_date ? core::Json(*info.pub_date) : core::Json(nullptr)}});
  });
}

// Test and mark happen under one lock, so two downloads of one id cannot both start. A success
// needs a matching end(); after a failure end() must not be called, as it would clear the mark of
// the operation that holds it.
core::Result<UpdaterPlugin::Begun> UpdaterPlugin::begin(std::uint64_t rid) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return core::err(std::string(kUnknownUpdate));
  if (it->second.busy) return core::err(std::string(kBusyUpdate));
  it->second.busy = true;
  return Begun{it->second.info, it->second.cancel};
}

// After close() the entry is gone and the artifact is dropped here. With keep false an artifact
// from an earlier download stays, so a failed retry does not lose it.
void UpdaterPlugin::end(std::uint64_t rid, std::shared_ptr<VerifiedArtifact> verified, bool keep) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return;
  it->second.busy = false;
  if (keep) it->second.verified = std::move(verified);
}

void UpdaterPlugin::download(std::uint64_t rid, Progress progress, std::function<void(core::Result<void>)> done) {
  start([this, rid, progress = std::move(progress), done = std::move(done)] {
    auto begun = begin(rid);
    if (!begun) return done(core::err(begun.error()));
    auto artifact = updater_.download(begun->info, page_events(progress), std::nullopt, begun->cancel.get());
    if (!artifact) {
      end(rid, nullptr, false);
      return done(core::err(artifact.error()));
    }
    // The mark is cleared before done runs, so an install() sent in answer is not refused as busy.
    end(rid, std::make_shared<VerifiedArtifact>(std::move(*artifact)), true);
    done(core::ok());
  });
}

void UpdaterPlugin::install(std::uint64_t rid, std::function<void(core::Result<void>)> done) {
  start([this, rid, done = std::move(done)] {
    std::shared_ptr<VerifiedArtifact> verified;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(rid);
      if (it == entries_.end()) return done(core::err(std::string(kUnknownUpdate)));
      if (it->second.busy) return done(core::err(std::string(kBusyUpdate)));
      // The shared copy keeps the artifact and its file alive if close() erases the entry during
      // the installation.
      verified = it->second.verified;
    }
    // Nothing unverified is ever installed: install() needs a finished download().
    if (!verified) return done(core::err("install refused: the update has not been downloaded and verified"));
    done(updater_.install(*verified));
  });
}

void UpdaterPlugin::download_and_install(std::uint64_t rid, Progress progress,
                                         std::function<void(core::Result<void>)> done) {
  start([this, rid, progress = std::move(progress), done = std::move(done)] {
    auto begun = begin(rid);
    if (!begun) return done(core::err(begun.error()));
    auto r = updater_.download_and_install(begun->info, page_events(progress), std::nullopt, begun->cancel.get());
    end(rid, nullptr, false);
    done(r);
  });
}

void UpdaterPlugin::close(std::uint64_t rid) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return;
  // The running download holds its own pointer to this flag, so it still sees the change after the
  // entry is erased.
  it->second.cancel->store(true);
  entries_.erase(it);
}

std::size_t UpdaterPlugin::held() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quillorin::updater
