/*
 * Carries out the key commands over two stores: the environment, which holds the keys in use, and
 * keys.env, which outlasts the run. Saving picks one value per key from what was typed, in use or
 * stored, and changes the file before the environment; clearing keeps the same order. The masked
 * keys and the setup check look at the environment alone, while the diagnostics set it beside the
 * file.
 */
#include "setup/key_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config/config_reader.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/relay.h"
#include "core/text.h"
#include "setup/keys_env.h"

namespace quillorin::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBullet = "\u2022";
constexpr std::string_view kExpectString = "a string";

core::Result<std::string> string_member(const core::Json& v) {
  if (!v.is_string())
    return core::err("invalid type: " + config::describe_json_value(v) + ", expected " + std::string(kExpectString));
  return v.get<std::string>();
}

std::string invalid_length(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected struct ApiKeys with 2 elements";
}

// A saved key decides the source even if the environment has one too: (true, true) gives "saved",
// (false, true) "env" and (false, false) "missing".
core::Json diagnostic(bool saved, bool effective) {
  core::Json d = core::Json::object();
  d["builtin_present"] = false;
  d["saved_present"] = saved;
  d["effective_present"] = effective;
  d["source"] = saved ? "saved" : effective ? "env" : "missing";
  return d;
}

// The key a save stores for one field: the typed key trimmed, else the key in use unchanged,
// else a stored value that could not be opened (kept, never emptied).
KeySlot new_slot(std::string_view typed, const std::string& current, const StoredKey& stored) {
  // A field of nothing but blanks trims to empty and counts as not typed.
  std::string_view t = core::trim(typed);
  if (!t.empty()) return KeySlot{std::string(t), std::nullopt};
  if (!current.empty()) return KeySlot{current, std::nullopt};
  // The key stays empty beside the stored text, which also tells save_api_keys to leave the
  // variable alone.
  if (!stored.key && stored.unopened) return KeySlot{std::string(), stored.unopened};
  return KeySlot{};
}

}  // namespace

core::Result<ApiKeys> api_keys_from_value(const core::Json& value) {
  ApiKeys keys;
  if (value.is_object()) {
    // Members in ascending byte order of their keys: deepgram_key before openai_key.
    std::optional<std::string> dg, oa;
    if (auto it = value.find("deepgram_key"); it != value.end()) {
      Q_TRY_ASSIGN(s, string_member(*it));
      dg = std::move(s);
    }
    if (auto it = value.find("openai_key"); it != value.end()) {
      Q_TRY_ASSIGN(s, string_member(*it));
      oa = std::move(s);
    }
    // Tested after both members were read, so {"openai_key": 5} reports the wrong type of that
    // member and not the missing deepgram_key.
    if (!dg) return core::err("missing field `deepgram_key`");
    if (!oa) return core::err("missing field `openai_key`");
    keys.deepgram_key = std::move(*dg);
    keys.openai_key = std::move(*oa);
    return keys;
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    if (n >= 1) {
      Q_TRY_ASSIGN(s, string_member(value[0]));
      keys.deepgram_key = std::move(s);
    }
    if (n >= 2) {
      Q_TRY_ASSIGN(s, string_member(value[1]));
      keys.openai_key = std::move(s);
    }
    // Length is judged last: [1] fails on the type of its element, while ["a"] and ["a", "b", "c"]
    // fail on their length.
    if (n != 2) return core::err(invalid_length(n));
    return keys;
  }
  return core::err("invalid type: " + config::describe_json_value(value) + ", expected struct ApiKeys");
}

core::Json to_json(const ApiKeys& keys) {
  return core::record_json(keys, core::field("deepgram_key", &ApiKeys::deepgram_key),
                           core::field("openai_key", &ApiKeys::openai_key));
}

