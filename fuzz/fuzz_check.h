#pragma once
// What the fuzz targets share: the property check that stops the run (libFuzzer keeps the input
// as a crash), and a view of the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillorin::fuzz {

/// The input bytes as a text view (not necessarily UTF-8).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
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
