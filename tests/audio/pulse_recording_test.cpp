// Recording from a real PulseAudio server: tests/support/with_pulse.sh starts a private one whose
// default microphone hears what plays into its null sink "mic_sink".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "audio/audio_host_contract.h"
#include "audio/recording.h"
#include "core/env.h"
#include "platform/beast/beast_ws_client.h"
#include "platform/pulse/pulse_audio_host.h"
#include "stt/live_stream.h"
#include "support/command_output.h"
#include "support/fake_speech_peer.h"

namespace quillorin::audio {
namespace {

using namespace std::chrono_literals;
using quillorin::testing::command_output;
namespace peer_testing = quillorin::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kRate = 48000;

// Plays `seconds` of a sine of `amplitude` on both channels into the null sink; returns when played.
void play_tone(double seconds, float amplitude) {
  const auto path = std::filesystem::temp_directory_path() / ("quillorin-tone-" + std::to_string(::getpid()) + ".raw");
  {
    std::ofstream out(path, std::ios::binary);
    const std::size_t frames = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const std::string cmd =
      "pacat --playback --device=mic_sink --format=float32le --rate=48000 --channels=2 --raw '" + path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::filesystem::remove(path);
}

std::vector<float> wav_samples(const std::vector<std::uint8_t>& wav) {
  std::vector<float> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)) / 32767.0f);
  }
  return out;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 3s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Standard error into a file that the test can read while the capture runs (gtest's capture
// can be read only once, at its end).
class StderrFile {
 public:
  StderrFile() {
    char name[] = "/tmp/quillorin-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// The record streams clients have open on the server `address`, one line each (the remapped
// microphone's own stream belongs to no client).
std::string capture_streams(const std::string& address) {
  return command_output("pactl -s '" + address + "' list short source-outputs | awk -F'\\t' '$3 != \"-\"'");
}

// A private server of its own that has only a null sink: no microphone, and the sink's monitor is
// the server's default source, as on a machine without one.
class SinkOnlyServer {
 public:
  SinkOnlyServer() {
    char tmpl[] = "/tmp/quillorin-sink-only-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string cmd = "PULSE_RUNTIME_PATH='" + dir_ + "/run' PULSE_STATE_PATH='" + dir_ +
                            "/state' pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no "
                            "--disable-shm=yes -L 'module-native-protocol-unix socket=" +
                            dir_ + "/native auth-anonymous=1' -L 'module-null-sink sink_name=speakers' >'" + dir_ +
                            "/log' 2>&1 & echo $!";
    pid_ = std::atoi(command_output(cmd).c_str());
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~SinkOnlyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      eventually([&] { return ::kill(pid_, 0) != 0; }, 5s);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const {
    return pid_ > 0 && std::system(("pactl -s '" + address() + "' info >/dev/null 2>&1").c_str()) == 0;
  }
  std::string address() const { return "unix:" + dir_ + "/native"; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// Relays connections to the private server, each one only after `delay`: a server slow to answer.
class SlowProxy {
 public:
  SlowProxy(std::string target, std::chrono::milliseconds delay) : target_(std::move(target)), delay_(delay) {
    path_ = std::filesystem::temp_directory_path() / ("quillorin-slow-pulse-" + std::to_string(::getpid()));
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unix_address(path_.string());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) return;
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~SlowProxy() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  std::string address() const { return "unix:" + path_.string(); }
  /// The connections taken so far.
  int accepted() const { return accepted_; }

 private:
  static sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client >= 0) {
        ++accepted_;
        relays_.emplace_back([this, client] { relay(client); });
      }
    }
  }
  void relay(int client) {
    // The slow server itself: every connection is held this long before it is relayed.
    std::this_thread::sleep_for(delay_);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unix_address(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[65536];
      bool open = true;
      while (open && !stop_) {
        if (::poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string target_;
  std::chrono::milliseconds delay_;
  std::filesystem::path path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accepting_;
  std::vector<std::thread> relays_;
};

class PulseRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_.contains("QUILLORIN_TEST_PULSE")) GTEST_SKIP() << "needs tests/support/with_pulse.sh";
  }

  // Installs a live channel as the streaming start does and keeps its receiving end.
  StreamingStart streaming() {
    return [this](state::AppState& st, std::uint32_t, const std::string&) -> core::Result<void> {
      auto [tx, rx] = core::unbounded_channel<state::PcmChunk>();
      live_ = std::move(rx);
      **st.live_audio_sender->lock() = std::move(tx);
      return core::ok();
    };
  }

  bool capturing() {
    return eventually([&] { return !state_->recorded_samples->lock().value()->empty(); });
  }

  // Waits until the buffer holds a tone that has ended: a tenth of a second of quiet after its
  // last loud sample.
  bool tone_recorded() {
    return eventually([&] {
      auto guard = state_->recorded_samples->lock();
      const std::vector<float>& samples = **guard;
      for (std::size_t i = samples.size(); i-- > 0;) {
        if (std::fabs(samples[i]) > 0.05f) return samples.size() - i > kRate / 10;
      }
      return false;
    });
  }

  core::Env env_ = core::Env::from_process();
  std::shared_ptr<platform::AudioHost> host_ = platform::pulse::make_audio_host(env_);
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  core::Receiver<state::PcmChunk> live_;
};

TEST_F(PulseRecordingTest, ListsSourcesByDescriptionWithoutMonitors) {
  auto names = list_input_devices(*host_);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_THAT(*names, Contains("Test Microphone"));
  EXPECT_THAT(*names, Not(Contains("Monitor of Null Output")));

  // Not even by name: what an output plays is never recorded; the default microphone is.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_recording(*state_, host_, streaming(), "Monitor of Null Output", std::nullopt).ok());
  ASSERT_TRUE(capturing());
  EXPECT_NE(capture_streams(env_.get("PULSE_SERVER")), "");
  ASSERT_TRUE(cancel_recording(*state_).ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("'Monitor of Null Output' not found"));
}

TEST_F(PulseRecordingTest, WithOnlyASinkThereIsNoInputDevice) {
  SinkOnlyServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_THAT(command_output("pactl -s '" + server.address() + "' info"),
              HasSubstr("Default Source: speakers.monitor"));
  const core::Env env(std::map<std::string, std::string>{{"PULSE_SERVER", server.address()}});
  auto host = platform::pulse::make_audio_host(env);
  auto names = list_input_devices(*host);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_TRUE(names->empty()) << ::testing::PrintToString(*names);
  ::testing::internal::CaptureStderr();
  for (const std::optional<std::string>& requested :
       {std::optional<std::string>(), std::optional<std::string>("Monitor of Null Output")}) {
    auto started = start_recording(*state_, host, streaming(), requested, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "No input device found");
  }
  ::testing::internal::GetCapturedStderr();
  // A stream opened by mistake would show within this: what must not happen is waited out.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture_streams(server.address()), "");
}

// A quick tap while the audio server is slow: the stop (or cancel) arrives before start_recording
// has its answers. That recording ends there: no record stream is opened afterwards.
TEST_F(PulseRecordingTest, AStopDuringASlowStartLeavesNoStreamOpen) {
  const std::string server = env_.get("PULSE_SERVER");
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    SlowProxy proxy(server.substr(std::string_view("unix:").size()), 700ms);
    const core::Env env(std::map<std::string, std::string>{{"PULSE_SERVER", proxy.address()}});
    auto host = platform::pulse::make_audio_host(env);
    auto state = state::AppState::create();
    ::testing::internal::CaptureStderr();
    core::Result<void> started = core::err("not run");
    std::thread starting([&] { started = start_recording(*state, host, streaming(), std::nullopt, std::nullopt); });
    // The start is under way once it waits on the slow server.
    EXPECT_TRUE(eventually([&] { return proxy.accepted() > 0; }, 5s)) << "the start never reached the server";
    if (cancel) {
      EXPECT_TRUE(cancel_recording(*state).ok());
    } else {
      EXPECT_TRUE(stop_recording(*state).ok());
    }
    starting.join();
    ASSERT_TRUE(started.ok()) << started.error();
    // A capture thread that opened a stream by mistake would have it through the proxy by then:
    // what must not happen is waited out.
    std::this_thread::sleep_for(1200ms);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[audio] Recording stopped before it started\n"));
    EXPECT_EQ(capture_streams(server), "");
    EXPECT_FALSE(state->recorder.lock().value()->has_value());
  }
}

TEST_F(PulseRecordingTest, ARecordedToneComesBackWithItsDurationAndLevel) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_recording(*state_, host_, streaming(), std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(capturing());
  play_tone(1.0, 0.5f);
  ASSERT_TRUE(tone_recorded());
  auto wav = stop_recording(*state_);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[audio] Device: 48000Hz, 2 ch\n"));
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ((*wav)[24] | ((*wav)[25] << 8) | ((*wav)[26] << 16), 48000);

  const std::vector<float> samples = wav_samples(*wav);
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.05f) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, last);
  EXPECT_NEAR(static_cast<double>(last - first), 48000.0, 48000.0 * 0.02);  // one second, within 20 ms
  double sum = 0, peak = 0;
  for (std::size_t i = first; i <= last; ++i) {
    sum += samples[i] * samples[i];
    peak = std::max(peak, static_cast<double>(std::fabs(samples[i])));
  }
  EXPECT_NEAR(std::sqrt(sum / (last - first + 1)), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(peak, 0.5, 0.01);

  // The live session received the same audio as 16-bit chunks, up to the end of its audio.
  std::vector<std::int16_t> live;
  while (auto chunk = live_.try_recv()) live.insert(live.end(), chunk->begin(), chunk->end());
  ASSERT_TRUE(live_.closed());
  ASSERT_GT(live.size(), last);
  ASSERT_LE(live.size(), samples.size());
  EXPECT_EQ(0, std::memcmp(live.data(), wav->data() + 44, live.size() * 2));
}

TEST_F(PulseRecordingTest, TheLiveSessionReceivesTheRecordingAs16BitFrames) {
  peer_testing::FakeSpeechPeer peer;
  peer_testing::FakeLiveScript script;
  script.after_close_stream = {{peer_testing::live_result_json("four forty", 0.9, true)}};
  peer.set_live_script(script);
  core::Env route(std::map<std::string, std::string>{
      {"QUILLORIN_PRIVACY_MODE", "1"},
      {"QUILLORIN_PRIVACY_COMPLIANCE_PROFILE", "customer_endpoint"},
      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_URL", peer.http_base()},
      {"QUILLORIN_PRIVACY_CUSTOMER_ENDPOINT_AUTH", "tok"},
  });
  const stt::LiveServices live{route, platform::beast::make_ws_client()};
  const StreamingStart start_live = [&live](state::AppState& st, std::uint32_t rate, const std::string& language) {
    return stt::start_streaming_stt(live, st, rate, language);
  };

  ASSERT_TRUE(start_recording(*state_, host_, start_live, std::nullopt, "en").ok());
  ASSERT_TRUE(capturing());
  play_tone(0.5, 0.5f);
  ASSERT_TRUE(tone_recorded());
  auto wav = stop_recording(*state_);
  ASSERT_TRUE(wav.ok()) << wav.error();
  ASSERT_TRUE(peer.wait_for_live_end(5s));

  ASSERT_EQ(peer.requests().size(), 1u);
  const std::string target = peer.requests()[0].target;
  EXPECT_THAT(target, HasSubstr("encoding=linear16&sample_rate=48000&channels=1"));
  EXPECT_THAT(target, HasSubstr("language=en"));
  std::string audio;
  std::vector<peer_testing::RecordedFrame> frames = peer.frames();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    if (f.binary) audio += f.data;
  }
  EXPECT_FALSE(frames.back().binary);
  EXPECT_EQ(frames.back().data, R"({"type":"CloseStream"})");
  // Every block up to the end of the live audio, byte for byte the WAV's samples; the tone in it.
  const std::string data(wav->begin() + 44, wav->end());
  ASSERT_GT(audio.size(), 2u * 24000u);
  ASSERT_LE(audio.size(), data.size());
  EXPECT_EQ(audio, data.substr(0, audio.size()));
  double peak = 0;
  for (std::size_t i = 0; i + 1 < audio.size(); i += 2) {
    const auto v =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(audio[i]) | (static_cast<std::uint8_t>(audio[i + 1]) << 8));
    peak = std::max(peak, std::fabs(v / 32767.0));
  }
  EXPECT_NEAR(peak, 0.5, 0.01);

  auto session = std::move(*state_->stream_session.lock().value());
  ASSERT_TRUE(session);
  auto result = session->wait_for(2s);
  ASSERT_TRUE(result.value);
  EXPECT_EQ(result.value->text, "four forty");
}

