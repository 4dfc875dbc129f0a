/*
 * Runs the shared DesktopContract suite against SimDesktop, with SimHarness translating the
 * suite's window operations into calls on the simulation.
 */
#include "platform/testing/sim_desktop.h"

#include "desktop_contract.h"

namespace quillorin::platform::contract {
namespace {

class SimHarness {
 public:
  SimHarness() { sim_.add_monitor({0, 0, 1280, 800}, {0, 0, 1280, 800}); }
  Desktop& desktop() { return sim_; }
  WindowHandle create_window(Rect outer) {
    testing::SimDesktop::SimWindow w;
    w.class_name = "quillorin";
    w.rect = outer;
    w.process_id = sim_.current_process_id();
    // The handle is incremented before use, so the first window gets 101 and no handle is reused
    // within a harness.
    sim_.add_window(++next_, w);
    return next_;
  }
  void destroy_window(WindowHandle w) { sim_.remove_window(w); }
  // Asks once without waiting, so simulated changes must show immediately.
  bool eventually(const std::function<bool()>& done) { return done(); }
  bool available() const { return true; }

 private:
  testing::SimDesktop sim_;
  WindowHandle next_ = 100;
};

using Harnesses = ::testing::Types<SimHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, DesktopContract, Harnesses);

}  // namespace
}  // namespace quillorin::platform::contract
