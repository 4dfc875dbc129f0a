#include "audio/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/pcm.h"
#include "platform/testing/scripted_audio_host.h"
#include "support/poison.h"

namespace quillorin::audio {
namespace {

using namespace std::chrono_literals;
using platform::testing::ScriptedAudioHost;
using testing::HasSubstr;
using testing::Not;

const std::string kPoisoned(core::kPoisonedLockText);

std::vector<ScriptedAudioHost::Device> two_mics() {
  return {
      {"mic-a", "Built-in Microphone", {48000, 2}, std::nullopt, false},
      {"out.monitor", "Monitor of Speakers", {44100, 2}, std::nullopt, true},
      {"mic-b", "USB Headset", {16000, 1}, std::nullopt, false},
      {"mic-c", "USB Headset", {32000, 1}, std::nullopt, false},
      {"mic-d", std::nullopt, {8000, 1}, std::nullopt, false},
  };
}

// Polls `done` for up to two seconds (the capture thread runs on its own).
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<float> block_of(std::size_t n, float v) { return std::vector<float>(n, v); }

// The scripted host delivers on the test's own thread, so the stop and cancel pauses have nothing
// to wait for here.
const Sleep kNoPause = [](std::chrono::milliseconds) {};

// A step that waits until the test lets it go, and tells the test it has been reached.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// An audio server that is slow to name its default device.
class SlowHost : public platform::AudioHost {
 public:
  SlowHost(std::shared_ptr<platform::AudioHost> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  std::optional<platform::AudioDevice> default_input_device() override {
    gate_.pass();
    return inner_->default_input_device();
  }
  core::Result<std::vector<platform::AudioDevice>> input_devices(bool with_monitors) override {
    return inner_->input_devices(with_monitors);
  }
  core::Result<platform::AudioInputConfig> default_input_config(const platform::AudioDevice& device) override {
    return inner_->default_input_config(device);
  }
  core::Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
      const platform::AudioDevice& device, const platform::AudioInputConfig& config, platform::AudioDataCallback data,
      platform::AudioErrorCallback error) override {
    return inner_->build_input_stream(device, config, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<platform::AudioHost> inner_;
  Gate& gate_;
};

// Sixteen floats that occur nowhere else. The search holds them only scrambled by a key known at
// run time (a multiplication the compiler cannot undo), so it never finds a copy of its own.
constexpr std::size_t kMarkerLength = 16;
std::uint32_t marker_word(std::size_t k) { return 0x3E123400u + static_cast<std::uint32_t>(k) * 0x1111u + 7u; }
std::uint32_t scrambled(std::uint32_t word, std::uint32_t key) { return (word + key) * 0x9E3779B1u; }

// A block of `n` samples repeating the marker.
std::vector<float> marker_block(std::size_t n) {
  std::vector<float> block(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = marker_word(i % kMarkerLength);
    std::memcpy(&block[i], &w, sizeof w);
  }
  return block;
}

void wipe(std::vector<float>& v) {
  v.resize(v.capacity());
  explicit_bzero(v.data(), v.size() * sizeof(float));
  v = {};
}

// How many times the marker lies in this process's readable memory. The main thread's stack is
// left out: the search itself runs there, and what it has read passes through its registers.
std::size_t markers_in_memory() {
  const std::uint32_t key = static_cast<std::uint32_t>(::getpid()) | 1u;
  std::uint32_t needle[kMarkerLength];
  for (std::size_t k = 0; k < kMarkerLength; ++k) needle[k] = scrambled(marker_word(k), key);
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms[0] != 'r' || line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos ||
        line.find("[stack]") != std::string::npos)
      continue;
    const auto dash = range.find('-');
    regions.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                         std::stoull(range.substr(dash + 1), nullptr, 16));
  }
  std::ifstream mem("/proc/self/mem", std::ios::binary);
  std::vector<std::uint32_t> chunk(1 << 18);
  std::size_t found = 0;
  for (const auto& [begin, end] : regions) {
    for (std::uintptr_t at = begin; at < end; at += chunk.size() * 4) {
      const std::size_t bytes = std::min<std::uintptr_t>(chunk.size() * 4, end - at);
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      if (!mem.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(bytes))) continue;
      const std::size_t words = bytes / 4;
      for (std::size_t i = 0; i + kMarkerLength <= words; ++i) {
        std::size_t k = 0;
        while (k < kMarkerLength && scrambled(chunk[i + k], key) == needle[k]) ++k;
        if (k == kMarkerLength) {
          ++found;
          i += kMarkerLength - 1;
        }
      }
    }
  }
  explicit_bzero(chunk.data(), chunk.size() * 4);
  return found;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A recording on the scripted host with a stand-in for the streaming start that installs a live
// channel the way the speech module does, keeping its receiving end here.
class RecordingTest : public testing::Test {
 protected:
  RecordingTest() { host_->set_devices(two_mics(), "mic-a"); }

