/*
 * Reads and rewrites the NAME=value file that keeps the two API keys, and brings file and
 * environment together. Reading turns the text into a KeysFile with the opened keys, the values
 * that could not be opened and a mark for plain ones; writing turns one KeySlot per key back into
 * text and replaces the file whole. Loading only copies keys into the environment, while merging
 * may also rewrite the file, to fill in a key or to seal a plain one. Values that cannot be opened
 * are carried along as stored, so these rewrites do not lose them.
 */
#include "setup/keys_env.h"

#include "config/config_store.h"
#include "config/protected_value.h"
#include "core/fs.h"
#include "core/fs_replace.h"
#include "core/paths.h"
#include "core/text.h"

namespace quillorin::setup {

namespace fs = std::filesystem;

namespace {

// Removes every quote at either end, paired or not: ""abc" gives abc, and a lone quote gives empty
// text.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// The pointer leads into `f` and is valid only as long as `f` is. Null means a name this program
// does not keep.
StoredKey* slot_for(KeysFile& f, std::string_view name) {
  if (name == kDeepgramKeyName) return &f.deepgram;
  if (name == kOpenAiKeyName) return &f.openai;
  return nullptr;
}

// The text after the line's "=": the key protected in quotes, a kept value as it was stored, or
// empty quotes. A kept value gets no quotes of its own: the reader strips every quote at both
// ends, so wrapping one that ends in a quote would change it on every save.
core::Result<std::string> stored_value(platform::Protector& protector, const KeySlot& slot) {
  if (!slot.key.empty()) {
    // If sealing fails, the error ends the whole write; the plain key is not stored in its place.
    Q_TRY_ASSIGN(sealed, config::protect_key_value(protector, slot.key));
    return "\"" + sealed + "\"";
  }
  if (slot.stored) return *slot.stored;
  return std::string("\"\"");
}

// What a rewrite puts in a line for a key the file held (or could not open).
KeySlot slot_from_file(const StoredKey& k, std::string fallback_key) {
  // An opened key wins over a kept value, and the fallback is used only when the file gave
  // neither.
  if (k.key) return KeySlot{*k.key, std::nullopt};
  if (k.unopened) return KeySlot{std::string(), k.unopened};
  return KeySlot{std::move(fallback_key), std::nullopt};
}

}  // namespace

// Searches the raw text of both files and opens nothing, so it can answer without a protector.
bool sealed_credentials_stored(const core::Result<fs::path>& app_dir) {
  if (!app_dir) return false;
  // In the config file the marker counts only directly after a quote, where a string value begins.
  // In keys.env it counts anywhere, as values there may stand without quotes.
  const std::string quoted = "\"" + std::string(config::kProtectedMarker);
  for (auto [name, marker] : {std::pair{kKeysFileName, std::string_view(config::kProtectedMarker)},
                              std::pair{config::kConfigFileName, std::string_view(quoted)}}) {
    auto text = core::read_user_file(*app_dir / name, kKeysFileLimit);
    // A file that could not be read counts as holding no marker, and the search goes on.
    if (text && text->find(marker) != std::string::npos) return true;
  }
  return false;
}

core::Result<fs::path> keys_env_path(framework::App& app) {
  return core::app_file_path(app.app_data_dir(), kKeysFileName);
}

// Of several lines with one name, the last usable value wins. An empty one does not erase an
// earlier one: a line with abc followed by a line with "" still gives abc.
KeysFile parse_keys_env(std::string_view text, platform::Protector& protector) {
  KeysFile out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" separates, so a value may contain more of them: NAME=ab== has the value
    // ab==.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = core::trim(line.substr(0, eq));
    // Two views of one text: as_stored keeps its quotes so that it can be written back unchanged,
    // and `value` loses them for reading. With "abc" in the file, as_stored is five characters
    // long and `value` three.
    const std::string_view as_stored = core::trim(line.substr(eq + 1));
    std::string_view value = core::trim(strip_quotes(as_stored));
    if (value.empty()) continue;
    StoredKey* slot = slot_for(out, name);
    if (config::is_protected_form(value)) {
      auto opened = config::unprotect_key_value(protector, value);
      if (!opened) {
        // Keeps the quoted form, and the loop goes on, so one value that cannot be opened does not
        // cost the other key.
        if (slot != nullptr) slot->unopened = std::string(as_stored);
        continue;
      }
      std::string_view key = core::trim(*opened);
      if (key.empty()) continue;
      if (slot != nullptr) slot->key = std::string(key);
      continue;
    }
    if (slot == nullptr) continue;
    slot->key = std::string(value);
    // Tells merge_api_keys_with_env that the file holds an unsealed key and needs a rewrite.
    out.has_plain = true;
  }
  return out;
}

KeysFile read_keys_env(const fs::path& path, platform::Protector& protector) {
  auto text = core::read_user_file_utf8(path, kKeysFileLimit);
  if (!text) {
    // A failed read gives empty slots plus the reason; load_api_keys_into_env uses that reason to
    // decide about moving the file.
    KeysFile none;
    none.unreadable = text.error();
    return none;
  }
  return parse_keys_env(*text, protector);
}

