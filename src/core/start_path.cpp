/*
 * Asks for the executable's path once and keeps that answer for later callers.
 */
#include "core/start_path.h"

#include "core/fs.h"

namespace quillorin::core {

const std::filesystem::path& start_executable_path() {
  static const std::filesystem::path start = own_executable_path();
  return start;
}

}  // namespace quillorin::core
