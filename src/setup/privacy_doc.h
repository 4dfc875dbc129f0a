#pragma once
// Finding and reading the shipped privacy and security document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quillorin::setup {

inline constexpr std::string_view kPrivacyDocName = "PRIVACY_SECURITY.md";

/// The reply of read_privacy_security_doc.
struct PrivacyDoc {
  std::string content;
  std::string path;
};

/// {"content", "path"} in this order.
core::Json to_json(const PrivacyDoc& doc);

/// `dir` and `name` with one `sep` between them, none when `dir` already ends in one.
std::string join_path_text(std::string_view dir, std::string_view name, char sep);
/// The parent of `dir`, none at a root (a text that ends in `sep`) or without any `sep`.
std::optional<std::string> parent_path_text(std::string_view dir, char sep);

/// The candidates in order: resource dir + name, resource dir + "_up_" + name, current dir +
/// name, its parent + name; the first two without a resource dir, the last two without a
/// current dir, the last without a parent.
std::vector<std::string> privacy_doc_candidates(const std::optional<std::string>& resource_dir,
                                                const std::optional<std::string>& current_dir, char sep);

/// The first candidate whose metadata can be read (links followed), read whole as UTF-8.
/// Fails with "Failed reading PATH: ERROR" or "PRIVACY_SECURITY.md not found. Attempted: " and
/// the candidates joined by "; ".
core::Result<PrivacyDoc> read_first_privacy_doc(const std::vector<std::string>& candidates);

/// The command: the resource directory is the running executable's (resolved) folder.
core::Result<PrivacyDoc> read_privacy_security_doc();

}  // namespace quillorin::setup
