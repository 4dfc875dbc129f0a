#pragma once
// The update plugin's work without any toolkit: reading the feed, choosing a strictly newer
// version, downloading the artifact within a bound, verifying its signature, installing it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/http_client.h"
#include "updater/minisign.h"

namespace quillorin::updater {

/// The platform entry this build takes from the feed.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxArtifactBytes = 512ull * 1024 * 1024;
/// An artifact download ends when no byte of it arrives for this long, or when fewer than
/// kDownloadFloorRate bytes a second arrive over one such span.
inline constexpr std::chrono::milliseconds kDownloadStallLimit{30'000};
inline constexpr std::uint64_t kDownloadFloorRate = 1024;
/// What every download error says when the download was cancelled (Close, shutting down).
inline constexpr std::string_view kDownloadCancelledText = "network error: the download was cancelled";

/// An update offered by the feed, newer than the running build.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  /// Release notes; nullopt when the feed gives none.
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

/// What the feed says, read strictly: "version" (a semantic version), optional "notes" and
/// "pub_date" (text), and "platforms" holding an object per platform with "url" and "signature".
struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  /// The entry for kPlatformKey.
  std::string url;
  std::string signature;
};
/// Errors contain "manifest" (the class the pages show for a bad feed).
core::Result<Feed> parse_feed(std::string_view text);

/// HTTPS, or plain HTTP to the loopback interface only (127.0.0.1, [::1], localhost), judged on
/// the host the address really names (user information before "@" is no host).
bool is_allowed_update_url(std::string_view url);

/// What a release's signature vouches for, from its trusted comment: blank-separated
/// "key:value" fields of which "version" and "platform" appear once each (others, such as
/// "timestamp", are left alone).
struct SignedRelease {
  std::string version;
  std::string platform;
};
/// Errors contain "signature".
core::Result<SignedRelease> parse_release_comment(std::string_view comment);

/// Progress of one download: Started (content length when the server gave one), then Progress
/// per chunk, then Finished once the artifact is downloaded and verified.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind = Kind::Started;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
};
using DownloadEvents = std::function<void(const DownloadEvent&)>;

/// The pages' progress bar value after one event: Started resets to 0; Progress gives
/// max(1, min(95, round(downloaded / total * 100))) with a total, else min(95, previous + 2);
/// Finished gives max(previous, 96).
struct ProgressState {
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  int percent = 0;
  void apply(const DownloadEvent& event);
};

