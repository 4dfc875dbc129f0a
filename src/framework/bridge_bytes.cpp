#include "framework/bridge_bytes.h"

#include <algorithm>
#include <random>

namespace quillorin::framework {
namespace {

constexpr auto kBytesLifetime = std::chrono::minutes(2);
// Reply bytes kept per window for its page to fetch or send back: a recording's trip from
// stop_recording to the transcription (and its retry over another route) needs one.
constexpr std::size_t kMaxKept = 4;
// Uploads waiting for their call, per window: a call carries one or two byte lists.
constexpr std::size_t kMaxUploads = 8;

std::string random_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    auto v = rd();
    for (int j = 0; j < 8; ++j) {
      out.push_back(kHex[v & 0xf]);
      v >>= 4;
    }
  }
  return out;
}

// How many entries the list `list` holds in the window `label` ("": in all windows).
template <class Windows, class List>
std::size_t count_in(const Windows& windows, std::string_view label, List list) {
  std::size_t n = 0;
  for (const auto& [l, lists] : windows) {
    if (label.empty() || l == label) n += (lists.*list).size();
  }
  return n;
}

}  // namespace

std::string bytes_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t h1 = 0x811C9DC5u;
  std::uint32_t h2 = 0x9E3779B9u ^ static_cast<std::uint32_t>(bytes.size());
  auto mix = [&](std::uint32_t w) {
    h1 = (h1 ^ w) * 0x01000193u;
    h2 = (h2 ^ w) * 0x85EBCA77u;
    h2 = (h2 << 13) | (h2 >> 19);
  };
  const std::size_t words = bytes.size() / 4;
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < words; ++i, p += 4) {
    mix(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
  }
  if (const std::size_t tail = bytes.size() % 4; tail != 0) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < tail; ++i) w |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    mix(w);
  }
  auto finish = [](std::uint32_t h, std::uint32_t k) {
    h ^= h >> 16;
    h *= k;
    h ^= h >> 15;
    return h;
  };
  h1 = finish(h1, 0x7FEB352Du);
  h2 = finish(h2, 0x846CA68Bu);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[7 - i] = kHex[(h1 >> (4 * i)) & 0xf];
    out[15 - i] = kHex[(h2 >> (4 * i)) & 0xf];
  }
  return out;
}

std::string BridgeBytes::add(const std::string& label, const Place& place) {
  const auto now = clock_();
  std::string token = random_token();
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    expire_locked(now);
    place(windows_[label], token, now);
    arm = arm_locked();
  }
  if (arm) request_expiry(kBytesLifetime);
  return token;
}