  StreamingStart streaming() {
    return [this](state::AppState& st, std::uint32_t rate, const std::string& language) -> core::Result<void> {
      streaming_calls_.push_back({rate, language});
      if (streaming_gate_) streaming_gate_->pass();
      if (streaming_error_) return core::err(*streaming_error_);
      auto [tx, rx] = core::unbounded_channel<state::PcmChunk>();
      live_ = std::move(rx);
      **st.live_audio_sender->lock() = std::move(tx);
      auto [result_tx, result_rx] = core::oneshot_channel<state::LiveResult>();
      result_sender_ = std::move(result_tx);
      **st.stream_session.lock() = std::move(result_rx);
      return core::ok();
    };
  }

  core::Result<void> start(std::optional<std::string> device = std::nullopt,
                           std::optional<std::string> language = std::nullopt) {
    return start_recording(*state_, host_, streaming(), device, language);
  }

  // Starts and waits until the capture thread's stream runs.
  void start_and_wait(std::optional<std::string> device = std::nullopt) {
    ASSERT_TRUE(start(device).ok());
    ASSERT_TRUE(host_->wait_for_running(1, 2s));
  }

  std::vector<state::PcmChunk> drain_live() {
    std::vector<state::PcmChunk> out;
    while (auto c = live_.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  std::shared_ptr<ScriptedAudioHost> host_ = std::make_shared<ScriptedAudioHost>();
  std::vector<std::pair<std::uint32_t, std::string>> streaming_calls_;
  std::optional<std::string> streaming_error_;
  Gate* streaming_gate_ = nullptr;
  core::Receiver<state::PcmChunk> live_;
  core::OneshotSender<state::LiveResult> result_sender_;
};

TEST_F(RecordingTest, ListingKeepsFacilityOrderAndDuplicatesAndLeavesOutMonitorsAndUnreadableNames) {
  auto names = list_input_devices(*host_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"Built-in Microphone", "USB Headset", "USB Headset"}));

  host_->set_devices({}, std::nullopt);
  EXPECT_TRUE(list_input_devices(*host_)->empty());

