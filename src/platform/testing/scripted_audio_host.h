#pragma once
// The audio capture facility as a script: devices with names and configurations, failures to
// inject, and streams whose blocks and errors the test delivers itself.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace quillorin::platform::testing {

/// Threads: every member may be called from any thread. deliver() and raise_error() stand in for
/// the facility's stream thread; they call the callbacks of every started stream in opening order.
/// Ownership: the host outlives its streams; a released stream is never called again.
class ScriptedAudioHost : public AudioHost {
 public:
  struct Device {
    std::string id;
    /// nullopt: the name cannot be read.
    std::optional<std::string> name;
    AudioInputConfig config;
    /// Set: reading the default configuration fails with this text.
    std::optional<std::string> config_error;
    /// Captures what an output plays.
    bool monitor = false;
  };

  /// One stream the host opened, as the test sees it.
  struct StreamRecord {
    std::string device_id;
    AudioInputConfig config;
    bool started = false;
    bool released = false;
  };

  /// Replaces the device list (facility order) and the default device's id (nullopt: none).
  void set_devices(std::vector<Device> devices, std::optional<std::string> default_id);
  /// Set: enumeration fails with this text.
  void fail_enumeration(std::optional<std::string> text);
  /// Set: opening, or starting, a stream fails with this text.
  void fail_build(std::optional<std::string> text);
  void fail_start(std::optional<std::string> text);

  /// Calls the data callback of every started, unreleased stream with `block`.
  void deliver(std::span<const float> block);
  /// Calls the error callback of every started, unreleased stream.
  void raise_error(const std::string& text);

  /// Every stream opened so far, in order.
  std::vector<StreamRecord> streams() const;
  /// Streams started and not released.
  std::size_t running_streams() const;
  /// Waits until exactly `count` streams run; false on time-out.
  bool wait_for_running(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until build_input_stream has been called `count` times, failed calls included.
  bool wait_for_builds(std::size_t count, std::chrono::milliseconds timeout) const;

  std::optional<AudioDevice> default_input_device() override;
  core::Result<std::vector<AudioDevice>> input_devices(bool with_monitors) override;
  core::Result<AudioInputConfig> default_input_config(const AudioDevice& device) override;
  core::Result<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                     const AudioInputConfig& config,
                                                                     AudioDataCallback on_data,
                                                                     AudioErrorCallback on_error) override;

 private:
  class Stream;
  struct Slot {
    StreamRecord record;
    AudioDataCallback on_data;
    AudioErrorCallback on_error;
  };
  template <class F>
  void for_each_running(F call);
  void set_started(std::size_t index);
  void release(std::size_t index);
  std::size_t running_locked() const;

  // Held while a callback runs, so a release waits for it (the facility's guarantee).
  mutable std::mutex callback_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Device> devices_;
  std::optional<std::string> default_id_;
  std::optional<std::string> enumeration_error_;
  std::optional<std::string> build_error_;
  std::optional<std::string> start_error_;
  std::size_t builds_ = 0;
  std::deque<Slot> slots_;  // stable while a callback runs and another stream opens
};

}  // namespace quillorin::platform::testing
