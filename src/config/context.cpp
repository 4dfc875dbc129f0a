#include "config/context.h"

#include <iostream>
#include <mutex>

namespace quillorin::config {

namespace {

struct Context {
  std::mutex mu;
  WarnSink sink;
};

// Never destroyed: commands on worker threads may still run while the process exits.
Context& context() {
  static auto* c = new Context();
  return *c;
}

}  // namespace

void set_warn_sink(WarnSink sink) {
  std::lock_guard lock(context().mu);
  context().sink = std::move(sink);
}

void warn(std::string_view source, std::string_view message) {
  WarnSink sink;
  {
    std::lock_guard lock(context().mu);
    sink = context().sink;
  }
  if (sink) {
    sink(source, message);
    return;
  }
  std::cerr << '[' << source << "] " << message << '\n';
}

}  // namespace quillorin::config
