#pragma once
// What the fuzz targets share: the property check that stops the run (libFuzzer keeps the input
// as a crash), a view of the input as text, the pick of a check by the first byte, and a scratch
// folder for targets that read files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace quillorin::fuzz {

/// The input bytes as a text view (not necessarily UTF-8).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The first byte picks one of `checks` (its value modulo their number), which reads the rest;
/// an empty input runs none.
inline void first_byte_picks(const std::uint8_t* data, std::size_t size,
                             std::initializer_list<void (*)(std::string_view)> checks) {
  if (size == 0) return;
  checks.begin()[data[0] % checks.size()](as_text(data + 1, size - 1));
}

/// The input cut at `separator` into at most `most` pieces (what follows the last one is left).
inline std::vector<std::string_view> pieces(std::string_view input, char separator, std::size_t most) {
  std::vector<std::string_view> out;
  while (out.size() < most) {
    const auto cut = input.find(separator);
    out.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  return out;
}

/// A new folder in memory (/dev/shm, else /tmp), removed when the process exits normally. Call
/// once, from LLVMFuzzerInitialize. In memory, the file round trips and the fsync of atomic
/// replacement cost next to nothing, so each input is not paced by the disk.
inline std::filesystem::path make_scratch_dir(std::string_view name) {
  static std::filesystem::path dir;
  std::error_code ec;
  const std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/quillorin-" + std::string(name) + "-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] { std::filesystem::remove_all(dir); });
  return dir;
}

/// How deep the arrays and objects of a JSON text nest (brackets inside strings do not count).
inline int json_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

/// Readers that recurse are handed documents within their bound (the bridge's is 128).
inline bool nested_within(std::string_view text, int limit) { return json_depth(text) <= limit; }

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace quillorin::fuzz

/// Stops the run when the property does not hold.
#define QFUZZ_CHECK(cond)                                                       \
  do {                                                                          \
    if (!(cond)) ::quillorin::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (false)
