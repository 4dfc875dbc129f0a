/*
 * Builds the contexts that insertions run with, either around given services or around null ones,
 * and carries out their fixed waits through a replaceable sleep function.
 */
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

std::shared_ptr<const Context> make_context(std::shared_ptr<platform::Desktop> desktop,
                                            std::shared_ptr<platform::InputSimulator> input,
                                            std::shared_ptr<platform::Clipboard> clipboard, core::Env& env) {
  auto ctx = std::make_shared<Context>();
  ctx->desktop = std::move(desktop);
  ctx->input = std::move(input);
  ctx->clipboard = std::move(clipboard);
  // Only the address is kept, so `env` must outlive the context.
  ctx->env = &env;
  return ctx;
}

Context headless_context() {
  // `env` stays null, which an insertion takes as minimal pointer restore.
  Context ctx;
  ctx.desktop = platform::make_null_desktop();
  ctx.input = platform::make_null_input_simulator();
  ctx.clipboard = platform::make_null_clipboard();
  return ctx;
}

}  // namespace quillorin::insertion
