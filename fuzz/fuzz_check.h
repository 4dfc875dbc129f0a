#pragma once
// What the fuzz targets share: the property check that stops the run (libFuzzer keeps the input
// as a crash), a view of the input as text, and a scratch folder for targets that read files.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace quillorin::fuzz {

/// The input bytes as a text view (not necessarily UTF-8).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A new folder under /tmp, removed when the process exits normally. Call once, from
/// LLVMFuzzerInitialize.
inline std::filesystem::path make_scratch_dir(std::string_view name) {
  static std::filesystem::path dir;
  std::string pattern = "/tmp/quillorin-" + std::string(name) + "-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] { std::filesystem::remove_all(dir); });
  return dir;
}

/// Whether the brackets of a JSON text nest no deeper than `limit` (strings not excluded, so this
/// errs on the shallow side). Readers that recurse are handed documents within their bound.
inline bool nested_within(std::string_view text, int limit) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace quillorin::fuzz

/// Stops the run when the property does not hold.
#define QFUZZ_CHECK(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) ::quillorin::fuzz::property_failed(#cond, __FILE__, __LINE__);           \
  } while (false)
