#pragma once
// The telemetry identity: telemetry-identity.json in the application directory holds a random
// install id and the versions seen; every call reads it, decides the lifecycle of the running
// version, and rewrites it.
//
// Threads: get_telemetry_identity runs as a task on any worker thread, with no lock and no shared
// state; overlapping calls are not ordered. Nothing here throws except std::bad_alloc.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "framework/app.h"

namespace quillorin::telemetry {

inline constexpr std::string_view kFileName = "telemetry-identity.json";
/// What telemetry-identity.json may hold at most; a larger one is set aside.
inline constexpr std::size_t kFileLimit = 1u << 20;

/// The file's content.
struct StoredTelemetryIdentity {
  std::string install_id;
  std::string first_seen_version;
  std::string last_seen_version;
  bool operator==(const StoredTelemetryIdentity&) const = default;
};

/// The reply.
struct TelemetryIdentity {
  std::string install_id;
  std::string first_seen_version;
  /// The stored last-seen version, trimmed; "" when there is none.
  std::string previous_version;
  std::string current_version;
  /// "first_observed", "updated" or "existing".
  std::string lifecycle;
  bool operator==(const TelemetryIdentity&) const = default;
};

/// The reply's five members in order.
core::Json to_json(const TelemetryIdentity& identity);
/// A JSON object with the three keys as strings (other keys ignored); nullopt otherwise,
/// a byte-order mark included.
std::optional<StoredTelemetryIdentity> parse_stored_identity(std::string_view text);
/// {"install_id":…,"first_seen_version":…,"last_seen_version":…}, compact, no final line feed.
std::string stored_identity_to_text(const StoredTelemetryIdentity& stored);

/// 16 random bytes as a version 4, RFC 9562 variant UUID: 36 lower-case characters.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
/// A new identifier from libsodium's CSPRNG; an error text when the library cannot start.
core::Result<std::string> generate_install_id();

/// The record to store and the reply, for `stored` (all empty when nothing usable was read) and
/// the running version; `generate` is asked only when the install id is blank.
struct Observation {
  StoredTelemetryIdentity stored;
  TelemetryIdentity reply;
};
core::Result<Observation> observe(StoredTelemetryIdentity stored, std::string_view current_version,
                                  const std::function<core::Result<std::string>()>& generate);

/// telemetry-identity.json in `app_dir`, created with its parents.
core::Result<std::filesystem::path> telemetry_identity_path(const core::Result<std::filesystem::path>& app_dir);
/// Reads (an unusable file counts as empty; one with content that does not parse is renamed
/// aside with a warn line first), decides, rewrites the file, answers the identity.
core::Result<TelemetryIdentity> get_telemetry_identity(framework::App& app, std::string_view current_version);
/// The same for the application's own version.
core::Result<TelemetryIdentity> get_telemetry_identity(framework::App& app);

}  // namespace quillorin::telemetry
