#pragma once
// The page bridge's byte lists, kept per window: the uploads a page POSTs for its next call
// (bounded in count and bytes, each used once) and the reply bytes a page fetches and may send
// back by token and checksum (bounded in count). Everything expires after two minutes, on a timer
// the transport runs while anything is kept, and goes when its window closes. A window can only
// name bytes given to it. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillorin::framework {

inline constexpr std::string_view kUploadTooLargeText = "the byte list is too large";

/// Uploads waiting for their call, per window, in bytes (older ones give way); a longer single
/// upload is refused. A 45-minute recording fits.
inline constexpr std::size_t kMaxUploadBytes = std::size_t{256} << 20;

/// The checksum of a byte list that reply tokens carry, as 16 lower-case hex digits: two 32-bit
/// multiplicative lanes over the little-endian 32-bit words (the last one zero-padded), the same
/// function as bytesChecksum in ui/lib/bridge.js. It tells whether a page changed bytes it was
/// handed; it is no defence against the page itself, which holds the bytes anyway.
std::string bytes_checksum(std::span<const std::uint8_t> bytes);

class BridgeBytes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Bytes = std::vector<std::uint8_t>;

  explicit BridgeBytes(Clock clock) : clock_(std::move(clock)) {}

  /// Keeps an upload of the window `label`; answers its token, or kUploadTooLargeText beyond
  /// kMaxUploadBytes.
  core::Result<std::string> put(const std::string& label, Bytes bytes);
  /// Keeps reply bytes of `label` with their checksum; answers the token.
  std::string keep_reply(const std::string& label, Bytes bytes, std::string checksum);
  /// The bytes of `token` when they belong to `label`: an upload is removed (used once); reply
  /// bytes stay, shared rather than copied. Null when there are none.
  std::shared_ptr<const Bytes> fetch(const std::string& label, std::string_view token);
  /// An upload of `label`, used once; nullopt for anything else.
  std::optional<Bytes> take_upload(const std::string& label, std::string_view token);
  /// A copy of reply bytes of `label` that the page sends back unchanged: nullopt when they are
  /// gone or the page's checksum says it holds other bytes.
  std::optional<Bytes> handed(const std::string& label, std::string_view token, std::string_view checksum);
  /// Drops everything kept for the window `label`.
  void drop_window(const std::string& label);
  /// `start_timer(after)` asks the transport to call expire once, `after` from now.
  void set_expiry_timer(std::function<void(std::chrono::milliseconds)> start_timer);
  /// Drops what expired; asks for the next timer while anything is left.
  void expire();
  /// How many uploads wait, of `label` or of all windows.
  std::size_t uploads(std::string_view label = {}) const;
  /// How many reply byte lists are kept, of `label` or of all windows.
  std::size_t kept(std::string_view label = {}) const;

 private:
  struct Upload {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  struct Kept {
    std::shared_ptr<const Bytes> bytes;
    std::string checksum;
    std::chrono::steady_clock::time_point at;
  };
  struct WindowBytes {
    std::map<std::string, Upload, std::less<>> uploads;
    std::size_t upload_total = 0;
    std::map<std::string, Kept, std::less<>> kept;
  };
  // Keeps something new for `label` under a new token: `place(window, token, now)` runs with the
  // lock held, after what expired is dropped; the expiry timer is asked for when none runs.
  using Place =
      std::function<void(WindowBytes& window, const std::string& token, std::chrono::steady_clock::time_point now)>;
  std::string add(const std::string& label, const Place& place);
  static bool expired(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now);
  void expire_locked(std::chrono::steady_clock::time_point now);
  bool arm_locked();
  void request_expiry(std::chrono::milliseconds after);

  const Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, WindowBytes, std::less<>> windows_;
  std::function<void(std::chrono::milliseconds)> expiry_timer_;
  bool expiry_armed_ = false;
};

}  // namespace quillorin::framework
