#pragma once
// Simulated input on a SimDesktop: pointer moves and clicks reach the desktop (its click
// effect), typed text reaches the focused control, Ctrl+V (with or without Shift, its letter by
// the layout or by its place) pastes the fake clipboard's text there and Shift+Insert its primary
// selection, the key without a symbol gives nothing, and the keys the user holds answer the
// key-state query. Failure injection for each step (the letter's steps share LayoutKey's, the
// blank key Key's); every step is written to the desktop's journal.
//
// Threads: any; one mutex guards the state. Ownership: tests own it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/input_simulator.h"
#include "platform/testing/fake_clipboard.h"
#include "platform/testing/sim_desktop.h"

namespace quillorin::platform::testing {

class SimInput final : public InputSimulator {
 public:
  /// `clipboard` may be null: Ctrl+V then pastes nothing.
  SimInput(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<FakeClipboard> clipboard);

  /// The steps that can be made to fail.
  enum class Step { Create, Move, Click, Key, LayoutKey, Text };
  /// Makes the step answer `error` from now on (nullopt: it succeeds again).
  void fail(Step step, std::optional<std::string> error);

  /// While set, keys are sent but reach no window (a target that has stopped reading its
  /// input, or a client that grabbed the keyboard): no paste and no typing lands.
  void swallow_keys(bool swallow);

  /// A key the user holds down; `stuck` keeps it down through key-ups (a key the system still
  /// reports down after the release).
  void hold_key(std::uint8_t vk, bool stuck = false);

  core::Result<std::unique_ptr<Simulator>> create() override;
  bool is_key_down(std::uint8_t vk) override;
  void send_key_up(std::uint8_t vk) override;

 private:
  class Session;
  std::optional<std::string> failure(Step step);
  bool swallowing();
  std::shared_ptr<SimDesktop> desktop_;
  std::shared_ptr<FakeClipboard> clipboard_;
  std::mutex mu_;
  std::map<Step, std::string> failures_;
  std::set<std::uint8_t> held_;
  std::set<std::uint8_t> stuck_;
  bool swallow_ = false;
};

}  // namespace quillorin::platform::testing
