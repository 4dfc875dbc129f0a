#include "core/c_callback.h"

#include <cstdio>

namespace quillorin::core {

void log_escaped_exception(std::string_view where, const std::exception* e) noexcept {
  // stdio, not iostreams: no allocation and no exception on this path.
  const char* what = "unknown exception";
  if (e != nullptr) {
    try {
      what = e->what();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "[callback] %.*s: exception escaped: %s\n", static_cast<int>(where.size()), where.data(), what);
  std::fflush(stderr);
}

}  // namespace quillorin::core
