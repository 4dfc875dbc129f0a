/*
 * Plays the audio host from scripted state: a test sets devices and failures, the code under test
 * opens and starts streams, and the test then pushes blocks or errors into the running ones. Each
 * successful build appends a slot holding the callbacks and a record, and the returned stream
 * refers to it by index. Two mutexes split the work: one guards the state, the other is held while
 * callbacks run. Where both are needed, callback_mu_ is taken first.
 */
#include "platform/testing/scripted_audio_host.h"

#include <algorithm>
#include <utility>

namespace quillorin::platform::testing {

// A handle to one slot. Destroying it is what releases the stream, so it must go before the host
// does.
class ScriptedAudioHost::Stream : public AudioInputStream {
 public:
  Stream(ScriptedAudioHost* host, std::size_t index) : host_(host), index_(index) {}
  ~Stream() override { host_->release(index_); }
  core::Result<void> start() override {
    {
      // The inner scope gives up mu_ before set_started, which locks it again; std::mutex must not
      // be locked twice by one thread.
      std::lock_guard lock(host_->mu_);
      if (host_->start_error_) return core::err(*host_->start_error_);
    }
    host_->set_started(index_);
    return core::ok();
  }

 private:
  ScriptedAudioHost* host_;
  std::size_t index_;
};

void ScriptedAudioHost::set_devices(std::vector<Device> devices, std::optional<std::string> default_id) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
  default_id_ = std::move(default_id);
}

void ScriptedAudioHost::fail_enumeration(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  enumeration_error_ = std::move(text);
}

void ScriptedAudioHost::fail_build(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  build_error_ = std::move(text);
}

void ScriptedAudioHost::fail_start(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  start_error_ = std::move(text);
}

template <class F>
void ScriptedAudioHost::for_each_running(F call) {
  // Held through all the calls, so release() on another thread waits until they finish. A callback
  // must therefore not destroy a stream of this host, since that would wait for the lock its own
  // thread holds.
  std::lock_guard callbacks(callback_mu_);
  std::vector<Slot*> targets;
  {
    // mu_ is held only while picking targets, so a callback may open or start streams. A stream
    // started by a callback is not in the list and gets its first block with the next delivery.
    std::lock_guard lock(mu_);
    for (Slot& s : slots_) {
      if (s.record.started && !s.record.released) targets.push_back(&s);
    }
  }
  for (Slot* s : targets) call(*s);
}

void ScriptedAudioHost::deliver(std::span<const float> block) {
  for_each_running([&](Slot& s) { s.on_data(block); });
}

void ScriptedAudioHost::raise_error(const std::string& text) {
  for_each_running([&](Slot& s) { s.on_error(text); });
}

std::vector<ScriptedAudioHost::StreamRecord> ScriptedAudioHost::streams() const {
  std::lock_guard lock(mu_);
  std::vector<StreamRecord> out;
  for (const Slot& s : slots_) out.push_back(s.record);
  return out;
}

std::size_t ScriptedAudioHost::running_locked() const {
  std::size_t n = 0;
  for (const Slot& s : slots_) n += (s.record.started && !s.record.released) ? 1 : 0;
  return n;
}

std::size_t ScriptedAudioHost::running_streams() const {
  std::lock_guard lock(mu_);
  return running_locked();
}

bool ScriptedAudioHost::wait_for_running(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Tests for equality, so a count that is passed before this thread wakes is missed;
  // wait_for_builds accepts any count at or above its target instead.
  return cv_.wait_for(lock, timeout, [&] { return running_locked() == count; });
}

bool ScriptedAudioHost::wait_for_builds(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return builds_ >= count; });
}

std::optional<AudioDevice> ScriptedAudioHost::default_input_device() {
  std::lock_guard lock(mu_);
  if (!default_id_) return std::nullopt;
  for (const Device& d : devices_) {
    if (d.id == *default_id_) return AudioDevice{d.id, d.name};
  }
  return std::nullopt;
}

core::Result<std::vector<AudioDevice>> ScriptedAudioHost::input_devices(bool with_monitors) {
  std::lock_guard lock(mu_);
  if (enumeration_error_) return core::err(*enumeration_error_);
  std::vector<AudioDevice> out;
  for (const Device& d : devices_) {
    // Inputs come first and monitors follow, each group in list order: with monitor A before
    // microphone B, the answer is B, then A.
    if (!d.monitor) out.push_back(AudioDevice{d.id, d.name});
  }
  if (with_monitors) {
    for (const Device& d : devices_) {
      if (d.monitor) out.push_back(AudioDevice{d.id, d.name});
    }
  }
  return out;
}

core::Result<AudioInputConfig> ScriptedAudioHost::default_input_config(const AudioDevice& device) {
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (d.id != device.id) continue;
    if (d.config_error) return core::err(*d.config_error);
    return d.config;
  }
  return core::err(std::string(kAudioDeviceNotAvailableText));
}

core::Result<std::unique_ptr<AudioInputStream>> ScriptedAudioHost::build_input_stream(const AudioDevice& device,
                                                                                      const AudioInputConfig& config,
                                                                                      AudioDataCallback on_data,
                                                                                      AudioErrorCallback on_error) {
  std::lock_guard lock(mu_);
  // Counted and announced before the failure checks, so a test can wait for an attempt that is
  // going to fail.
  ++builds_;
  cv_.notify_all();
  if (build_error_) return core::err(*build_error_);
  const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device.id; });
  if (!known) return core::err(std::string(kAudioDeviceNotAvailableText));
  slots_.push_back(Slot{StreamRecord{device.id, config}, std::move(on_data), std::move(on_error)});
  cv_.notify_all();
  // Slots are never erased, so the index of the last one stays valid for the life of the stream.
  return std::unique_ptr<AudioInputStream>(std::make_unique<Stream>(this, slots_.size() - 1));
}

void ScriptedAudioHost::set_started(std::size_t index) {
  std::lock_guard lock(mu_);
  slots_[index].record.started = true;
  cv_.notify_all();
}

void ScriptedAudioHost::release(std::size_t index) {
  std::lock_guard callbacks(callback_mu_);
  std::lock_guard lock(mu_);
  // The started flag stays set, which is why running streams are those started and not released.
  // The record also stays visible in streams(); only the callbacks are dropped.
  slots_[index].record.released = true;
  slots_[index].on_data = nullptr;
  slots_[index].on_error = nullptr;
  cv_.notify_all();
}

}  // namespace quillorin::platform::testing
