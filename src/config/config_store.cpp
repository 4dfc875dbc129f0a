#include "config/config_store.h"

#include <algorithm>

#include "config/config_reader.h"
#include "config/config_writer.h"
#include "config/context.h"
#include "config/normalize.h"
#include "config/protected_value.h"
#include "core/fs.h"
#include "core/fs_replace.h"
#include "core/paths.h"

namespace quillorin::config {

namespace fs = std::filesystem;

namespace {

// The warn line's start for a config.json that did not read: where, and why.
std::string unreadable_line(const fs::path& path, std::string_view reason) {
  std::string message = "config_file_unreadable path=" + path.string() + " reason=";
  for (char c : reason) message.push_back(c == '\n' || c == '\r' || c == '|' ? ' ' : c);
  return message;
}

// Keeps an unreadable config.json for the user (it may hold their privacy choices) and says so,
// naming the members that took another value when the rest was kept.
bool set_aside(const fs::path& path, std::string_view reason, const WarnSink& sink,
               const std::vector<std::string>* replaced = nullptr) {
  std::string message = unreadable_line(path, reason);
  if (replaced != nullptr) {
    message += " replaced=";
    for (std::size_t i = 0; i < replaced->size(); ++i) message += (i == 0 ? "" : ",") + (*replaced)[i];
  } else {
    message += " settings=most_private";
  }
  auto aside = core::rename_aside(path);
  if (aside) {
    message += " renamed_to=" + aside->string();
  } else {
    message += " rename_failed=" + aside.error();
  }
  warn(sink, "config", message);
  return aside.ok();
}

// A live session opened under the settings before sends nothing more once they changed; the
// line names where its audio went until then.
void follow_settings(state::AppState& state, const WarnSink& sink) {
  if (auto route = state::end_outdated_live_stream(state))
    warn(sink, "privacy", "privacy_live_stream_ended route=" + *route + " reason=settings_changed");
}

void write_back(const fs::path& path, const AppConfig& config, const WarnSink& sink) {
  if (auto kept = core::replace_file_atomic(path, write_app_config_indented(config)); !kept) {
    warn(sink, "config", "config_file_restore_failed path=" + path.string() + " error=" + kept.error());
  }
}

// Settings that cannot be read never leave the services on lower privacy than the user chose:
// they get the most private record, the privacy flag is set, and the command fails with
// `reason`. A file that exists but does not read as settings is set aside and replaced by that
// record, so the next start keeps privacy too instead of starting from the defaults.
core::Result<AppConfig> unreadable(framework::App& app, state::AppState& state, const fs::path& path,
                                   const std::string& reason, bool format_failure, const WarnSink& sink) {
  AppConfig fallback = most_private_app_config();
  if (!format_failure) {
    // A folder in its place, or a file this user may not read: left where it is, but said.
    warn(sink, "config", unreadable_line(path, reason) + " settings=most_private left_in_place");
  } else if (set_aside(path, reason, sink)) {
    write_back(path, fallback, sink);
  }
  normalize_settings(fallback, false);
  export_settings_to_env(fallback, app.env());
  follow_settings(state, sink);
  state.privacy_mode.store(true);
  return core::err(reason);
}

// The credential config.json holds in a protected form this protector cannot open (another
// key, a key store that is not reachable now), or nullopt. A save that brings the credential
// empty writes that value back, as keys.env does, so a key problem never loses it.
std::optional<std::string> unopened_stored_credential(const fs::path& path, platform::Protector& protector) {
  if (!core::file_exists(path)) return std::nullopt;
  auto text = core::read_user_file_utf8(path, kConfigFileLimit);
  if (!text) return std::nullopt;
  auto stored = parse_app_config(*text);
  if (!stored || !is_protected_form(stored->privacy_customer_endpoint_auth)) return std::nullopt;
  if (unprotect_key_value(protector, stored->privacy_customer_endpoint_auth)) return std::nullopt;
  return std::move(stored->privacy_customer_endpoint_auth);
}

}  // namespace

core::Result<fs::path> config_path(framework::App& app) {
  return core::app_file_path(app.app_data_dir(), kConfigFileName);
}

core::Result<AppConfig> load_config(framework::App& app, state::AppState& state, platform::Protector& protector,
                                    const WarnSink& sink) {
  auto where = config_path(app);
  // No folder to read them from (one another user may change is refused) is settings that
  // cannot be read.
  if (!where) return unreadable(app, state, {}, where.error(), false, sink);
  const fs::path& path = *where;
  AppConfig config = default_app_config();
  if (core::file_exists(path)) {
    // Bounded and never blocking: a FIFO, a device or a huge file in its place is unreadable.
    auto text = core::read_user_file_utf8(path, kConfigFileLimit);
    if (!text) return unreadable(app, state, path, text.error(), core::is_unreadable_text(text.error()), sink);
    auto parsed = parse_app_config(*text);
    std::optional<std::string> reason;
    std::vector<std::string> replaced;
    if (parsed) {
      config = std::move(parsed).value();
    } else if (auto salvaged = salvage_app_config(*text)) {
      config = std::move(salvaged->config);
      reason = parsed.error();
      replaced = std::move(salvaged->replaced);
    } else {
      return unreadable(app, state, path, parsed.error(), true, sink);
    }
    // A privacy member of its type whose text names no known value cannot be read either.
    for (std::string& key : unknown_privacy_values(config)) {
      apply_most_private(field_table()[static_cast<std::size_t>(field_index(key))], config);
      if (!reason) reason = "unknown value of `" + key + "`";
      replaced.push_back(std::move(key));
    }
    std::sort(replaced.begin(), replaced.end(),
              [](const std::string& a, const std::string& b) { return field_index(a) < field_index(b); });
    // What could be kept is the user's: it goes back into config.json (as it was stored, the
    // credential included, a privacy member that did not read at its most private) once the
    // original is aside, so the next load keeps it too. A record of defaults needs no file.
    if (reason && set_aside(path, *reason, sink, &replaced) && !(config == default_app_config())) {
      write_back(path, config, sink);
    }
  }
  if (is_protected_form(config.privacy_customer_endpoint_auth)) {
    config.privacy_customer_endpoint_auth =
        unprotect_key_value(protector, config.privacy_customer_endpoint_auth).value_or(std::string());
  }
  normalize_settings(config, false);
  export_settings_to_env(config, app.env());
  follow_settings(state, sink);
  state.privacy_mode.store(config.privacy_mode);
  return config;
}

core::Result<void> save_config(framework::App& app, state::AppState& state, platform::Protector& protector,
                               AppConfig config, const WarnSink& sink) {
  Q_TRY_ASSIGN(path, config_path(app));
  normalize_settings(config, true);
  export_settings_to_env(config, app.env());
  follow_settings(state, sink);
  bool privacy_mode = config.privacy_mode;
  if (!config.privacy_customer_endpoint_auth.empty()) {
    Q_TRY_ASSIGN(sealed, protect_key_value(protector, config.privacy_customer_endpoint_auth));
    config.privacy_customer_endpoint_auth = std::move(sealed);
  } else if (auto kept = unopened_stored_credential(path, protector)) {
    config.privacy_customer_endpoint_auth = std::move(*kept);
  }
  Q_TRY_VOID(core::replace_file_atomic(path, write_app_config_indented(config)));
  state.privacy_mode.store(privacy_mode);
  return core::ok();
}

}  // namespace quillorin::config
