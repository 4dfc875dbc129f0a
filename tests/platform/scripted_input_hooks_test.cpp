// The input-hooks suite on the scripted pump.

#include "platform/testing/scripted_input_hooks.h"

#include "platform/input_hooks_contract.h"

namespace quillorin::platform::testing {
namespace {

// Keeps the concrete type so key and mouse stay callable, while hooks() gives the fixture the same
// object as an InputHooks.
struct ScriptedDriver {
  std::shared_ptr<ScriptedInputHooks> scripted = std::make_shared<ScriptedInputHooks>();
  bool ready() { return true; }
  std::shared_ptr<InputHooks> hooks() { return scripted; }
  void key(std::uint16_t vk, bool down) { scripted->key(vk, down); }
  void button(std::uint32_t down_message, std::uint32_t mouse_data) {
    scripted->mouse(down_message, 0, 0, mouse_data);
    // A release's message number is its press's plus one: 519 gives 520, 523 gives 524.
    scripted->mouse(down_message + 1, 0, 0, mouse_data);
  }
  // The state is read directly from the scripted hooks, so the expected value is ignored and
  // nothing waits.
  bool keyboard_withheld(bool) { return scripted->keyboard_withheld(); }
  bool middle_clicks_withheld(bool) { return scripted->mouse_buttons_withheld().middle; }
};

using Drivers = ::testing::Types<ScriptedDriver>;
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, InputHooksContract, Drivers);

}  // namespace
}  // namespace quillorin::platform::testing
