#include "insertion/trace.h"

#include <atomic>
#include <cstdio>

#include "core/text.h"

namespace quillorin::insertion {
namespace {

std::atomic<std::uint64_t> insert_sequence{1};

}  // namespace

std::uint64_t next_insert_sequence() { return insert_sequence.fetch_add(1, std::memory_order_relaxed); }

bool insert_trace_enabled(const core::Env& env) {
  // lookup() reads a value that is not valid UTF-8 as missing.
  std::optional<std::string> value = env.lookup("QUILLORIN_INSERT_TRACE");
  if (!value) return false;
  const std::string v = core::ascii_lower(core::trim(*value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

void insert_trace(const Context& ctx, std::uint64_t sequence, std::string_view message) {
  if (ctx.env == nullptr || !insert_trace_enabled(*ctx.env)) return;
  std::string line = "[insert-trace #" + std::to_string(sequence) + "] ";
  line.append(message).push_back('\n');
  if (ctx.trace_sink) {
    ctx.trace_sink(line);
    return;
  }
  // One write per line: stdio holds the stream's lock for the whole call, so concurrent lines
  // never mix. Without a usable standard error the line is simply lost.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string format_optional_hwnd(std::optional<platform::WindowHandle> window) {
  if (!window) return "<none>";
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(*window));
  return buf;
}

std::string format_hwnd(platform::WindowHandle window) {
  return format_optional_hwnd(window == 0 ? std::nullopt : std::optional<platform::WindowHandle>(window));
}

std::string format_optional_point(const std::optional<platform::Point>& point) {
  if (!point) return "None";
  return "Some((" + std::to_string(point->x) + ", " + std::to_string(point->y) + "))";
}

}  // namespace quillorin::insertion