TEST_F(PulseRecordingTest, ARemovedMicrophoneIsReportedAsAStreamError) {
  // A second microphone of its own, so that removing it leaves the others to the other tests.
  FILE* load = popen(
      "pactl load-module module-remap-source source_name=removable_mic master=mic_sink.monitor "
      "source_properties=device.description=Removable",
      "r");
  ASSERT_NE(load, nullptr);
  char index[32] = {};
  ASSERT_NE(fgets(index, sizeof index, load), nullptr);
  ASSERT_EQ(pclose(load), 0);

  ASSERT_TRUE(start_recording(*state_, host_, streaming(), "Removable", std::nullopt).ok());
  ASSERT_TRUE(capturing());
  const std::string line =
      "[audio] Stream error: The requested device is no longer available. For example, it has been unplugged.\n";
  {
    StderrFile err;
    ASSERT_EQ(std::system(("pactl unload-module " + std::string(index)).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return err.text().find(line) != std::string::npos; })) << err.text();
  }
  EXPECT_TRUE(stop_recording(*state_).ok());
}

TEST(PulseHostWithoutServer, AnswersTheBackendErrorAndNoDevice) {
  core::Env env(std::map<std::string, std::string>{{"PULSE_SERVER", "unix:/nonexistent/quillorin/native"}});
  auto host = platform::pulse::make_audio_host(env);
  auto names = list_input_devices(*host);
  ASSERT_FALSE(names.ok());
  EXPECT_THAT(names.error(), ::testing::StartsWith("A backend-specific error has occurred: "));
  auto state = state::AppState::create();
  EXPECT_EQ(start_recording(
                *state, host, [](auto&, auto, auto&) { return core::ok(); }, std::nullopt, std::nullopt)
                .error(),
            "No input device found");
}

}  // namespace
}  // namespace quillorin::audio

namespace quillorin::audio::contract {
namespace {

// The audio host contract on the PulseAudio host; the private server's microphone always delivers.
struct PulseTraits {
  static bool available() { return core::Env::from_process().contains("QUILLORIN_TEST_PULSE"); }
  std::shared_ptr<platform::AudioHost> host() { return platform::pulse::make_audio_host(env); }
  void feed(bool) {}
  core::Env env = core::Env::from_process();
};
INSTANTIATE_TYPED_TEST_SUITE_P(Pulse, AudioHostContract, PulseTraits);

}  // namespace
}  // namespace quillorin::audio::contract