  host_->fail_enumeration("A backend-specific error has occurred: Connection refused");
  EXPECT_EQ(list_input_devices(*host_).error(), "A backend-specific error has occurred: Connection refused");
}

TEST_F(RecordingTest, DeviceChoice) {
  const struct {
    std::optional<std::string> requested;
    std::string device_id;
    bool not_found_line;
  } cases[] = {
      {std::nullopt, "mic-a", false},         {"USB Headset", "mic-b", false},  // the first of two with that name
      {"Monitor of Speakers", "mic-a", true},  // what an output plays is never recorded
      {"usb headset", "mic-a", true},         {"", "mic-a", true},
      {"USB Headset ", "mic-a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("<none>"));
    host_ = std::make_shared<ScriptedAudioHost>();
    host_->set_devices(two_mics(), "mic-a");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start(c.requested).ok());
    ASSERT_TRUE(host_->wait_for_running(1, 2s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(host_->streams().at(0).device_id, c.device_id);
    const std::string line =
        "[audio] Requested device '" + c.requested.value_or("") + "' not found; falling back to default input device\n";
    if (c.not_found_line) {
      EXPECT_THAT(err, HasSubstr(line));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("not found")));
    }
    ASSERT_TRUE(cancel_recording(*state_, kNoPause).ok());
    EXPECT_TRUE(host_->wait_for_running(0, 2s));
  }
}

TEST_F(RecordingTest, StartStoresTheDeviceConfigurationAndPassesTheLanguage) {
  testing::internal::CaptureStderr();
  start_and_wait("USB Headset");
  ASSERT_TRUE(start("Built-in Microphone", "de").ok());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[audio] Device: 16000Hz, 1 ch\n"));
  EXPECT_THAT(err, HasSubstr("[audio] Device: 48000Hz, 2 ch\n"));
  EXPECT_EQ(streaming_calls_, (std::vector<std::pair<std::uint32_t, std::string>>{{16000, "auto"}, {48000, "de"}}));
  EXPECT_EQ(**state_->sample_rate.lock(), 48000u);
  EXPECT_EQ(**state_->channel_count.lock(), 2u);
  // The second start released the first recording's stop channel, so its stream went.
  ASSERT_TRUE(eventually([&] {
    auto s = host_->streams();
    return s.size() == 2 && s[0].released && s[1].started;
  }));
  EXPECT_EQ(host_->streams().at(1).config.channels, 2u);
}

TEST_F(RecordingTest, StartFailures) {
  host_->set_devices(two_mics(), std::nullopt);
  EXPECT_EQ(start().error(), "No input device found");
  EXPECT_EQ(start("nothing like it").error(), "No input device found");

  auto broken = two_mics();
  broken[0].config_error = std::string(platform::kAudioStreamTypeNotSupportedText);
  host_->set_devices(broken, "mic-a");
  EXPECT_EQ(start().error(), platform::kAudioStreamTypeNotSupportedText);

  // No fallback to the default device when the lookup by name cannot enumerate.
  host_->set_devices(two_mics(), "mic-a");
  host_->fail_enumeration("A backend-specific error has occurred: timeout");
  EXPECT_EQ(start("USB Headset").error(), "A backend-specific error has occurred: timeout");
  // Nor for the default device: only a listed device is recorded.
  EXPECT_EQ(start().error(), "A backend-specific error has occurred: timeout");
  EXPECT_TRUE(streaming_calls_.empty());

  // No microphone, and what the speakers play as the server's default source: nothing to record.
  host_->fail_enumeration(std::nullopt);
  host_->set_devices({{"out.monitor", "Monitor of Speakers", {44100, 2}, std::nullopt, true}}, "out.monitor");
  EXPECT_TRUE(list_input_devices(*host_)->empty());
  EXPECT_EQ(start().error(), "No input device found");
  EXPECT_EQ(start("Monitor of Speakers").error(), "No input device found");
  EXPECT_TRUE(streaming_calls_.empty());
  EXPECT_TRUE(host_->streams().empty());
  EXPECT_FALSE(state_->recorder.lock().value()->has_value());
}

// A quick tap: the stop (or cancel) comes while start_recording still waits for the audio server
// or for the live session to start. That recording ends where it would have begun: no stream is
// opened, no live session stays, the slots are as after the stop.
TEST_F(RecordingTest, AStopOrCancelDuringTheStartEndsThatRecording) {
  for (const bool cancel : {false, true}) {
    for (const bool in_live_start : {false, true}) {
      SCOPED_TRACE(std::string(cancel ? "cancel" : "stop") +
                   (in_live_start ? " during the live start" : " during the device lookup"));
      auto scripted = std::make_shared<ScriptedAudioHost>();
      scripted->set_devices(two_mics(), "mic-a");
      Gate device_gate, live_gate;
      if (in_live_start) {
        device_gate.open();
        streaming_gate_ = &live_gate;
      }
      auto slow = std::make_shared<SlowHost>(scripted, device_gate);
      testing::internal::CaptureStderr();
      core::Result<void> started = core::err("not run");
      std::thread starting([&] { started = start_recording(*state_, slow, streaming(), std::nullopt, std::nullopt); });
      ASSERT_TRUE((in_live_start ? live_gate : device_gate).wait_reached());
      if (cancel) {
        ASSERT_TRUE(cancel_recording(*state_).ok());
      } else {
        auto wav = stop_recording(*state_);
        ASSERT_TRUE(wav.ok());
        EXPECT_EQ(wav->size(), 44u);
      }
      device_gate.open();
      live_gate.open();
      starting.join();
      streaming_gate_ = nullptr;
      EXPECT_TRUE(started.ok());
      std::this_thread::sleep_for(50ms);
      EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[audio] Recording stopped before it started\n"));
      EXPECT_TRUE(scripted->streams().empty());
      EXPECT_FALSE(state_->recorder.lock().value()->has_value());
      EXPECT_FALSE(state_->live_audio_sender->lock().value()->has_value());
      EXPECT_FALSE(state_->stream_session.lock().value()->has_value());
      EXPECT_EQ(streaming_calls_.size(), in_live_start ? 1u : 0u);
      streaming_calls_.clear();
    }
  }
}

// No samples stay in memory after a recording: not in the buffer's spare capacity, not in the
// storage it outgrew, not in the down-mix block.
TEST_F(RecordingTest, NoSampleStaysInMemoryAfterStopOrCancel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer keeps freed memory in quarantine, and the search would read its shadow too.
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    start_and_wait("USB Headset");  // one channel: the marker reaches the buffer bit for bit
    std::vector<float> block = marker_block(48000);
    for (int i = 0; i < 61; ++i) host_->deliver(block);  // past the minute the buffer holds at first
    wipe(block);
    drain_live();
    if (cancel) {
      ASSERT_TRUE(cancel_recording(*state_).ok());
    } else {
      auto wav = stop_recording(*state_);
      ASSERT_TRUE(wav.ok());
      EXPECT_EQ(wav->size(), 44u + 61u * 48000u * 2u);
      explicit_bzero(wav->data(), wav->size());
    }
    ASSERT_TRUE(host_->wait_for_running(0, 2s));
    EXPECT_TRUE(eventually([] { return markers_in_memory() == 0; })) << markers_in_memory() << " markers";
  }
}

