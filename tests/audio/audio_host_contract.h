/*
 * Exercises an audio host through its public interface alone, from finding the default microphone
 * to releasing a running stream. The fixture takes the host from its traits before each test, and
 * the stream test uses the same traits object to turn the sound on and off. The tests are only
 * registered here, so they run once a source file instantiates the suite with its own traits type.
 */
#pragma once
// What every platform::AudioHost promises, as one typed suite: run on the scripted host always and
// on the PulseAudio host against a private server. Each implementation gives a traits type:
//   static bool available();                 false skips the suite (no server)
//   std::shared_ptr<platform::AudioHost> host();
//   void feed(bool on);                     makes the default device produce blocks (or stops)

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/audio_host.h"

namespace quillorin::audio::contract {

using namespace std::chrono_literals;

template <class Traits>
class AudioHostContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so host_ stays null and the test body does not run.
    if (!Traits::available()) GTEST_SKIP() << "this host's facility is not running here";
    host_ = traits_.host();
  }
  Traits traits_;
  // Declared after traits_, so this reference is dropped before the traits are destroyed.
  std::shared_ptr<platform::AudioHost> host_;
};

TYPED_TEST_SUITE_P(AudioHostContract);

TYPED_TEST_P(AudioHostContract, TheDefaultDeviceIsAnInputWithItsOwnConfiguration) {
  auto device = this->host_->default_input_device();
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->name);
  auto all = this->host_->input_devices(true);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const auto& d) { return d.id == device->id; }));
  auto inputs = this->host_->input_devices(false);
  ASSERT_TRUE(inputs.ok());
  // Only the sizes are compared: passing false may shorten the list but never lengthen it.
  EXPECT_LE(inputs->size(), all->size());
  auto config = this->host_->default_input_config(*device);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_GT(config->sample_rate, 0u);
  EXPECT_GE(config->channels, 1u);
}

TYPED_TEST_P(AudioHostContract, AGoneDeviceReadsAsUnplugged) {
  const platform::AudioDevice gone{"quillorin-no-such-device", "Nothing"};
  auto config = this->host_->default_input_config(gone);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), platform::kAudioDeviceNotAvailableText);
  // The failure has to come from the build call itself, with the same text as above, not later
  // through the error callback.
  auto stream = this->host_->build_input_stream(
      gone, {48000, 1}, [](std::span<const float>) {}, [](const std::string&) {});
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), platform::kAudioDeviceNotAvailableText);
}

TYPED_TEST_P(AudioHostContract, AStartedStreamDeliversWholeFramesUntilItIsReleased) {
  auto device = this->host_->default_input_device();
  ASSERT_TRUE(device);
  auto config = this->host_->default_input_config(*device);
  ASSERT_TRUE(config.ok());
  // Atomic because a host may deliver blocks on its own thread; declared before the stream, so
  // they outlive it even when an assertion returns early.
  std::atomic<int> blocks{0};
  std::atomic<bool> partial{false};
  const std::uint16_t channels = config->channels;
  auto stream = this->host_->build_input_stream(
      *device, *config,
      [&](std::span<const float> block) {
        // Samples are counted across channels: with 2 channels, 960 samples are 480 whole frames,
        // while 961 would set the flag.
        if (block.size() % channels != 0) partial = true;
        ++blocks;
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(blocks.load(), 0);  // nothing before start
  ASSERT_TRUE((*stream)->start().ok());
  this->traits_.feed(true);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (blocks.load() < 5 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_GE(blocks.load(), 5);
  EXPECT_FALSE(partial.load());
  // Released while the feed is still on, so a steady count afterwards shows that the release ended
  // delivery, not a lack of sound.
  stream->reset();
  const int at_release = blocks.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(blocks.load(), at_release);
  this->traits_.feed(false);
}

// A new test must be named here too, or GoogleTest reports it as unregistered.
REGISTER_TYPED_TEST_SUITE_P(AudioHostContract, TheDefaultDeviceIsAnInputWithItsOwnConfiguration,
                            AGoneDeviceReadsAsUnplugged, AStartedStreamDeliversWholeFramesUntilItIsReleased);

}  // namespace quillorin::audio::contract
