/*
 * Translates a hook record into the event name and JSON payload the pages receive. Both functions
 * visit the same variant and must agree on each alternative, since name and payload describe one
 * event.
 */
#include "hotkey/hook_event.h"

namespace quillorin::hotkey {
namespace {

// Merges several lambdas into one visitor. No lambda here is generic, so a new HookEvent
// alternative stops compiling until both visits handle it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

core::Json position(std::int32_t x, std::int32_t y) {
  core::Json out = core::Json::object();
  out["x"] = x;
  out["y"] = y;
  return out;
}

}  // namespace

std::string_view hook_event_name(const HookEvent& event) {
  return std::visit(Overload{
                        [](const hook_event::Named& e) { return e.name; },
                        [](const hook_event::MouseClicked&) { return kMouseClickedEvent; },
                        [](const hook_event::MouseReleased&) { return kMouseReleasedEvent; },
                        [](const hook_event::MouseCaptured&) { return kMouseCapturedEvent; },
                        [](const hook_event::KeyboardCaptured&) { return kKeyboardCapturedEvent; },
                    },
                    event);
}

// The captured button is a view, so it is copied into a string to build the JSON value.
core::Json hook_event_payload(const HookEvent& event) {
  return std::visit(Overload{
                        [](const hook_event::Named&) { return core::Json(nullptr); },
                        [](const hook_event::MouseClicked& e) { return position(e.x, e.y); },
                        [](const hook_event::MouseReleased& e) { return position(e.x, e.y); },
                        [](const hook_event::MouseCaptured& e) { return core::Json(std::string(e.button)); },
                        [](const hook_event::KeyboardCaptured& e) { return core::Json(e.label); },
                    },
                    event);
}

}  // namespace quillorin::hotkey