TEST_F(RecordingTest, ALongRecordingGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  streaming_error_ = "no live session";  // the live chunks are not what this measures
  testing::internal::CaptureStderr();
  malloc_trim(0);  // what earlier tests freed is not this test's figure
  const std::size_t before = resident_bytes();
  start_and_wait("USB Headset");
  const std::vector<float> block = block_of(48000, 0.25f);
  for (int i = 0; i < 180; ++i) host_->deliver(block);  // three minutes at 48 kHz: 35 MB of samples
  const std::size_t recording = resident_bytes();
  auto wav = stop_recording(*state_);
  ASSERT_TRUE(wav.ok());
  // What stays is the WAV the caller holds (half the samples' size), not the samples.
  const std::size_t after = resident_bytes();
  testing::internal::GetCapturedStderr();
  EXPECT_GT(recording, before + 30'000'000);
  EXPECT_LT(after, before + wav->size() + 8'000'000) << "before " << before << ", while recording " << recording;
}

TEST_F(RecordingTest, BlocksReachTheBufferAndTheLiveSessionAsMonoPcm) {
  start_and_wait("USB Headset");  // one channel
  const std::vector<float> block = {1.0f, -1.0f, 0.5f, -1.5f};
  host_->deliver(block);
  EXPECT_EQ(state_->input_level->load(), meter_level(block));  // the level meter's reading
  host_->deliver({});
  auto chunks = drain_live();
  ASSERT_EQ(chunks.size(), 2u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunks[0].data());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 2 * chunks[0].size()),
            (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x80}));
  EXPECT_TRUE(chunks[1].empty());

  auto wav = stop_recording(*state_, kNoPause);
  ASSERT_TRUE(wav.ok());
  ASSERT_EQ(wav->size(), 44u + 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(wav->begin() + 44, wav->end()),
            (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x80}));
  EXPECT_TRUE(host_->wait_for_running(0, 2s));
  EXPECT_TRUE(state_->recorded_samples->lock().value()->empty());
  EXPECT_FALSE(state_->recorder.lock().value()->has_value());
  EXPECT_FALSE(state_->live_audio_sender->lock().value()->has_value());
  EXPECT_EQ(state_->input_level->load(), 0.0f);
  // stop_recording leaves the session handle for the transcription.
  EXPECT_TRUE(state_->stream_session.lock().value()->has_value());
  // The live session saw the end of the audio.
  EXPECT_TRUE(live_.closed());
}