core::Result<std::string> BridgeBytes::put(const std::string& label, Bytes bytes) {
  if (bytes.size() > kMaxUploadBytes) return core::err(std::string(kUploadTooLargeText));
  return add(label, [&](WindowBytes& w, const std::string& token, std::chrono::steady_clock::time_point now) {
    // The oldest uploads give way: a page that uploads and never calls cannot pile up memory,
    // and only its own window's uploads are at stake.
    while (!w.uploads.empty() && (w.uploads.size() >= kMaxUploads || w.upload_total + bytes.size() > kMaxUploadBytes)) {
      auto oldest = std::min_element(w.uploads.begin(), w.uploads.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      w.upload_total -= oldest->second.bytes.size();
      w.uploads.erase(oldest);
    }
    w.upload_total += bytes.size();
    w.uploads.insert_or_assign(token, Upload{std::move(bytes), now});
  });
}

// Reply bytes stay with their window for the page to fetch and to send back by token and
// checksum, as often as it likes, until they expire or newer ones push them out.
std::string BridgeBytes::keep_reply(const std::string& label, Bytes bytes, std::string checksum) {
  return add(label, [&](WindowBytes& w, const std::string& token, std::chrono::steady_clock::time_point now) {
    while (w.kept.size() >= kMaxKept) {
      w.kept.erase(std::min_element(w.kept.begin(), w.kept.end(),
                                    [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
    w.kept.insert_or_assign(token, Kept{std::make_shared<const Bytes>(std::move(bytes)), std::move(checksum), now});
  });
}

std::shared_ptr<const BridgeBytes::Bytes> BridgeBytes::fetch(const std::string& label, std::string_view token) {
  std::lock_guard lock(mu_);
  auto w = windows_.find(label);
  if (w == windows_.end()) return nullptr;
  const auto now = clock_();
  if (auto up = w->second.uploads.find(token); up != w->second.uploads.end()) {
    if (expired(up->second.at, now)) return nullptr;
    auto out = std::make_shared<const Bytes>(std::move(up->second.bytes));
    w->second.upload_total -= out->size();
    w->second.uploads.erase(up);
    return out;
  }
  auto kept = w->second.kept.find(token);
  if (kept == w->second.kept.end() || expired(kept->second.at, now)) return nullptr;
  return kept->second.bytes;
}

// An upload, used once; reply bytes go back only with their checksum.
std::optional<BridgeBytes::Bytes> BridgeBytes::take_upload(const std::string& label, std::string_view token) {
  std::lock_guard lock(mu_);
  auto w = windows_.find(label);
  if (w == windows_.end()) return std::nullopt;
  auto up = w->second.uploads.find(token);
  if (up == w->second.uploads.end() || expired(up->second.at, clock_())) return std::nullopt;
  auto out = std::move(up->second.bytes);
  w->second.upload_total -= out.size();
  w->second.uploads.erase(up);
  return out;
}

// A copy of kept reply bytes that the page sends back unchanged; nullopt when they are gone,
// belong to another window, or the page's checksum says it holds other bytes.
std::optional<BridgeBytes::Bytes> BridgeBytes::handed(const std::string& label, std::string_view token,
                                                      std::string_view checksum) {
  std::shared_ptr<const Bytes> bytes;
  {
    std::lock_guard lock(mu_);
    auto w = windows_.find(label);
    if (w == windows_.end()) return std::nullopt;
    auto it = w->second.kept.find(token);
    if (it == w->second.kept.end() || it->second.checksum != checksum || expired(it->second.at, clock_())) {
      return std::nullopt;
    }
    bytes = it->second.bytes;
  }
  return *bytes;  // copied outside the lock: the command owns its bytes
}

bool BridgeBytes::expired(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
  return now - at >= kBytesLifetime;
}

void BridgeBytes::expire_locked(std::chrono::steady_clock::time_point now) {
  for (auto w = windows_.begin(); w != windows_.end();) {
    auto& lists = w->second;
    for (auto it = lists.uploads.begin(); it != lists.uploads.end();) {
      if (!expired(it->second.at, now)) {
        ++it;
        continue;
      }
      lists.upload_total -= it->second.bytes.size();
      it = lists.uploads.erase(it);
    }
    std::erase_if(lists.kept, [&](const auto& k) { return expired(k.second.at, now); });
    w = lists.uploads.empty() && lists.kept.empty() ? windows_.erase(w) : std::next(w);
  }
}

// Whether the expiry timer must be asked for (mu_ held): one runs while anything is kept.
bool BridgeBytes::arm_locked() {
  if (expiry_armed_ || windows_.empty()) return false;
  expiry_armed_ = true;
  return true;
}

void BridgeBytes::request_expiry(std::chrono::milliseconds after) {
  std::function<void(std::chrono::milliseconds)> timer;
  {
    std::lock_guard lock(mu_);
    timer = expiry_timer_;
    if (!timer) expiry_armed_ = false;
  }
  if (timer) timer(after);
}

void BridgeBytes::set_expiry_timer(std::function<void(std::chrono::milliseconds)> start_timer) {
  std::lock_guard lock(mu_);
  expiry_timer_ = std::move(start_timer);
}

void BridgeBytes::expire() {
  const auto now = clock_();
  std::optional<std::chrono::milliseconds> next;
  {
    std::lock_guard lock(mu_);
    expire_locked(now);
    expiry_armed_ = false;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [label, lists] : windows_) {
      for (const auto& [t, u] : lists.uploads) oldest = oldest ? std::min(*oldest, u.at) : u.at;
      for (const auto& [t, k] : lists.kept) oldest = oldest ? std::min(*oldest, k.at) : k.at;
    }
    if (oldest) {
      expiry_armed_ = true;
      // A millisecond late rather than early, so the oldest has surely expired by then.
      next =
          std::chrono::ceil<std::chrono::milliseconds>(*oldest + kBytesLifetime - now) + std::chrono::milliseconds(1);
    }
  }
  if (next) request_expiry(*next);
}

void BridgeBytes::drop_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

std::size_t BridgeBytes::uploads(std::string_view label) const {
  std::lock_guard lock(mu_);
  return count_in(windows_, label, &WindowBytes::uploads);
}

std::size_t BridgeBytes::kept(std::string_view label) const {
  std::lock_guard lock(mu_);
  return count_in(windows_, label, &WindowBytes::kept);
}

}  // namespace quillorin::framework
