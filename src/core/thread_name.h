#pragma once
// The one way a thread of ours takes its name, the one top -H, gdb and /proc show.

#include <string_view>

namespace quillorin::core {

/// Names the calling thread; Linux keeps the first 15 bytes of `name`.
void name_this_thread(std::string_view name) noexcept;

}  // namespace quillorin::core