TEST_F(RecordingTest, StereoIsDownmixedAndTheWavUsesTheStoredRate) {
  start_and_wait();  // 48 kHz stereo
  host_->deliver(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f});
  auto wav = stop_recording(*state_, kNoPause);
  ASSERT_TRUE(wav.ok());
  ASSERT_EQ(wav->size(), 48u);
  EXPECT_EQ((*wav)[24] | ((*wav)[25] << 8) | ((*wav)[26] << 16), 48000);
  EXPECT_EQ(static_cast<std::int16_t>((*wav)[44] | ((*wav)[45] << 8)), pcm16_from_float(0.3f));
  EXPECT_EQ(static_cast<std::int16_t>((*wav)[46] | ((*wav)[47] << 8)), 0);
}

TEST_F(RecordingTest, ALiveSessionThatCannotStartOrHasGoneLeavesTheRecordingWhole) {
  streaming_error_ = "PRIVATE_ROUTE_NOT_CONFIGURED: no endpoint";
  const std::uint64_t generation = state_->stream_generation->load();
  testing::internal::CaptureStderr();
  start_and_wait();
  // The previous recording's session, should one still be draining, is no longer the current one.
  EXPECT_GT(state_->stream_generation->load(), generation);
  EXPECT_THAT(
      testing::internal::GetCapturedStderr(),
      HasSubstr("[stt] Streaming init failed; using fallback path: PRIVATE_ROUTE_NOT_CONFIGURED: no endpoint\n"));
  host_->deliver(block_of(480, 0.25f));
  auto wav = stop_recording(*state_, kNoPause);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(wav->size(), 44u + 480u);  // stereo down-mixed

  streaming_error_.reset();
  start_and_wait();
  live_ = core::Receiver<state::PcmChunk>();  // the session went away
  host_->deliver(block_of(960, 0.25f));
  host_->deliver(block_of(960, 0.25f));
  wav = stop_recording(*state_, kNoPause);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(wav->size(), 44u + 960u * 2);
}

TEST_F(RecordingTest, StopAndCancelInAnyOrder) {
  testing::internal::CaptureStderr();
  auto idle = stop_recording(*state_, kNoPause);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[audio] Encoding 0 mono samples at 48000Hz\n"));
  ASSERT_TRUE(idle.ok());
  ASSERT_EQ(idle->size(), 44u);
  EXPECT_EQ((*idle)[24] | ((*idle)[25] << 8), 48000 & 0xFFFF);
  EXPECT_EQ(*stop_recording(*state_, kNoPause), *idle);

  start_and_wait("USB Headset");
  host_->deliver(block_of(160, 0.1f));
  **state_->stream_interim->lock() = std::make_pair(std::string("hello"), 0.9f);
  **state_->stream_detected_language->lock() = "en";
  const std::uint64_t generation = state_->stream_generation->load();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cancel_recording(*state_, kNoPause).ok());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[audio] Recording cancelled\n"));
  EXPECT_GT(state_->stream_generation->load(), generation);  // the dropped session writes no slot again
  EXPECT_FALSE(state_->stream_session.lock().value()->has_value());
  EXPECT_FALSE(state_->stream_interim->lock().value()->has_value());
  EXPECT_FALSE(state_->stream_detected_language->lock().value()->has_value());
  EXPECT_FALSE(state_->live_audio_sender->lock().value()->has_value());
  EXPECT_TRUE(host_->wait_for_running(0, 2s));
  EXPECT_TRUE(result_sender_.is_closed());

  auto after = stop_recording(*state_, kNoPause);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), 44u);
  EXPECT_EQ((*after)[24] | ((*after)[25] << 8), 16000);
  EXPECT_TRUE(cancel_recording(*state_, kNoPause).ok());
}

