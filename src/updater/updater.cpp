/*
 * Finds a newer release, downloads it, verifies it and swaps it in for the installed executable.
 * check() asks the configured endpoints in order and returns an offer whose signed comment fits
 * it; download() fetches that offer into a locked private directory and verifies it through the
 * descriptor it was written to; install() reads the build's version from the same descriptor and
 * copies the bytes beside the target before renaming. install() does not check the signature
 * again, so its artifact must come from download(). Temporary files and directories belong to
 * objects whose destructors remove them, so early returns clean up.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "updater/build_version.h"
#include "updater/version.h"

namespace quillorin::updater {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kBadFeed = "update manifest invalid: ";

core::Error feed_error(std::string_view what) { return core::err(std::string(kBadFeed) + std::string(what)); }

// A missing member and an explicit null both give an empty optional; another type is an error, so
// a number in an optional field rejects the feed instead of being dropped.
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
  // s[end] is the first byte cut off. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back: with max 2, the bytes 61 C3 A9 are cut to 61 plus the dots.
  // The dots come on top of max.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// What an installation stages beside the executable, and the download directories: a name
// prefix followed by the six characters mkstemp and mkdtemp fill in.
std::string staged_prefix(const fs::path& target) { return "." + target.filename().string() + ".new-"; }
constexpr std::string_view kDownloadDirPrefix = "quillorin-update-";

bool is_temporary_name(const std::string& name, std::string_view prefix) {
  // Length and prefix both have to fit, so a longer name that merely starts alike is left alone:
  // for an executable named app, .app.new-a1B2c3 matches and .app.new-a1B2c3d does not.
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

// Loopback hosts may speak plain HTTP: the test feed runs there.
bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || core::ascii_iequals(host, "localhost");
}

bool allowed(const platform::HttpUrl& url) { return url.scheme == "https" || is_loopback_host(url.host); }

// Every phase within `remaining`, and the whole exchange too.
platform::HttpLimits limits_within(milliseconds remaining) {
  platform::HttpLimits l;
  l.connect = std::min(l.connect, remaining);
  l.head = remaining;
  l.body = remaining;
  l.total = remaining;
  return l;
}

// A 404 from one endpoint says less than what went wrong at another.
bool is_not_found(const std::string& error) { return error.find("HTTP 404") != std::string::npos; }

core::Error signed_mismatch(std::string_view what, std::string_view signed_value, std::string_view expected) {
  return core::err("signature verification failed: the update is signed for " + std::string(what) + " " +
                   platform::peer_text(signed_value, 64) + ", not " + platform::peer_text(expected, 64));
}

// The signed release must be the offered version, for this platform, newer than the running one.
core::Result<void> check_release(const std::string& comment, const UpdateInfo& update) {
  // The comment must already have passed the global signature check; this judges what it says.
  // Versions are compared as text, so the signed one has to match the offer to the letter, and the
  // order check then keeps out a genuine but older build.
  auto release = parse_release_comment(comment);
  if (!release) return core::err(release.error());
  if (release->platform != kPlatformKey) return signed_mismatch("platform", release->platform, kPlatformKey);
  if (release->version != update.version) return signed_mismatch("version", release->version, update.version);
  if (!is_newer(release->version, update.current_version))
    return signed_mismatch("version", release->version, "a version newer than " + update.current_version);
  return core::ok();
}

// A folder that another user may change is no place for a download: they could move this
// user's private folder away and put one of their own in its place. Owned by this user or root,
// and written by no one else unless the sticky bit keeps each user to their own entries.
core::Result<void> check_download_base(const fs::path& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0)
    return core::err("install failed: the download folder " + clip(base.string(), 200) +
                     " cannot be used: " + errno_text(errno));
  // stat follows links, so the folder a link leads to is what gets judged. Root's /tmp with mode
  // 1777 passes by its sticky bit; the same folder at 0777 is refused, and so is one of this
  // user's at 0775.
  const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool shared_ok = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
  if (!S_ISDIR(st.st_mode) || !owner_ok || !shared_ok)
    return core::err("install failed: the download folder " + clip(base.string(), 200) +
                     " may be changed by other users");
  return core::ok();
}

// A new 0600 file in the directory open at `dir`, made through that descriptor.
core::Result<std::pair<std::string, core::UniqueFd>> create_in(int dir, std::string_view prefix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // O_EXCL makes a taken name fail with EEXIST, which costs one attempt and draws new letters; a
  // short or failed getrandom costs one too. Another open error ends the loop at once, as new
  // letters would not help. sizeof kLetters counts the closing zero, hence the - 1 that leaves 62
  // letters.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) continue;
    std::string name(prefix);
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    core::UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(name), std::move(fd)};
    if (errno != EEXIST) return core::err(errno_text(errno));
  }
  return core::err(errno_text(EEXIST));
}

// The descriptor a download was written to is still this user's regular file.
core::Result<void> check_own_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return core::err("signature verification failed: the downloaded file cannot be read");
  return core::ok();
}

// Whether a leftover may go: nobody holds the lock on it. The lock is taken here and dies with
// the descriptor once the leftover is gone.
bool unlocked(const fs::path& p, int flags) {
  core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags));
  // A leftover that cannot be opened counts as in use and stays. flock locks belong to the open
  // file description, so a directory this very process has locked through another descriptor is
  // seen as held too.
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

core::Result<TempDir> TempDir::make(const fs::path& parent) {
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return core::err("install failed: no temporary directory: " + ec.message());
  if (auto safe = check_download_base(base); !safe) return core::err(safe.error());
  std::string templ = (base / (std::string(kDownloadDirPrefix) + "XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) return core::err("install failed: temporary directory: " + errno_text(errno));
  // mkdtemp made the directory by name. Opening it without following a link and checking owner and
  // mode through the descriptor shows that what is held is this user's private directory; download
  // files are then created relative to this descriptor.
  core::UniqueFd fd(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Locked from here on: a start of another instance leaves a locked directory alone.
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    const int e = errno;
    if (fd) ::rmdir(templ.c_str());
    return core::err("install failed: temporary directory: " + errno_text(fd ? e : EPERM));
  }
  return TempDir(templ, std::move(fd));
}

TempDir::~TempDir() {
  std::error_code ec;
  // An empty path means there is nothing to remove. Errors go to ec, as a destructor must not
  // throw.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

core::Result<fs::path> choose_download_dir(const core::Env& env) {
  auto absolute = [](const std::string& v) { return !v.empty() && v.front() == '/'; };
  const std::string tmpdir = env.get("TMPDIR");
  const fs::path temp = absolute(tmpdir) ? fs::path(tmpdir) : fs::path("/tmp");
  // Despite its name, refused tests true when the folder was accepted. Its error is kept for the
  // last line, so when no candidate will do, the caller reads about the first choice.
  auto refused = check_download_base(temp);
  if (refused) return temp;
  if (const std::string runtime = env.get("XDG_RUNTIME_DIR"); absolute(runtime) && check_download_base(runtime))
    return fs::path(runtime);
  const std::string cache_home = env.get("XDG_CACHE_HOME");
  const std::string home = env.get("HOME");
  fs::path cache;
  if (absolute(cache_home))
    cache = cache_home;
  else if (absolute(home))
    cache = fs::path(home) / ".cache";
  if (!cache.empty() && core::create_private_dir(cache) && check_download_base(cache)) return cache;
  return core::err(refused.error());
}

// Checks the members in order and stops at the first that fails, so the error names one cause.
// Under platforms just the entry for kPlatformKey is taken apart, and pub_date is passed on as
// text without being parsed as a date.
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
  // Refused here, although download() checks again, so that an unusable offer fails at this
  // endpoint and check() can go on to the next.
  if (!is_allowed_update_url(*url)) return feed_error("the artifact address is not HTTPS");
  if (core::trim(*sig).empty()) return feed_error("the artifact has an empty signature");
  feed.url = *url;
  feed.signature = *sig;
  return feed;
}

bool is_allowed_update_url(std::string_view url) {
  auto parsed = platform::parse_http_url(url);
  return parsed && allowed(*parsed);
}

// Splits at spaces and tabs, then at the first colon: "version:1.4.0 note:a:b platform:x" gives
// 1.4.0 and x, with note ignored. A value may hold colons but no spaces, and the order of the
// fields does not matter.
core::Result<SignedRelease> parse_release_comment(std::string_view comment) {
  std::optional<std::string> version;
  std::optional<std::string> platform;
  for (std::string_view rest = comment; !rest.empty();) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, colon);
    std::optional<std::string>* slot = key == "version" ? &version : key == "platform" ? &platform : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value())
      return core::err("signature verification failed: the trusted comment names its " + std::string(key) + " twice");
    *slot = std::string(field.substr(colon + 1));
  }
  if (!version || !platform)
    return core::err("signature verification failed: the trusted comment names no " +
                     std::string(version ? "platform" : "version"));
  return SignedRelease{*version, *platform};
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
        // Kept within 1 to 95 until Finished: 1 of 1000 bytes rounds to 0 and shows 1, 50 of 200
        // shows 25, and 200 of 200 shows 95.
        const double p = std::round(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
        percent = std::max(1, static_cast<int>(std::min(95.0, p)));
      } else {
        // Without a total, chunks stand in for bytes: 2 points each, so the 48th chunk reaches 95
        // and it stays there.
        percent = std::min(95, percent + 2);
      }
      break;
    case DownloadEvent::Kind::Finished: percent = std::max(percent, 96); break;
  }
}

TempFile::~TempFile() {
  // A null dir_ means the name is no longer this object's to remove. The unlink goes through the
  // directory's descriptor, so the TempDir must live longer than the TempFile.
  if (dir_ != nullptr) ::unlinkat(dir_->fd(), name_.c_str(), 0);
}

core::Result<TempFile> download_to_file(platform::HttpClient& http, const std::string& url, const TempDir& dir,
                                        std::uint64_t max_bytes, platform::HttpLimits limits,
                                        const DownloadEvents& events, const std::function<bool()>& cancelled) {
  auto made = create_in(dir.fd(), ".download-");
  if (!made) return core::err("network error: the download file cannot be created: " + made.error());
  // From here on an early return destroys file and so unlinks the partial download.
  TempFile file{dir, std::move(made->first), std::move(made->second)};
  const int fd = file.fd();
  struct Sink {
    int fd;
    std::uint64_t written = 0;
    bool started = false;
    std::optional<std::string> refusal;
  } st{fd, 0, false, std::nullopt};

  platform::HttpRequest req;
  req.url = url;
  req.limits = limits;
  // The client refuses past the bound (an announced length among it) before the receiver sees a
  // byte; either way the error names the bound itself.
  req.limits.max_body = static_cast<std::size_t>(max_bytes);
  const std::string bound = std::to_string(max_bytes);
  const std::string too_large = "network error: the download is larger than " + bound + " bytes";
  req.cancelled = cancelled;
  // The address was judged before the call; where it leads is judged by the same rule.
  req.redirect_check = [](const platform::HttpUrl& to) -> std::optional<std::string> {
    if (allowed(to)) return std::nullopt;
    return "the update address is not HTTPS: " + clip(platform::shown_http_url(platform::http_url_text(to)), 200);
  };
  // Returning false ends the transfer, with the reason left in st.refusal because the client's own
  // error would not tell it. The order matters: the status is judged before a byte is written, so
  // the body of an error reply never lands in the file.
  req.body_sink = [&](const platform::HttpResponse& head, std::string_view chunk) {
    if (cancelled && cancelled()) {
      st.refusal = std::string(kDownloadCancelledText);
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
        // Fewer than 20 digits keep v below 2^64, as even nineteen nines fit. A longer or
        // non-digit value leaves digits false and v unused, and the length then counts as unknown,
        // not as an error.
        bool digits = !cl->empty() && cl->size() < 20;
        for (char c : *cl) digits = digits && c >= '0' && c <= '9', v = v * 10 + static_cast<unsigned>(c - '0');
        if (digits) length = v;
      }
      if (length && *length > max_bytes) {
        st.refusal = too_large;
        return false;
      }
      if (events) events({DownloadEvent::Kind::Started, length, 0});
    }
    // Checked before writing, so the file stays within max_bytes whatever length was announced:
    // with a bound of 100 and 90 written, a chunk of 10 passes and one of 11 is refused.
    if (st.written + chunk.size() > max_bytes) {
      st.refusal = too_large;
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
  // The most telling cause comes first: a cancellation or a refusal by the sink may also show up
  // as a client error, which would hide the reason.
  if (cancelled && cancelled()) return core::err(std::string(kDownloadCancelledText));
  if (st.refusal) return core::err(*st.refusal);
  if (out.error) {
    const auto& e = *out.error;
    if (e.text.starts_with("reply body refused: larger than")) return core::err(too_large);
    return core::err((e.timed_out ? "" : "network error: ") + e.text);
  }
  // A reply without a body may never reach the sink, so the status has to be judged here as well.
  if (!out.response || out.response->status != 200)
    return core::err("network error: the server answered HTTP " +
                     platform::http_status_text(out.response ? out.response->status : 0));
  if (!synced) return core::err("network error: the download cannot be written: " + errno_text(errno));
  // For an empty body, so that a listener still gets Started, with a length of 0.
  if (!st.started && events) events({DownloadEvent::Kind::Started, std::uint64_t{0}, 0});
  return file;
}

// Appended to the full name: /opt/app becomes /opt/app.previous. That is the same directory, which
// suits the hard link made there, as a link cannot cross file systems.
fs::path previous_path(const fs::path& target) { return fs::path(target.string() + ".previous"); }

void remove_previous(const fs::path& target) {
  std::error_code ec;
  fs::remove(previous_path(target), ec);
}

void remove_stale_update_files(const fs::path& target, const fs::path& download_dir) {
  std::error_code ec;
  if (!target.empty()) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = staged_prefix(target);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_temporary_name(it->path().filename().string(), prefix) && it->is_regular_file(ec) &&
          unlocked(it->path(), 0))
        fs::remove(it->path(), ec);
    }
  }
  // An error left by the first loop must not count below: with a download_dir given nothing else
  // resets ec, and the return after it would skip the second cleanup.
  ec.clear();
  const fs::path base = download_dir.empty() ? fs::temp_directory_path(ec) : download_dir;
  if (ec) return;
  // The system's temporary directory is shared: only this user's own directories go.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (!is_temporary_name(it->path().filename().string(), kDownloadDirPrefix)) continue;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Another instance (another runtime folder, so another instance lock) may be downloading.
    if (!unlocked(it->path(), O_DIRECTORY)) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

core::Result<void> install_executable(int in, const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Staged in the target's own directory because a rename replaces a file in one step only within
  // one file system. Writing into the target itself would fail with ETXTBSY while it runs; after a
  // rename the running process simply keeps the old inode.
  std::string templ = (dir / (staged_prefix(target) + "XXXXXX")).string();
  const int out = mkostemp(templ.data(), O_CLOEXEC);
  if (out < 0) return core::err("install failed: " + errno_text(errno));
  // Locked while it is written, so that another instance's start leaves it.
  ::flock(out, LOCK_EX | LOCK_NB);
  // Removes the staged file on the early returns; clearing path after the rename turns it off.
  struct Staged {
    std::string path;
    ~Staged() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } staged{templ};
  char buf[1 << 16];
  bool ok = true;
  int err = 0;
  for (off_t at = 0; ok;) {
    const ssize_t n = core::read_at(in, buf, sizeof buf, at);
    if (n < 0) ok = false, err = errno;
    if (n <= 0) break;
    at += n;
    for (ssize_t off = 0; ok && off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false, err = errno;
      else
        off += w;
    }
  }
  // mkostemp creates with mode 0600; the execute bits come once the copy is complete. The fsync
  // precedes the rename so that a crash does not leave the target's name on a file whose contents
  // never reached the disk.
  if (ok && ::fchmod(out, 0755) != 0) ok = false, err = errno;
  if (ok && ::fsync(out) != 0) ok = false, err = errno;
  ::close(out);
  if (!ok) return core::err("install failed: " + errno_text(err));

  // The old executable stays reachable until the new build has started and removed it.
  const fs::path prev = previous_path(target);
  std::error_code ec;
  // link fails on an existing name, hence the removal first. ENOENT from link is let through, as
  // without a target there is nothing to keep. The link gives the old inode a second name, so the
  // target's own name exists without a gap until the rename replaces it.
  fs::remove(prev, ec);
  if (::link(target.c_str(), prev.c_str()) != 0 && errno != ENOENT)
    return core::err("install failed: the running build cannot be kept: " + errno_text(errno));
  if (::rename(staged.path.c_str(), target.c_str()) != 0) {
    const int e = errno;
    fs::remove(prev, ec);
    return core::err("install failed: " + errno_text(e));
  }
  staged.path.clear();
  // Flushes the directory entry. The swap has already happened, so a failure here is not reported.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return core::ok();
}

core::Result<std::optional<UpdateInfo>> Updater::check(milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  // One deadline for all endpoints: with a limit of 10000 ms and 7000 spent on the first, the
  // second gets 3000.
  const Clock::time_point deadline = Clock::now() + limit;
  if (settings_.endpoints.empty()) return core::err("update manifest: no endpoints are configured");
  // The first failure that says more than "not found" is the one reported.
  std::optional<core::Error> telling;
  std::optional<core::Error> last;
  auto failed = [&](core::Error e) {
    // The match is on the text "HTTP 404", so the status error of download_to_file() must keep
    // that wording. With a bad signature at one endpoint and a 404 at the next, the signature
    // error is reported; with nothing but 404s, the last one is.
    if (!telling && !is_not_found(e.text)) telling = e;
    last = std::move(e);
  };
  for (const std::string& endpoint : settings_.endpoints) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining <= milliseconds(0)) {
      failed(core::err("update check timeout: no feed answered within " + std::to_string(limit.count()) + " ms"));
      break;
    }
    if (!is_allowed_update_url(endpoint)) {
      failed(core::err("update manifest address is not HTTPS: " + clip(endpoint, 200)));
      continue;
    }
    // A missing temporary directory or an unusable key would fail at the next endpoint too, so
    // both end the check, while trouble with one feed moves on to the next.
    auto dir = TempDir::make(settings_.download_dir);
    if (!dir) return core::err(dir.error());
    auto file = download_to_file(http_, endpoint, *dir, kMaxFeedBytes, limits_within(remaining), {});
    if (!file) {
      std::string text = file.error();
      if (text.find("larger than") != std::string::npos) text = "update manifest (latest.json) " + text;
      failed(core::err(text));
      continue;
    }
    std::string bytes(kMaxFeedBytes, '\0');
    const ssize_t n = core::read_at(file->fd(), bytes.data(), bytes.size(), 0);
    if (n < 0) {
      failed(core::err("update manifest (latest.json) cannot be read: " + errno_text(errno)));
      continue;
    }
    bytes.resize(static_cast<size_t>(n));
    auto feed = parse_feed(bytes);
    if (!feed) {
      failed(core::err(feed.error()));
      continue;
    }
    // A readable feed with nothing newer settles the check: the answer is an empty optional, and
    // the remaining endpoints are not asked.
    if (!is_newer(feed->version, settings_.current_version)) return std::optional<UpdateInfo>{};
    UpdateInfo info{settings_.current_version, feed->version, feed->notes, feed->pub_date, feed->url, feed->signature};
    // The version is the feed's own word until its signature vouches for it: an older build,
    // genuine but offered as newer, is refused before anything is downloaded.
    auto key = parse_minisign_key(settings_.pubkey);
    if (!key) return core::err(key.error());
    auto comment = verify_minisign_comment(info.signature, *key);
    if (!comment) {
      failed(core::err(comment.error()));
      continue;
    }
    if (auto r = check_release(*comment, info); !r) {
      failed(core::err(r.error()));
      continue;
    }
    return std::optional<UpdateInfo>(std::move(info));
  }
  // last is set here: the endpoint list is not empty, and the paths that leave a round without
  // returning all call failed().
  return telling ? *telling : *last;
}

core::Result<VerifiedArtifact> Updater::download(const UpdateInfo& update, const DownloadEvents& events,
                                                 std::optional<milliseconds> limit,
                                                 const std::atomic<bool>* cancel) const {
  // Whatever the caller hands in, only a strictly newer, HTTPS-served, signed build goes in.
  if (!is_newer(update.version, settings_.current_version))
    return core::err("update manifest offers " + clip(update.version, 64) + ", not newer than " +
                     settings_.current_version);
  if (!is_allowed_update_url(update.url)) return feed_error("the artifact address is not HTTPS");
  auto cancelled = [this, cancel] { return stopping_.load() || (cancel != nullptr && cancel->load()); };
  if (cancelled()) return core::err(std::string(kDownloadCancelledText));
  auto key = parse_minisign_key(settings_.pubkey);
  if (!key) return core::err(key.error());
  auto dir = TempDir::make(settings_.download_dir);
  if (!dir) return core::err(dir.error());
  // Without a limit the body may take 30 minutes. limits_within() replaces the whole struct, so
  // the stall and floor values have to be set after it.
  platform::HttpLimits limits;
  limits.body = std::chrono::minutes(30);
  if (limit) limits = limits_within(*limit);
  // A stalled or trickling server ends the download instead of holding the panel.
  limits.stall = settings_.stall_limit;
  limits.floor_window = settings_.stall_limit;
  // floor_bytes is the rate times the window: a floor_rate of 1000 with a stall_limit of 20000 ms
  // gives 20000 bytes per window. The maximum with 1 keeps a limit under a second from turning the
  // floor into 0.
  const auto window_seconds = static_cast<std::uint64_t>(std::max<long long>(1, settings_.stall_limit.count() / 1000));
  limits.floor_bytes = static_cast<std::size_t>(settings_.floor_rate * window_seconds);
  auto file = download_to_file(http_, update.url, *dir, kMaxArtifactBytes, limits, events, cancelled);
  if (!file) return core::err(file.error());
  // From here on only the descriptor the download was written to is read: the check, the
  // version and the copy all see the bytes that were downloaded, whatever the name holds now.
  if (auto own = check_own_regular(file->fd()); !own) return core::err(own.error());
  auto comment = verify_minisign_fd(file->fd(), update.signature, *key);
  if (!comment) return core::err(comment.error());
  if (auto r = check_release(*comment, update); !r) return core::err(r.error());
  fs::path path = file->path();
  core::UniqueFd fd = file->release();  // the directory removes the name
  // Sent after the checks, so Finished stands for a verified file and not just for a complete
  // transfer.
  if (events) events({DownloadEvent::Kind::Finished, std::nullopt, 0});
  return VerifiedArtifact{update, std::move(*dir), path, std::move(fd)};
}

core::Result<void> Updater::install(const VerifiedArtifact& artifact) const {
  // The signature vouches for the version; the build itself must say the same before it
  // replaces the running one.
  if (auto mine = check_own_regular(artifact.fd.get()); !mine) return core::err(mine.error());
  auto own = read_build_version_fd(artifact.fd.get());
  if (!own) return core::err(own.error());
  if (*own != artifact.update.version || !is_newer(*own, settings_.current_version))
    return core::err("install refused: the downloaded build is version " + clip(*own, 64) + ", not the signed " +
                     clip(artifact.update.version, 64));
  return install_executable(artifact.fd.get(), settings_.executable);
}

core::Result<void> Updater::download_and_install(const UpdateInfo& update, const DownloadEvents& events,
                                                 std::optional<milliseconds> limit,
                                                 const std::atomic<bool>* cancel) const {
  // artifact owns the temporary directory, so that is removed on return whether the installation
  // succeeded or not. limit and cancel reach the download alone; once install() has begun, neither
  // interrupts it.
  auto artifact = download(update, events, limit, cancel);
  if (!artifact) return core::err(artifact.error());
  return install(*artifact);
}

}  // namespace quillorin::updater
