#include "insertion/context.h"

#include <thread>

namespace quillorin::insertion {

void Context::wait(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace quillorin::insertion