TEST_F(RecordingTest, AStreamThatCannotOpenOrStartEndsTheCaptureThreadQuietly) {
  for (const bool at_build : {true, false}) {
    SCOPED_TRACE(at_build ? "build" : "start");
    host_ = std::make_shared<ScriptedAudioHost>();
    host_->set_devices(two_mics(), "mic-a");
    if (at_build) {
      host_->fail_build(std::string(platform::kAudioDeviceNotAvailableText));
    } else {
      host_->fail_start("A backend-specific error has occurred: Access denied");
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(host_->wait_for_builds(1, 2s));
    if (!at_build) {
      ASSERT_TRUE(eventually([&] { return host_->streams().at(0).released; }));
    }
    // The capture thread writes its line right after; stop_recording's wait covers that.
    auto wav = stop_recording(*state_);
    const std::string err = testing::internal::GetCapturedStderr();
    if (at_build) {
      EXPECT_THAT(err, HasSubstr("Failed to build input stream: The requested device is no longer available. For "
                                 "example, it has been unplugged.\n"));
    } else {
      EXPECT_THAT(err, HasSubstr("Failed to start stream: A backend-specific error has occurred: Access denied\n"));
      EXPECT_TRUE(host_->streams().at(0).released);
    }
    ASSERT_TRUE(wav.ok());
    EXPECT_EQ(wav->size(), 44u);
  }
}

TEST_F(RecordingTest, StreamErrorsAreReportedAndTheRecordingGoesOn) {
  start_and_wait();
  testing::internal::CaptureStderr();
  host_->raise_error(std::string(platform::kAudioDeviceNotAvailableText));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] Stream error: The requested device is no longer available. For example, it has been unplugged.\n");
  host_->deliver(block_of(4, 0.5f));
  EXPECT_EQ(stop_recording(*state_, kNoPause)->size(), 44u + 4u);
}

TEST_F(RecordingTest, PoisonedSlots) {
  // The data callback passes over a poisoned buffer and still feeds the live session.
  start_and_wait("USB Headset");
  testing_support::poison(*state_->recorded_samples);
  host_->deliver(block_of(10, 0.5f));
  EXPECT_EQ(drain_live().size(), 1u);
  EXPECT_EQ(stop_recording(*state_, kNoPause).error(), kPoisoned);
  EXPECT_TRUE(host_->wait_for_running(0, 2s));  // the stop message went out before the failure
  EXPECT_EQ(start().error(), kPoisoned);

  // discard_streaming_session stops at the first poisoned slot and leaves the later ones.
  auto fresh = state::AppState::create();
  **fresh->stream_interim->lock() = std::make_pair(std::string("x"), 1.0f);
  testing_support::poison(fresh->stream_session);
  EXPECT_EQ(discard_streaming_session(*fresh).error(), kPoisoned);
  EXPECT_TRUE(fresh->stream_interim->lock().value()->has_value());
  EXPECT_TRUE(cancel_recording(*fresh, kNoPause).ok());  // its error is ignored
  testing_support::poison(*fresh->live_audio_sender);
  EXPECT_EQ(close_streaming_audio(*fresh).error(), kPoisoned);
  testing_support::poison(fresh->recorder);
  EXPECT_EQ(cancel_recording(*fresh, kNoPause).error(), kPoisoned);
}

}  // namespace
}  // namespace quillorin::audio
