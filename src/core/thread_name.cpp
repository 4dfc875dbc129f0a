#include "core/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace quillorin::core {

void name_this_thread(std::string_view name) noexcept {
  // The kernel refuses a longer name outright; the first 15 bytes still tell the thread apart.
  std::array<char, 16> cut{};
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), cut.size() - 1), cut.begin());
  (void)pthread_setname_np(pthread_self(), cut.data());
}

}  // namespace quillorin::core