core::Result<std::string> keys_env_text(platform::Protector& protector, const KeySlot& deepgram,
                                        const KeySlot& openai) {
  Q_TRY_ASSIGN(dg, stored_value(protector, deepgram));
  Q_TRY_ASSIGN(oa, stored_value(protector, openai));
  std::string text(kKeysHeader);
  text += "\n";
  text += kDeepgramKeyName;
  text += "=" + dg + "\n";
  text += kOpenAiKeyName;
  text += "=" + oa + "\n";
  return text;
}

core::Result<void> write_keys_env_slots(const fs::path& path, platform::Protector& protector, const KeySlot& deepgram,
                                        const KeySlot& openai) {
  Q_TRY_ASSIGN(text, keys_env_text(protector, deepgram, openai));
  // Only this user needs to read the file, from its first moment; an existing file keeps the
  // mode its owner gave it.
  return core::replace_file_atomic(path, text, 0600);
}

core::Result<void> write_keys_env(const fs::path& path, platform::Protector& protector, std::string_view deepgram,
                                  std::string_view openai) {
  // Nothing from the present file is carried over: an empty argument becomes empty quotes.
  return write_keys_env_slots(path, protector, KeySlot{std::string(deepgram), std::nullopt},
                              KeySlot{std::string(openai), std::nullopt});
}

void load_api_keys_into_env(core::Env& env, const core::Result<fs::path>& path, platform::Protector& protector,
                            const config::WarnSink& warn) {
  // No directory or no file is an ordinary state here, so it passes without a warning.
  if (!path || !core::file_exists(*path)) return;
  KeysFile f = read_keys_env(*path, protector);
  // Other read errors leave the file in its place; the slots are then empty and no variable is set
  // below.
  if (f.unreadable && core::is_unreadable_text(*f.unreadable)) {
    // Kept for the user, out of the way of the merge and of the next save.
    auto aside = core::rename_aside(*path);
    config::warn(warn, "keys",
                 "keys_file_unreadable path=" + path->string() + " reason=" + *f.unreadable +
                     (aside ? " renamed_to=" + aside->string() : " rename_failed=" + aside.error()));
    return;
  }
  // The file's key replaces what the variable held, and a key the file lacks leaves its variable
  // alone.
  if (f.deepgram.key) env.set(kDeepgramKeyName, *f.deepgram.key);
  if (f.openai.key) env.set(kOpenAiKeyName, *f.openai.key);
}

core::Result<void> merge_api_keys_with_env(core::Env& env, const core::Result<fs::path>& path,
                                           platform::Protector& protector) {
  if (!path) return core::err(path.error());
  bool exists = core::file_exists(*path);
  KeysFile f = exists ? read_keys_env(*path, protector) : KeysFile{};
  // Each variable gets its effective key; one that serves this run only keeps that mark.
  auto effective = [&](std::string_view name, const StoredKey& stored, bool& saveable) {
    // The file wins over the environment, and a key that came from it may be saved again.
    if (stored.key) {
      saveable = true;
      env.set(name, *stored.key);
      return *stored.key;
    }
    std::string key(core::trim(env.get(name)));
    saveable = !key.empty() && !env.for_run_only(name);
    // Set again because trimming may have changed the text. A blank variable is left untouched.
    if (!key.empty()) {
      if (saveable) {
        env.set(name, key);
      } else {
        env.set_for_run(name, key);
      }
    }
    return key;
  };
  bool dg_saveable = false;
  bool oa_saveable = false;
  std::string dg = effective(kDeepgramKeyName, f.deepgram, dg_saveable);
  std::string oa = effective(kOpenAiKeyName, f.openai, oa_saveable);
  // Merging never creates the file; without one, only the environment is updated.
  if (!exists) return core::ok();
  bool lacked = !f.deepgram.key || !f.openai.key;
  // Both keys must be fit to save. With Deepgram in the file and OpenAI in a lasting variable,
  // both lines are written. If the OpenAI key serves this run only, oa_saveable is false and the
  // file is not filled from it.
  if (dg_saveable && oa_saveable && lacked) {
    return write_keys_env_slots(*path, protector, slot_from_file(f.deepgram, dg), slot_from_file(f.openai, oa));
  }
  if (f.has_plain) {
    // The empty fallbacks keep a key meant for this run only out of the file, while plain keys are
    // written back sealed.
    return write_keys_env_slots(*path, protector, slot_from_file(f.deepgram, {}), slot_from_file(f.openai, {}));
  }
  return core::ok();
}

void load_api_keys_into_env(framework::App& app, platform::Protector& protector, const config::WarnSink& warn) {
  load_api_keys_into_env(app.env(), keys_env_path(app), protector, warn);
}

core::Result<void> merge_api_keys_with_env(framework::App& app, platform::Protector& protector) {
  return merge_api_keys_with_env(app.env(), keys_env_path(app), protector);
}

}  // namespace quillorin::setup
