/*
 * Builds an ordered list of candidate paths as plain text and returns the content of the first one
 * that exists. The command turns the executable's folder and the working directory into UTF-8
 * text, the list builder joins them with the document's name, and the reader walks the result. The
 * separator is a parameter up to the last step, so both slash styles go through the same code.
 */
#include "setup/privacy_doc.h"

#include <filesystem>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "setup/path_text.h"

namespace quillorin::setup {

core::Json to_json(const PrivacyDoc& doc) {
  return core::record_json(doc, core::field("content", &PrivacyDoc::content), core::field("path", &PrivacyDoc::path));
}

std::string join_path_text(std::string_view dir, std::string_view name, char sep) {
  std::string out(dir);
  if (out.empty() || out.back() != sep) out.push_back(sep);
  out += name;
  return out;
}

// With '/', "/opt/app" gives "/opt", and "/opt" leaves an empty prefix that becomes "/". With '\',
// "C:\app" is cut to "C:" and gets its separator back, because "C:" alone does not name the
// drive's root.
std::optional<std::string> parent_path_text(std::string_view dir, char sep) {
  if (dir.empty() || dir.back() == sep) return std::nullopt;
  std::size_t last = dir.rfind(sep);
  if (last == std::string_view::npos) return std::nullopt;
  std::string parent(dir.substr(0, last));
  // Keep the separator of a root: "/" and drive roots such as "C:\".
  if (parent.empty() || parent.back() == ':') parent.push_back(sep);
  return parent;
}

std::vector<std::string> privacy_doc_candidates(const std::optional<std::string>& resource_dir,
                                                const std::optional<std::string>& current_dir, char sep) {
  std::vector<std::string> out;
  if (resource_dir) {
    out.push_back(join_path_text(*resource_dir, kPrivacyDocName, sep));
    // For "/opt/app" this is "/opt/app/_up_/PRIVACY_SECURITY.md".
    out.push_back(join_path_text(join_path_text(*resource_dir, "_up_", sep), kPrivacyDocName, sep));
  }
  if (current_dir) {
    out.push_back(join_path_text(*current_dir, kPrivacyDocName, sep));
    if (auto parent = parent_path_text(*current_dir, sep)) out.push_back(join_path_text(*parent, kPrivacyDocName, sep));
  }
  return out;
}

core::Result<PrivacyDoc> read_first_privacy_doc(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    // Only a missing candidate is skipped. One that exists but cannot be read ends the search, so
    // its error is reported instead of being hidden by a later candidate.
    if (!core::file_exists(candidate)) continue;
    auto text = core::read_file_utf8(candidate);
    if (!text) return core::err("Failed reading " + candidate + ": " + text.error());
    return PrivacyDoc{std::move(text).value(), candidate};
  }
  std::string message = "PRIVACY_SECURITY.md not found. Attempted: ";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) message += "; ";
    message += candidates[i];
  }
  return core::err(message);
}

core::Result<PrivacyDoc> read_privacy_security_doc() {
  std::optional<std::string> resource_dir;
  if (auto dir = core::executable_dir()) resource_dir = path_text(*dir);
  std::optional<std::string> current_dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // The error_code overload does not throw for a missing working directory; the candidates based
  // on it are then left out.
  if (!ec) current_dir = path_text(cwd);
  return read_first_privacy_doc(privacy_doc_candidates(resource_dir, current_dir, '/'));
}

}  // namespace quillorin::setup
