/*
 * A lookup resolves the file path, reads the stored record, lets observe derive both the next
 * record and the reply, and writes that record back before answering. Reading never fails:
 * whatever goes wrong there yields an empty record, which observe treats as a first run with a new
 * install id. A failure to get the path, the random bytes or the write is returned as an error,
 * and then no reply is given. observe touches no file and receives its id generator as an
 * argument, so its decision depends only on what it is passed.
 */
#include "telemetry/telemetry_identity.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "activity_log/activity_log.h"
#include "core/build_info.h"
#include "core/fs.h"
#include "core/fs_replace.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"

namespace quillorin::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The pointer refers into `object`, so it is valid only while that value lives unchanged; an
// absent key and a value of another type both give null.
const std::string* string_member(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The stored record, or an empty one when the file is missing, unreadable or unparsable.
StoredTelemetryIdentity read_stored(framework::App& app, const fs::path& path) {
  auto bytes = core::read_user_file(path, kFileLimit);
  if (!bytes) {
    // A file this user may not read is as unreadable as a damaged one: kept aside, not lost. So
    // is a FIFO, a device or a huge file in its place.
    if (core::is_unreadable_text(bytes.error()) ||
        (::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM))) {
      // A missing file does not get here through the access check, because that fails with ENOENT;
      // a first run therefore renames nothing.
      activity_log::rename_aside_with_warning(app, path, "telemetry");
    }
    return {};
  }
  // Bytes that are not UTF-8 skip the parser and are handled below like text that does not parse.
  if (core::is_valid_utf8(*bytes)) {
    if (auto stored = parse_stored_identity(*bytes)) return std::move(*stored);
  }
  // An empty or blank file has nothing worth keeping, so it stays in place and is replaced by the
  // next write.
  if (!core::is_blank(*bytes)) activity_log::rename_aside_with_warning(app, path, "telemetry");
  return {};
}

}  // namespace

core::Json to_json(const TelemetryIdentity& identity) {
  using T = TelemetryIdentity;
  return core::record_json(
      identity, core::field("install_id", &T::install_id), core::field("first_seen_version", &T::first_seen_version),
      core::field("previous_version", &T::previous_version), core::field("current_version", &T::current_version),
      core::field("lifecycle", &T::lifecycle));
}

std::optional<StoredTelemetryIdentity> parse_stored_identity(std::string_view text) {
  // The JSON parser would skip a byte-order mark; the format has none.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded value, which the next line must
  // test before any member is looked up.
  core::Json value = core::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const std::string* id = string_member(value, "install_id");
  const std::string* first = string_member(value, "first_seen_version");
  const std::string* last = string_member(value, "last_seen_version");
  // Only presence and type are checked here. Empty strings pass, and observe deals with a blank id
  // or last version.
  if (id == nullptr || first == nullptr || last == nullptr) return std::nullopt;
  return StoredTelemetryIdentity{*id, *first, *last};
}

std::string stored_identity_to_text(const StoredTelemetryIdentity& stored) {
  using S = StoredTelemetryIdentity;
  return core::write_json_compact(core::record_json(stored, core::field("install_id", &S::install_id),
                                                    core::field("first_seen_version", &S::first_seen_version),
                                                    core::field("last_seen_version", &S::last_seen_version)));
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  // The high half of byte 6 becomes the version digit: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, so the fourth group starts with 8, 9, a or b:
  // 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 32 digits and 4 hyphens in
    // total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

core::Result<std::string> generate_install_id() {
  // sodium_init is thread-safe and needed once per process before randombytes_buf.
  static const bool sodium_ready = sodium_init() >= 0;
  // The static keeps the first outcome, so a failed start is reported by every later call in this
  // process without another attempt.
  if (!sodium_ready) return core::err("random source unavailable");
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return format_uuid_v4(bytes);
}

// With a stored id, last version "1.2.0" and current "1.3.0", the reply says previous "1.2.0" and
// "updated". Versions are compared as text, not by order, so going back to an older one is
// "updated" too.
core::Result<Observation> observe(StoredTelemetryIdentity stored, std::string_view current_version,
                                  const std::function<core::Result<std::string>()>& generate) {
  const bool is_new = core::is_blank(stored.install_id);
  // A blank id also replaces the first-seen version, whatever it held, but the last-seen one still
  // reaches the reply as the previous version.
  if (is_new) {
    Q_TRY_ASSIGN(id, generate());
    stored.install_id = std::move(id);
    stored.first_seen_version = std::string(current_version);
  }
  // Taken before last_seen_version is overwritten below; afterwards the previous version would be
  // lost.
  std::string previous(core::trim(stored.last_seen_version));
  std::string lifecycle = is_new                        ? "first_observed"
                          : previous.empty()            ? "existing"
                          : previous == current_version ? "existing"
                                                        : "updated";
  stored.last_seen_version = std::string(current_version);
  // The id and first version are copied into the reply before `stored` is moved from in the
  // return.
  TelemetryIdentity reply{stored.install_id, stored.first_seen_version, std::move(previous),
                          std::string(current_version), std::move(lifecycle)};
  return Observation{std::move(stored), std::move(reply)};
}

core::Result<fs::path> telemetry_identity_path(const core::Result<fs::path>& app_dir) {
  return core::app_file_path(app_dir, kFileName);
}

core::Result<TelemetryIdentity> get_telemetry_identity(framework::App& app, std::string_view current_version) {
  Q_TRY_ASSIGN(path, telemetry_identity_path(app.app_data_dir()));
  // read_stored sets a damaged file aside before the write below could replace it. If no id can be
  // generated, the function returns here and writes nothing.
  Q_TRY_ASSIGN(seen, observe(read_stored(app, path), current_version, generate_install_id));
  // Rewritten on every call, atomically: a failed write keeps the previous identity whole.
  Q_TRY_VOID(core::replace_file_atomic(path, stored_identity_to_text(seen.stored)));
  return std::move(seen.reply);
}

core::Result<TelemetryIdentity> get_telemetry_identity(framework::App& app) {
  return get_telemetry_identity(app, core::app_version());
}

}  // namespace quillorin::telemetry
