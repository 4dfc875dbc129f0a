#include "core/startup_trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace quillorin::core {
namespace {

std::atomic<bool> g_on{false};
std::atomic<std::chrono::steady_clock::rep> g_origin{0};

}  // namespace

void enable_startup_trace(const Env& env) {
  if (!env.contains(kStartupTraceVar)) return;
  g_origin = std::chrono::steady_clock::now().time_since_epoch().count();
  g_on = true;
  // The origin on the system's monotonic clock, so another process (a benchmark) can place the
  // marks on its own time line.
  std::fprintf(stderr, "startup_trace origin_ns=%lld\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::duration(g_origin.load()))
                                          .count()));
}

bool startup_trace_on() { return g_on.load(std::memory_order_relaxed); }

void startup_mark(std::string_view what) {
  if (!startup_trace_on()) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::duration(now - g_origin.load())).count();
  std::string line = "startup_trace +";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ", ms);
  line.append(buf).append(what).append("\n");
  // One write per line, so marks of several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quillorin::core