std::string mask_api_key(std::string_view key) {
  std::string out;
  if (key.size() <= 8) {
    for (std::size_t i = 0; i < key.size(); ++i) out += kBullet;
    return out;
  }
  // key[cut] is the first byte left out. If it continues a character, cutting there would leave
  // broken UTF-8: with a two-byte character at bytes 5 and 6 the cut moves back to 5. More than 8
  // bytes are certain here, so index 6 exists.
  std::size_t cut = 6;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  out.assign(key.substr(0, cut));
  // A fixed count, so a long key does not show its length.
  for (int i = 0; i < 11; ++i) out += kBullet;
  return out;
}

core::Result<void> save_api_keys(core::Env& env, const core::Result<fs::path>& path, platform::Protector& protector,
                                 const ApiKeys& keys) {
  if (!path) return core::err(path.error());
  // A blank field keeps the key in use, but a key a .env file supplied serves this run only.
  auto in_use = [&](std::string_view name) { return env.for_run_only(name) ? std::string() : env.get(name); };
  std::string current_dg = in_use(kDeepgramKeyName);
  std::string current_oa = in_use(kOpenAiKeyName);
  // Only needed when a field keeps an empty key: a stored value that cannot be opened here
  // stays in the file.
  KeysFile stored;
  if (core::file_exists(*path)) stored = read_keys_env(*path, protector);
  KeySlot dg = new_slot(keys.deepgram_key, current_dg, stored.deepgram);
  KeySlot oa = new_slot(keys.openai_key, current_oa, stored.openai);
  // The file goes first: if writing fails, the function returns here and both variables keep their
  // values.
  Q_TRY_VOID(write_keys_env_slots(*path, protector, dg, oa));
  // An empty key means that nothing could be chosen or that a stored value was only kept. The
  // variable then stays as it is, so a key serving this run only remains usable.
  if (!dg.key.empty()) env.set(kDeepgramKeyName, dg.key);
  if (!oa.key.empty()) env.set(kOpenAiKeyName, oa.key);
  return core::ok();
}

core::Result<void> clear_api_keys(core::Env& env, const core::Result<fs::path>& path) {
  if (!path) return core::err(path.error());
  if (core::file_exists(*path)) {
    // When the file cannot be removed, the variables stay set too. With no file at all, they are
    // still unset below.
    if (::unlink(path->c_str()) != 0) return core::err(core::os_error_text(errno));
  }
  env.unset(kDeepgramKeyName);
  env.unset(kOpenAiKeyName);
  return core::ok();
}

ApiKeys get_api_keys(const core::Env& env) {
  // Trimmed before masking, so blanks around a key neither turn into bullets nor use up the six
  // visible bytes.
  return ApiKeys{mask_api_key(core::trim(env.get(kDeepgramKeyName))),
                 mask_api_key(core::trim(env.get(kOpenAiKeyName)))};
}

core::Json check_setup(const core::Env& env) {
  bool openai_present = !core::is_blank(env.get(kOpenAiKeyName));
  bool relay_off = core::relay_disabled(env);
  core::Json j = core::Json::object();
  j["deepgram_key_set"] = true;
  // False only when the key is blank and the relay is disabled as well.
  j["openai_key_set"] = openai_present || !relay_off;
  return j;
}

core::Result<core::Json> get_api_key_diagnostics(const core::Env& env, const core::Result<fs::path>& path,
                                                 platform::Protector& protector) {
  if (!path) return core::err(path.error());
  KeysFile f;
  if (core::file_exists(*path)) f = read_keys_env(*path, protector);
  core::Json j = core::Json::object();
  // Counts as saved only if the key could be opened. A sealed value that failed to open sits in
  // `unopened` and does not count.
  j["deepgram"] = diagnostic(f.deepgram.key.has_value(), !core::is_blank(env.get(kDeepgramKeyName)));
  j["openai"] = diagnostic(f.openai.key.has_value(), !core::is_blank(env.get(kOpenAiKeyName)));
  return j;
}

}  // namespace quillorin::setup
