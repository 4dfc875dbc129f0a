// The audio host contract on the scripted host, fed by a thread standing in for the stream thread.
#include "audio/audio_host_contract.h"
#include "platform/testing/scripted_audio_host.h"

namespace quillorin::audio::contract {
namespace {

struct ScriptedTraits {
  static bool available() { return true; }
  std::shared_ptr<platform::AudioHost> host() {
    scripted = std::make_shared<platform::testing::ScriptedAudioHost>();
    scripted->set_devices({{"mic", "Microphone", {44100, 2}, std::nullopt, false},
                           {"out.monitor", "Monitor of Speakers", {48000, 2}, std::nullopt, true}},
                          "mic");
    return scripted;
  }
  void feed(bool on) {
    if (on) {
      running = true;
      feeder = std::thread([this] {
        const std::vector<float> block(882, 0.25f);  // 10 ms of stereo at 44.1 kHz
        while (running) {
          scripted->deliver(block);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    } else if (feeder.joinable()) {
      running = false;
      feeder.join();
    }
  }
  ~ScriptedTraits() { feed(false); }

  std::shared_ptr<platform::testing::ScriptedAudioHost> scripted;
  std::atomic<bool> running{false};
  std::thread feeder;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, AudioHostContract, ScriptedTraits);

}  // namespace
}  // namespace quillorin::audio::contract
