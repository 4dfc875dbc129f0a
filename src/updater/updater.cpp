#include "updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/fs.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "updater/version.h"

namespace quillorin::updater {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kBadFeed = "update manifest invalid: ";

core::Error feed_error(std::string_view what) { return core::err(std::string(kBadFeed) + std::string(what)); }

core::Result<std::optional<std::string>> optional_text(const core::JsonRecord& rec, const std::string& key) {
  auto m = rec.member(key);
  if (!m) return core::err(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>{};
  if (!(*m)->is_string()) return core::json_invalid_type(**m, "a string");
  return std::optional<std::string>((*m)->get<std::string>());
}

core::Result<std::string> required_text(const core::JsonRecord& rec, const std::string& key) {
  auto m = rec.required(key);
  if (!m) return core::err(m.error());
  if (!(*m)->is_string()) return core::json_invalid_type(**m, "a string");
  return (*m)->get<std::string>();
}

// Feed data in error texts: at most `max` bytes, never ending inside a UTF-8 sequence.
std::string clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// Loopback hosts may speak plain HTTP: the test feed runs there.
bool loopback_http(std::string_view rest) {
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.rfind(host, 0) != 0) continue;
    std::string_view after = rest.substr(host.size());
    if (after.empty() || after[0] == '/' || after[0] == ':' || after[0] == '?') return true;
  }
  return false;
}

platform::HttpLimits limits_within(milliseconds remaining) {
  platform::HttpLimits l;
  l.connect = std::min(l.connect, remaining);
  l.head = remaining;
  l.body = remaining;
  return l;
}

}  // namespace

