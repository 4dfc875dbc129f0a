#pragma once
// The .env file read at start-up.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/env.h"
#include "core/result.h"

namespace quillorin::app {

/// What a .env file may hold at most.
inline constexpr std::size_t kDotenvLimit = 1u << 20;

/// Whether a .env file may set `name`: only the app's own settings and the two service keys,
/// so a planted file cannot reach loader or toolkit variables; never a host (the update feed,
/// the usage collector), the relay's address or a test hook, which only the process environment
/// names.
bool dotenv_may_set(std::string_view name);

/// Whether no one but this user (and root) may write in `dir`: owned by either, no write bit for
/// group or others.
bool dotenv_trusted_folder(const std::filesystem::path& dir);

/// The bytes of a .env file when it is the user's own: a regular file this user owns that no
/// one else may write, in a folder (and, for a link, beside a target) that no one else may write
/// in; what refused it otherwise.
core::Result<std::string> read_trusted_dotenv(const std::filesystem::path& path);

/// The first regular file named ".env" in `start_dir` or one of its parents; nullopt when none.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start_dir);

/// Applies the KEY=VALUE lines of `text` (a .env file's bytes) to `env` in order. A leading
/// UTF-8 byte-order mark is skipped; blank lines and "#" comments are skipped; an optional
/// "export " prefix is allowed; values may be bare (trimmed, " #" starts a comment), in single
/// quotes (literal) or in double quotes (\n \r \t \" \\ \$ escapes). A variable that exists in
/// `env` keeps its value; a name dotenv_may_set refuses is skipped. What it sets serves this run
/// only (Env::set_for_run). The first line that cannot be parsed stops loading; what earlier
/// lines set stays.
void apply_dotenv(core::Env& env, std::string_view text);

/// Finds the .env from `start_dir` upward and applies it when read_trusted_dotenv takes it; a
/// missing, refused or unreadable file does nothing. Nothing is reported.
void load_dotenv(core::Env& env, const std::filesystem::path& start_dir);

}  // namespace quillorin::app
