#include "config/context.h"

#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "platform/sodium/sodium_protector.h"

namespace quillorin::config {

namespace {

struct Context {
  std::mutex mu;
  WarnSink sink;
  std::shared_ptr<platform::Protector> protector;
  // One default protector per application directory (the directory holds its key file).
  std::map<std::string, std::shared_ptr<platform::Protector>> defaults;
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

void set_protector(std::shared_ptr<platform::Protector> protector) {
  std::lock_guard lock(context().mu);
  context().protector = std::move(protector);
}

std::shared_ptr<platform::Protector> protector_for(framework::App& app) {
  std::lock_guard lock(context().mu);
  Context& c = context();
  if (c.protector) return c.protector;
  auto dir = app.app_data_dir();
  std::string where = dir ? dir->string() : std::string();
  auto& p = c.defaults[where];
  if (!p) p = platform::sodium::make_protector(app.env(), dir, [](std::string_view m) { warn("protector", m); });
  return p;
}

}  // namespace quillorin::config
