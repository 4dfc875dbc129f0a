/*
 * Tests the sink before the call, since calling an empty std::function throws; without a sink the
 * line goes to standard error.
 */
#include "config/context.h"

#include <iostream>

namespace quillorin::config {

void warn(const WarnSink& sink, std::string_view source, std::string_view message) {
  if (sink) {
    sink(source, message);
    return;
  }
  std::cerr << '[' << source << "] " << message << '\n';
}

}  // namespace quillorin::config