/// A private directory (0700) removed with everything in it. It is held open, and locked
/// (flock) for as long as it lives, so that no other start removes a download under way; its
/// files are made through that descriptor.
class TempDir {
 public:
  /// Inside `parent`, or the system's temporary directory when empty. A parent that another
  /// user may change (one that user owns, or one others may write without the sticky bit) is
  /// refused: such a user could put a folder of their own in this one's place.
  static core::Result<TempDir> make(const std::filesystem::path& parent);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  TempDir(std::filesystem::path p, core::UniqueFd fd) : path_(std::move(p)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  core::UniqueFd fd_;
};

/// A file in a TempDir, open for reading and writing: every later use reads this descriptor,
/// never the name again. Its name is removed when this object goes (unless released).
class TempFile {
 public:
  TempFile(const TempDir& dir, std::string name, core::UniqueFd fd)
      : dir_(&dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept
      : dir_(std::exchange(other.dir_, nullptr)), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  std::filesystem::path path() const { return dir_ ? dir_->path() / name_ : std::filesystem::path(); }
  int fd() const { return fd_.get(); }
  /// Keeps the name (the directory removes it) and hands over the descriptor.
  core::UniqueFd release() {
    dir_ = nullptr;
    return std::move(fd_);
  }

 private:
  const TempDir* dir_ = nullptr;
  std::string name_;
  core::UniqueFd fd_;
};

/// GETs `url` into a new 0600 file in `dir` of at most `max_bytes` (a longer reply, or a
/// Content-Length above it, is refused and the file removed). A redirect is followed only to an
/// address is_allowed_update_url accepts. `cancelled`, when set, is polled while it runs: true
/// ends it with kDownloadCancelledText. Errors name the class "network" (or "timeout").
core::Result<TempFile> download_to_file(platform::HttpClient& http, const std::string& url, const TempDir& dir,
                                        std::uint64_t max_bytes, platform::HttpLimits limits,
                                        const DownloadEvents& events, const std::function<bool()>& cancelled = {});

/// Replaces the executable at `target` with the regular file open at `artifact` (read by
/// position from its start): it is copied beside the target (mode 0755, flushed), the old file
/// is kept as previous_path(target) and the copy renamed over the target. The running process
/// keeps its own image.
core::Result<void> install_executable(int artifact, const std::filesystem::path& target);
/// "<target>.previous".
std::filesystem::path previous_path(const std::filesystem::path& target);
/// Called by the new build once it runs: removes the kept previous executable, if any.
void remove_previous(const std::filesystem::path& target);
/// Called once at start by the instance that holds the lock: removes what an interrupted update
/// left behind, the staged copies beside `target` and this user's download directories in
/// `download_dir` (the system's temporary directory when empty). What another instance still
/// holds locked (a download or a copy being written) stays.
void remove_stale_update_files(const std::filesystem::path& target, const std::filesystem::path& download_dir);

/// Where this user's downloads go: the temporary folder ($TMPDIR, else /tmp) when no other user
/// may change it, else the runtime folder ($XDG_RUNTIME_DIR), else the cache folder
/// ($XDG_CACHE_HOME, else ~/.cache). An error (naming the refused temporary folder) when none
/// is safe.
core::Result<std::filesystem::path> choose_download_dir(const core::Env& env);

/// An artifact whose signature verified, in its private directory until installed or dropped;
/// `fd` is the descriptor it was written to and verified through.
struct VerifiedArtifact {
  UpdateInfo update;
  TempDir dir;
  std::filesystem::path file;
  core::UniqueFd fd;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  /// The running version (the manifest's).
  std::string current_version;
  /// The executable that an installation replaces.
  std::filesystem::path executable;
  /// Where downloads go (a private temporary directory); empty for the system's.
  std::filesystem::path download_dir;
  /// The slow-download bounds: kDownloadStallLimit and kDownloadFloorRate unless a test says.
  std::chrono::milliseconds stall_limit = kDownloadStallLimit;
  std::uint64_t floor_rate = kDownloadFloorRate;
};

/// Checks the feed and installs its update. Threads: every call blocks its thread (network);
/// callers run it off the UI thread. One object may serve calls from several threads.
class Updater {
 public:
  Updater(UpdaterSettings settings, platform::HttpClient& http) : settings_(std::move(settings)), http_(http) {}

  /// Tries the endpoints in order until one gives a valid feed, all within `limit` (one deadline
  /// for the whole check). nullopt when the feed's version is not strictly above the running
  /// one. An offered update's signature must vouch for the feed's version and this platform.
  /// When every endpoint fails, the error is the first one that is not "404 Not Found".
  core::Result<std::optional<UpdateInfo>> check(std::chrono::milliseconds limit) const;
  /// Downloads the artifact, verifies its signature and only then installs it. `limit` bounds
  /// the download when set; `cancel`, when set, ends it once true.
  core::Result<void> download_and_install(const UpdateInfo& update, const DownloadEvents& events,
                                          std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                          const std::atomic<bool>* cancel = nullptr) const;
  /// The first half: download and verify, the signed version and platform included (Finished
  /// comes once the signature holds).
  core::Result<VerifiedArtifact> download(const UpdateInfo& update, const DownloadEvents& events,
                                          std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                          const std::atomic<bool>* cancel = nullptr) const;
  /// The second half: replaces the executable with a verified artifact, once the version the
  /// new build carries in its own file is the signed one.
  core::Result<void> install(const VerifiedArtifact& artifact) const;
  /// Ends downloads under way (they fail) and refuses new ones; for shutting down.
  void stop() { stopping_ = true; }

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  platform::HttpClient& http_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quillorin::updater