core::Result<TempDir> TempDir::make(const fs::path& parent) {
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return core::err("install failed: no temporary directory: " + ec.message());
  std::string templ = (base / "quillorin-update-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return core::err("install failed: temporary directory: " + errno_text(errno));
  return TempDir(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

core::Result<Feed> parse_feed(std::string_view text) {
  auto doc = core::read_strict_json(text);
  if (!doc) return feed_error(doc.error());
  core::JsonRecord root(*doc, doc->root, {}, "feed");
  if (auto r = root.check_object(); !r) return feed_error(r.error());
  Feed feed;
  auto version = required_text(root, "version");
  if (!version) return feed_error(version.error());
  if (!parse_semver(*version)) return feed_error("the version is not a semantic version");
  feed.version = *version;
  auto notes = optional_text(root, "notes");
  if (!notes) return feed_error(notes.error());
  feed.notes = *notes;
  auto date = optional_text(root, "pub_date");
  if (!date) return feed_error(date.error());
  feed.pub_date = *date;
  auto platforms = root.required("platforms");
  if (!platforms) return feed_error(platforms.error());
  core::JsonRecord plats(*doc, **platforms, root.child("platforms"), "platforms");
  if (auto r = plats.check_object(); !r) return feed_error(r.error());
  auto entry = plats.member(std::string(kPlatformKey));
  if (!entry) return feed_error(entry.error());
  if (*entry == nullptr) return feed_error("no entry for " + std::string(kPlatformKey));
  core::JsonRecord platform(*doc, **entry, plats.child(std::string(kPlatformKey)), "platform");
  if (auto r = platform.check_object(); !r) return feed_error(r.error());
  auto url = required_text(platform, "url");
  if (!url) return feed_error(url.error());
  auto sig = required_text(platform, "signature");
  if (!sig) return feed_error(sig.error());
  if (!is_allowed_update_url(*url)) return feed_error("the artifact address is not HTTPS");
  if (core::trim(*sig).empty()) return feed_error("the artifact has an empty signature");
  feed.url = *url;
  feed.signature = *sig;
  return feed;
}

bool is_allowed_update_url(std::string_view url) {
  const std::string lower = core::ascii_lower(url);
  if (lower.rfind("https://", 0) == 0) return lower.size() > 8;
  if (lower.rfind("http://", 0) == 0) return loopback_http(std::string_view(lower).substr(7));
  return false;
}

void ProgressState::apply(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      total = event.content_length.value_or(0);
      downloaded = 0;
      percent = 0;
      break;
    case DownloadEvent::Kind::Progress:
      downloaded += event.chunk_length;
      if (total > 0) {
        const double p = std::round(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
        percent = std::max(1, static_cast<int>(std::min(95.0, p)));
      } else {
        percent = std::min(95, percent + 2);
      }
      break;
    case DownloadEvent::Kind::Finished: percent = std::max(percent, 96); break;
  }
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    TempFile gone(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

core::Result<TempFile> download_to_file(platform::HttpClient& http, const std::string& url, const fs::path& dir,
                                        std::uint64_t max_bytes, platform::HttpLimits limits,
                                        const DownloadEvents& events, const std::atomic<bool>* stop) {
  std::string templ = (dir / ".download-XXXXXX").string();
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return core::err("network error: the download file cannot be created: " + errno_text(errno));
  TempFile file{fs::path(templ)};
  struct Sink {
    int fd;
    std::uint64_t written = 0;
    bool started = false;
    std::optional<std::string> refusal;
  } st{fd, 0, false, std::nullopt};

  platform::HttpRequest req;
  req.url = url;
  req.limits = limits;
  // The receiver below refuses past the bound with its own text; the client's bound only backs it.
  req.limits.max_body = static_cast<std::size_t>(max_bytes) + 1;
  const std::string bound = std::to_string(max_bytes);
  req.body_sink = [&](const platform::HttpResponse& head, std::string_view chunk) {
    if (stop != nullptr && stop->load()) {
      st.refusal = "network error: the download was cancelled";
      return false;
    }
    if (head.status != 200) {
      st.refusal = "network error: the server answered HTTP " + platform::http_status_text(head.status);
      return false;
    }
    if (!st.started) {
      st.started = true;
      std::optional<std::uint64_t> length;
      if (auto cl = head.header("content-length")) {
        std::uint64_t v = 0;
        bool digits = !cl->empty() && cl->size() < 20;
        for (char c : *cl) digits = digits && c >= '0' && c <= '9', v = v * 10 + static_cast<unsigned>(c - '0');
        if (digits) length = v;
      }
      if (length && *length > max_bytes) {
        st.refusal = "network error: the download is larger than " + bound + " bytes";
        return false;
      }
      if (events) events({DownloadEvent::Kind::Started, length, 0});
    }
    if (st.written + chunk.size() > max_bytes) {
      st.refusal = "network error: the download is larger than " + bound + " bytes";
      return false;
    }
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(st.fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        st.refusal = "network error: the download cannot be written: " + errno_text(errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    st.written += chunk.size();
    if (events) events({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
    return true;
  };
  platform::HttpOutcome out = http.send(req);
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (st.refusal) return core::err(*st.refusal);
  if (out.error) {
    const auto& e = *out.error;
    return core::err((e.timed_out ? "" : "network error: ") + e.text);
  }
  if (!out.response || out.response->status != 200)
    return core::err("network error: the server answered HTTP " +
                     platform::http_status_text(out.response ? out.response->status : 0));
  if (!synced) return core::err("network error: the download cannot be written: " + errno_text(errno));
  if (!st.started && events) events({DownloadEvent::Kind::Started, std::uint64_t{0}, 0});
  return file;
}

fs::path previous_path(const fs::path& target) { return fs::path(target.string() + ".previous"); }

void remove_previous(const fs::path& target) {
  std::error_code ec;
  fs::remove(previous_path(target), ec);
}

core::Result<void> install_executable(const fs::path& artifact, const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string templ = (dir / ("." + target.filename().string() + ".new-XXXXXX")).string();
  const int out = mkostemp(templ.data(), O_CLOEXEC);
  if (out < 0) return core::err("install failed: " + errno_text(errno));
  TempFile staged{fs::path(templ)};
  const int in = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int e = errno;
    ::close(out);
    return core::err("install failed: " + errno_text(e));
  }
  char buf[1 << 16];
  bool ok = true;
  int err = 0;
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false, err = errno;
    if (n <= 0) break;
    for (ssize_t off = 0; ok && off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false, err = errno;
      else
        off += w;
    }
  }
  ::close(in);
  if (ok && ::fchmod(out, 0755) != 0) ok = false, err = errno;
  if (ok && ::fsync(out) != 0) ok = false, err = errno;
  ::close(out);
  if (!ok) return core::err("install failed: " + errno_text(err));

  // The old executable stays reachable until the new build has started and removed it.
  const fs::path prev = previous_path(target);
  std::error_code ec;
  fs::remove(prev, ec);
  if (::link(target.c_str(), prev.c_str()) != 0 && errno != ENOENT)
    return core::err("install failed: the running build cannot be kept: " + errno_text(errno));
  if (::rename(staged.path().c_str(), target.c_str()) != 0) {
    const int e = errno;
    fs::remove(prev, ec);
    return core::err("install failed: " + errno_text(e));
  }
  staged.release();
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return core::ok();
}

core::Result<std::optional<UpdateInfo>> Updater::check(milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  if (settings_.endpoints.empty()) return core::err("update manifest: no endpoints are configured");
  std::optional<core::Error> last;
  for (const std::string& endpoint : settings_.endpoints) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining <= milliseconds(0)) {
      last = core::err("update check timeout: no feed answered within " + std::to_string(limit.count()) + " ms");
      break;
    }
    if (!is_allowed_update_url(endpoint)) {
      last = core::err("update manifest address is not HTTPS: " + clip(endpoint, 200));
      continue;
    }
    auto dir = TempDir::make(settings_.download_dir);
    if (!dir) return core::err(dir.error());
    auto file = download_to_file(http_, endpoint, dir->path(), kMaxFeedBytes, limits_within(remaining), {});
    if (!file) {
      std::string text = file.error();
      if (text.find("larger than") != std::string::npos) text = "update manifest (latest.json) " + text;
      last = core::err(text);
      continue;
    }
    auto bytes = core::read_file_bytes(file->path());
    if (!bytes) {
      last = core::err("update manifest (latest.json) cannot be read: " + bytes.error());
      continue;
    }
    auto feed = parse_feed(*bytes);
    if (!feed) {
      last = core::err(feed.error());
      continue;
    }
    if (!is_newer(feed->version, settings_.current_version)) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>(
        UpdateInfo{settings_.current_version, feed->version, feed->notes, feed->pub_date, feed->url, feed->signature});
  }
  return *last;
}

core::Result<VerifiedArtifact> Updater::download(const UpdateInfo& update, const DownloadEvents& events,
                                                 std::optional<milliseconds> limit) const {
  // Whatever the caller hands in, only a strictly newer, HTTPS-served, signed build goes in.
  if (!is_newer(update.version, settings_.current_version))
    return core::err("update manifest offers " + clip(update.version, 64) + ", not newer than " +
                     settings_.current_version);
  if (!is_allowed_update_url(update.url)) return feed_error("the artifact address is not HTTPS");
  if (stopping_) return core::err("network error: the download was cancelled");
  auto key = parse_minisign_key(settings_.pubkey);
  if (!key) return core::err(key.error());
  auto dir = TempDir::make(settings_.download_dir);
  if (!dir) return core::err(dir.error());
  platform::HttpLimits limits;
  limits.body = std::chrono::minutes(30);
  if (limit) limits = limits_within(*limit);
  auto file = download_to_file(http_, update.url, dir->path(), kMaxArtifactBytes, limits, events, &stopping_);
  if (!file) return core::err(file.error());
  if (auto v = verify_minisign_file(file->path(), update.signature, *key); !v) return core::err(v.error());
  fs::path path = file->path();
  file->release();  // the directory owns it now
  if (events) events({DownloadEvent::Kind::Finished, std::nullopt, 0});
  return VerifiedArtifact{update, std::move(*dir), path};
}

core::Result<void> Updater::install(const VerifiedArtifact& artifact) const {
  return install_executable(artifact.file, settings_.executable);
}

core::Result<void> Updater::download_and_install(const UpdateInfo& update, const DownloadEvents& events,
                                                 std::optional<milliseconds> limit) const {
  auto artifact = download(update, events, limit);
  if (!artifact) return core::err(artifact.error());
  return install(*artifact);
}

}  // namespace quillorin::updater
